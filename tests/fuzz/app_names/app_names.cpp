// Entry names of the application configuration directory, as the scan turns them into a
// path and an application id. A name is the input up to its first zero byte, as readdir
// would hand it over (at most 255 bytes). The path must stay a string of the directory's
// prefix, and an id is only found for a name ending in '_' and decimal digits.
#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "apps-internal.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string name(reinterpret_cast<const char *>(data), size < 255 ? size : 255);
    name.resize(strlen(name.c_str()));

    char path[APPS_PATH_SIZE];
    memset(path, 0x55, sizeof path);
    uint32_t id = 0;
    int found = apps_parse_entry(name.c_str(), path, &id);

    size_t length = strnlen(path, sizeof path);
    if (length >= sizeof path - 1)
        vqfuzz::fail("path of %zu characters", length);
    if (strncmp(path, "/tmp/vq/", 8) != 0)
        vqfuzz::fail("path outside the directory: %s", path);
    if (found) {
        std::string p(path);
        size_t sep = p.rfind('_');
        if (sep == std::string::npos || sep + 1 == p.size())
            vqfuzz::fail("id %u found in %s", id, path);
    }
    return 0;
}
