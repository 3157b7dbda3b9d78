// Small helpers shared by the benchmark programs: clocks, CPU time, UNIX sockets (a leading
// '@' names an abstract socket), child processes and percentiles. Resident memory and the
// other figures of /proc: proc_figures.h (tests/support), linked in with this.
#pragma once

#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vqbench {

// Monotonic time in seconds.
double now();

// User and system CPU seconds from an rusage.
double cpu_seconds(const struct rusage &ru);
// CPU seconds of this process so far.
double self_cpu();

// Listening UNIX stream socket at addr ("@name": abstract), -1 with errno on failure.
// A path is unlinked first.
int unix_listen(const std::string &addr, int backlog = 1024);
// Blocking connect, -1 with errno on failure.
int unix_connect(const std::string &addr);

// Writes or reads everything, retrying on EINTR; false on failure or end of stream.
bool write_all(int fd, const void *data, size_t size);
bool read_all(int fd, void *data, size_t size);

// Raises the soft limit of open descriptors to the hard one.
void raise_fd_limit();

// A child process whose standard output is a pipe to us.
struct Child {
    pid_t pid = -1;
    int out = -1; // read end of the child's standard output
    // Reads one line from the child's output (without the newline); false at end of output.
    bool read_line(std::string *line, int timeout_ms = 10000);
    // Sends sig (when non-zero) and waits for the child; fills ru with its usage.
    int wait(struct rusage *ru = nullptr, int sig = 0);
    ~Child();
};

// Starts argv[0] (a path) with argv; extra_fds are kept open in the child (at the same
// numbers); err_fd, when not -1, becomes its standard error. Returns false with errno on
// failure.
bool spawn(Child *child, const std::vector<std::string> &argv,
           const std::vector<int> &extra_fds = {}, int err_fd = -1);

// The directory of the running program (for its sibling programs).
std::string program_dir();

// Percentile p (0..100) of samples, which are sorted in place.
double percentile(std::vector<double> &samples, double p);

// Dies with a message (benchmarks have nobody to report to).
[[noreturn]] void die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace vqbench
