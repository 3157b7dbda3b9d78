/*
 * Lists this process's open descriptors from /proc/self/fd, leaving out the descriptor that the
 * directory listing itself holds open.
 */
#include "alloc_fail.h"

#include <dirent.h>
#include <stdlib.h>

namespace vqtest {

std::set<int> open_fds()
{
    std::set<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    int own = dirfd(dir);
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = atoi(entry->d_name);
        if (fd != own)
            fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

} // namespace vqtest
