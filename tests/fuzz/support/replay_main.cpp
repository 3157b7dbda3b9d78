// Runs a fuzz harness once over each input given, for builds without libFuzzer: arguments
// are files or directories of files (one level); arguments starting with '-' are libFuzzer
// flags and are ignored, so one command line serves both builds. Fails when no input was
// found, so a harness whose seeds went missing does not pass by doing nothing.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool read_file(const std::string &path, std::vector<uint8_t> &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Files of a directory, sorted so that a failing run names the same input each time.
std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> files;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return files;
    while (dirent *e = readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back(path);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);

    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg.starts_with("-"))
            continue;
        struct stat st;
        if (stat(arg.c_str(), &st) != 0) {
            fprintf(stderr, "replay: %s: not found\n", arg.c_str());
            return 1;
        }
        if (S_ISDIR(st.st_mode)) {
            std::vector<std::string> files = list_dir(arg);
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else {
            inputs.push_back(arg);
        }
    }
    if (inputs.empty()) {
        fprintf(stderr, "replay: no input\n");
        return 1;
    }

    std::vector<uint8_t> data;
    for (const std::string &path : inputs) {
        if (!read_file(path, data)) {
            fprintf(stderr, "replay: %s: unreadable\n", path.c_str());
            return 1;
        }
        // Name the input first: a crash inside the harness leaves this as the last line.
        fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), data.size());
        // An exact-size block, so that a read past the end shows under AddressSanitizer;
        // never a null pointer, as libFuzzer never passes one.
        uint8_t *exact = new uint8_t[data.size()];
        std::copy(data.begin(), data.end(), exact);
        LLVMFuzzerTestOneInput(exact, data.size());
        delete[] exact;
    }
    fprintf(stderr, "replay: %zu inputs, no finding\n", inputs.size());
    return 0;
}
