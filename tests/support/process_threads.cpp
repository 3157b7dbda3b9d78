/*
 * Counts this process's threads from the entries of /proc/self/task. wait_thread_count polls that
 * count every millisecond until it matches or the deadline passes.
 */
#include "process_threads.h"

#include <dirent.h>

#include <chrono>
#include <thread>

namespace vqtest {

size_t thread_count()
{
    size_t n = 0;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return 0;
    while (struct dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n;
}

bool wait_thread_count(size_t n, int max_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    // A failed read counts 0, so a target of 0 is met as soon as a read fails.
    while (thread_count() != n) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace vqtest
