// vq-bench-app: the local applications of the benchmarks, one process each, so that their
// work never counts as the relay's.
//
//   vq-bench-app source listen:ADDR|connect:ADDR BYTES WRITESIZE
//       one connection: writes BYTES bytes in writes of WRITESIZE, then closes
//   vq-bench-app sink listen:ADDR|connect:ADDR REPORTFD
//       one connection: counts bytes until end of stream; whenever it passes a multiple of 256 KiB (and at the end) the
//       count so far goes to REPORTFD as 8 raw bytes (-1: no reports); at the end prints
//       "sink BYTES SECONDS" (first byte to end of stream)
//   vq-bench-app echo listen:ADDR
//       any number of connections, each written back whatever it sends; runs until killed
//   vq-bench-app ping connect:ADDR COUNT SIZE
//       COUNT round trips of SIZE bytes; prints "ping P50_US P99_US"
//
// ADDR is a path or "@name" for an abstract name. A listening application prints "ready"
// once it listens.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"

using namespace vqbench;

namespace {

// Listens or connects as the address says; a listener takes one connection.
int open_one(const std::string &spec)
{
    if (spec.rfind("connect:", 0) == 0) {
        int fd = unix_connect(spec.substr(8));
        if (fd < 0)
            die("connect %s: %s", spec.c_str(), strerror(errno));
        return fd;
    }
    if (spec.rfind("listen:", 0) != 0)
        die("address must start with listen: or connect: (%s)", spec.c_str());
    int lfd = unix_listen(spec.substr(7));
    if (lfd < 0)
        die("listen %s: %s", spec.c_str(), strerror(errno));
    printf("ready\n");
    fflush(stdout);
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0)
        die("accept: %s", strerror(errno));
    close(lfd);
    return fd;
}

int source(const std::string &spec, uint64_t bytes, size_t write_size)
{
    std::vector<char> block(write_size);
    for (size_t i = 0; i < write_size; ++i)
        block[i] = (char)(i % 251);
    int fd = open_one(spec);
    while (bytes > 0) {
        size_t n = bytes < write_size ? (size_t)bytes : write_size;
        if (!write_all(fd, block.data(), n))
            die("source write: %s", strerror(errno));
        bytes -= n;
    }
    close(fd);
    return 0;
}

int sink(const std::string &spec, int report_fd)
{
    int fd = open_one(spec);
    std::vector<char> buf(1 << 16);
    // Reported whenever the count passes a multiple of 256 KiB, so a stream of whole
    // multiples is reported right at its last byte.
    const uint64_t step = 256 << 10;
    uint64_t count = 0;
    double first = 0;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            die("sink read: %s", strerror(errno));
        }
        if (n == 0)
            break;
        if (count == 0)
            first = now();
        uint64_t before = count;
        count += (uint64_t)n;
        if (report_fd >= 0 && count / step != before / step)
            write_all(report_fd, &count, sizeof count);
    }
    double took = now() - first;
    if (report_fd >= 0)
        write_all(report_fd, &count, sizeof count);
    printf("sink %llu %.6f\n", (unsigned long long)count, took);
    fflush(stdout);
    close(fd);
    return 0;
}

int echo(const std::string &spec)
{
    if (spec.rfind("listen:", 0) != 0)
        die("echo listens (%s)", spec.c_str());
    raise_fd_limit();
    int lfd = unix_listen(spec.substr(7));
    if (lfd < 0)
        die("listen %s: %s", spec.c_str(), strerror(errno));
    printf("ready\n");
    fflush(stdout);
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    std::vector<char> buf(1 << 16);
    for (;;) {
        int r = poll(fds.data(), fds.size(), -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            die("poll: %s", strerror(errno));
        }
        for (size_t i = fds.size(); i-- > 1;) {
            if (fds[i].revents == 0)
                continue;
            ssize_t n = read(fds[i].fd, buf.data(), buf.size());
            // Echoed with blocking writes: the peers read everything they get back.
            if (n <= 0 || !write_all(fds[i].fd, buf.data(), (size_t)n)) {
                close(fds[i].fd);
                fds.erase(fds.begin() + (long)i);
            }
        }
        if (fds[0].revents & POLLIN) {
            int fd = accept(lfd, nullptr, nullptr);
            if (fd >= 0)
                fds.push_back({fd, POLLIN, 0});
        }
    }
}

int ping(const std::string &spec, int count, size_t size)
{
    int fd = open_one(spec);
    std::vector<char> out(size, 'p'), in(size);
    std::vector<double> samples;
    samples.reserve((size_t)count);
    for (int i = -100; i < count; ++i) { // the first hundred warm up
        double t0 = now();
        if (!write_all(fd, out.data(), size) || !read_all(fd, in.data(), size))
            die("ping: %s", strerror(errno));
        if (i >= 0)
            samples.push_back((now() - t0) * 1e6);
    }
    double p50 = percentile(samples, 50), p99 = percentile(samples, 99);
    printf("ping %.2f %.2f\n", p50, p99);
    fflush(stdout);
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "source" && argc == 5)
        return source(argv[2], strtoull(argv[3], nullptr, 10), strtoul(argv[4], nullptr, 10));
    if (mode == "sink" && argc == 4)
        return sink(argv[2], atoi(argv[3]));
    if (mode == "echo" && argc == 3)
        return echo(argv[2]);
    if (mode == "ping" && argc == 5)
        return ping(argv[2], atoi(argv[3]), strtoul(argv[4], nullptr, 10));
    fprintf(stderr, "usage: vq-bench-app source|sink|echo|ping ADDR ...\n");
    return 2;
}
