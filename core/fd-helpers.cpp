/*
 * Thin wrappers over close and fcntl that return 0 on success or the failing call's errno value.
 */
#include "fd-helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" {

int vq_close(int fd)
{
    if (close(fd) == -1 && errno != EINTR)
        return errno;
    return 0;
}

int vq_set_nonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    // Existing status flags are kept by adding O_NONBLOCK to those read; if the read fails,
    // nothing is set.
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        return errno;
    return 0;
}
}
