// The log level reader over a configuration text: the first byte picks the section looked
// for, the rest is the file. The file is a memory file reached through /proc/self/fd, so
// the real open/read path runs without touching the file system. The answer is a level or
// a negative error, nothing else.
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_check.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *const sections[] = {"vqrdpbr", "vqpcoipbr", "", "a b", "[x]"};
    if (size == 0)
        return 0;
    const char *section = sections[data[0] % (sizeof sections / sizeof sections[0])];

    int fd = memfd_create("config", MFD_CLOEXEC);
    if (fd < 0)
        vqfuzz::fail("memfd_create failed");
    if (size > 1 && write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1))
        vqfuzz::fail("write to the memory file failed");
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int level = log_read_level_from_config(path, section);
    close(fd);
    if (level >= 0 && (level < LOG_LEVEL_NONE || level > LOG_LEVEL_DEBUG))
        vqfuzz::fail("level %d read", level);
    return 0;
}
