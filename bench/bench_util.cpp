/*
 * Implements the shared benchmark helpers: monotonic time and CPU seconds from rusage, UNIX stream
 * sockets named by a filesystem path or, with a leading '@', by an abstract name, loops that move
 * a whole buffer despite short transfers and EINTR, and child processes started with fork and
 * execv whose standard output comes back through a pipe. A Child is filled by spawn, read with
 * read_line and reaped once by wait, which resets pid so the destructor neither kills nor waits
 * again. Failures return false or -1 with errno, or end the process through die with status 2.
 */
#include "bench_util.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace vqbench {

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds scaled to seconds; 3 s and 500000000 ns give 3.5.
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double cpu_seconds(const struct rusage &ru)
{
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

double self_cpu()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return cpu_seconds(ru);
}

// Returns the length to pass to bind or connect. Names of sizeof sun_path bytes or more are
// refused, so a path always keeps a terminating zero from the memset. For "@name" the '@' becomes
// a zero byte, an abstract name, and the length covers only the family plus the n copied bytes, so
// trailing zeros are not part of the name: "@vqnl12" gives offsetof(sun_path) + 7. A path uses the
// whole structure.
static socklen_t make_addr(const std::string &addr, sockaddr_un *sa)
{
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    size_t n = addr.size();
    if (n >= sizeof sa->sun_path)
        die("socket name too long: %s", addr.c_str());
    memcpy(sa->sun_path, addr.data(), n);
    if (addr[0] == '@') {
        sa->sun_path[0] = '\0';
        return (socklen_t)(offsetof(sockaddr_un, sun_path) + n);
    }
    return (socklen_t)sizeof *sa;
}

int unix_listen(const std::string &addr, int backlog)
{
    sockaddr_un sa;
    socklen_t len = make_addr(addr, &sa);
    // A socket file left at the path would make bind fail with EADDRINUSE; abstract names have no
    // file.
    if (addr[0] != '@')
        unlink(addr.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0 || listen(fd, backlog) != 0) {
        // errno is saved across close so the caller sees the bind or listen error.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int unix_connect(const std::string &addr)
{
    sockaddr_un sa;
    socklen_t len = make_addr(addr, &sa);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool write_all(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A short write advances past what was taken and the loop writes the rest.
        p += n;
        size -= (size_t)n;
    }
    return true;
}

bool read_all(int fd, void *data, size_t size)
{
    char *p = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // End of stream before size bytes counts as failure; the bytes already read stay in the
        // buffer.
        if (n == 0)
            return false;
        p += n;
        size -= (size_t)n;
    }
    return true;
}

void raise_fd_limit()
{
    struct rlimit rl;
    // Only raises when the soft limit is below the hard one; a failing setrlimit is ignored.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// Reads one byte per read so nothing past the newline is taken from the pipe, leaving later lines
// for the next call. The timeout bounds the whole line, not each byte, as left is recomputed from
// one deadline; on timeout, poll error or end of output it returns false with the partial line in
// *line.
bool Child::read_line(std::string *line, int timeout_ms)
{
    line->clear();
    double deadline = now() + timeout_ms / 1000.0;
    for (;;) {
        // Under 1 ms left truncates to 0 and ends the wait.
        int left = (int)((deadline - now()) * 1000);
        if (left <= 0)
            return false;
        pollfd p = {out, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char c;
        ssize_t n = read(out, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        *line += c;
    }
}

// Returns the raw wait status for WIFEXITED and WEXITSTATUS, or -1 when there is no child or wait4
// fails other than with EINTR.
int Child::wait(struct rusage *ru, int sig)
{
    if (pid <= 0)
        return -1;
    if (sig != 0)
        kill(pid, sig);
    int status = 0;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR)
            return -1;
    }
    pid = -1;
    if (ru != nullptr)
        *ru = usage;
    return status;
}

// A child still running is killed with SIGKILL and reaped, so it does not outlive its Child.
Child::~Child()
{
    if (pid > 0)
        wait(nullptr, SIGKILL);
    if (out >= 0)
        close(out);
}

bool spawn(Child *child, const std::vector<std::string> &argv, const std::vector<int> &extra_fds,
           int err_fd)
{
    int fds[2];
    // Both ends are close-on-exec, so the child keeps only the copy dup2 makes on standard output,
    // whose flag is clear.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        if (err_fd >= 0)
            dup2(err_fd, STDERR_FILENO);
        // Descriptors inherited through fork would still close at execv if marked close-on-exec;
        // clearing the flag keeps them at the same numbers.
        for (int fd : extra_fds) {
            int flags = fcntl(fd, F_GETFD);
            fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
        }
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        fprintf(stderr, "exec %s: %s\n", args[0], strerror(errno));
        // _exit skips the atexit handlers and the stdio buffers copied from the parent; status 127
        // marks a failed exec.
        _exit(127);
    }
    // Without closing the write end here, reading out would never see end of stream after the
    // child exits.
    close(fds[1]);
    child->pid = pid;
    child->out = fds[0];
    return true;
}

std::string program_dir()
{
    char buf[4096];
    // readlink writes no terminating zero, so one byte is kept for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        die("readlink /proc/self/exe: %s", strerror(errno));
    buf[n] = '\0';
    std::string path(buf);
    return path.substr(0, path.rfind('/'));
}

double percentile(std::vector<double> &samples, double p)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    // Nearest rank with rounding: index p/100 * (n-1) + 0.5, truncated. For 10 samples p 50 gives
    // 5 (the sixth smallest) and p 99 gives 9.41, so 9, the largest; min keeps p above 100 in
    // range.
    size_t k = (size_t)(p / 100.0 * (double)(samples.size() - 1) + 0.5);
    return samples[std::min(k, samples.size() - 1)];
}

void die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("vq-bench: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    exit(2);
}

} // namespace vqbench
