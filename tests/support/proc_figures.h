// What /proc says of a process (pid 0: this process), for the soaks, the attack tests and
// the benchmarks alike. No test framework.
#pragma once

#include <stdint.h>
#include <sys/types.h>

namespace vqtest {

// Open descriptors (for this process, not counting the one that reads them), or -1.
long descriptor_count(pid_t pid);
// A size field of /proc/PID/status in bytes ("VmRSS:" resident now, "VmHWM:" its peak), or 0.
uint64_t status_bytes(pid_t pid, const char *field);
inline uint64_t resident_bytes(pid_t pid)
{
    return status_bytes(pid, "VmRSS:");
}
// Still running: not gone and not a zombie waiting to be reaped.
bool process_running(pid_t pid);

} // namespace vqtest
