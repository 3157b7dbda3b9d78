/*
 * Opens /dev/null repeatedly, after raising the soft descriptor limit when it is below min_limit,
 * until every number under first_free is held; the destructor closes them.
 */
#include "fd_fill.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vqtest {

DescriptorFill::DescriptorFill(int first_free, unsigned long min_limit)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        reason_ = "getrlimit failed";
        return;
    }
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < min_limit) {
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < min_limit) {
            reason_ = "descriptor limit " + std::to_string(lim.rlim_max) + " too low";
            return;
        }
        lim.rlim_cur = min_limit;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
            reason_ = "setrlimit failed";
            return;
        }
    }
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            reason_ = "cannot open /dev/null";
            return;
        }
        // open() gives the lowest free number, so reaching first_free means every lower one is
        // held; this extra descriptor is not kept.
        if (fd >= first_free) {
            close(fd);
            return;
        }
        held_.push_back(fd);
    }
}

DescriptorFill::~DescriptorFill()
{
    for (int fd : held_)
        close(fd);
}

} // namespace vqtest
