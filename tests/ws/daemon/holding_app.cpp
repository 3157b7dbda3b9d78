// Two applications in a process of their own, for the daemon's descriptor budget:
//   holding_app HOLD_APP HOLD_MS ECHO_APP
// HOLD_APP reads everything on each connection and, at its end of stream, writes one line
// "end CONN BYTES OK ERROR" to standard output (CONN: the first 4 bytes, little-endian; OK:
// 1 when the rest was pattern() of the channel, see expected_byte; ERROR: errno of a failed
// read, 0 for a clean end), then keeps its socket HOLD_MS milliseconds before closing it, as
// servers that close on their own idle timer do. ECHO_APP writes back what it reads and
// closes at its end of stream. Both listen on the abstract names "vqnl" + id. "ready" is
// written once both listen; the process runs until it is killed.
#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Byte k of the DATA after the 4-byte channel number.
char expected_byte(uint32_t conn, uint64_t k) { return static_cast<char>((conn * 7 + k) % 251); }

int listen_on(uint32_t app)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    int n = snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "vqnl%u", app);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, 4096) != 0) {
        perror("listen");
        exit(2);
    }
    return fd;
}

struct Conn {
    Conn(int f, bool e) : fd(f), echo(e) {}
    int fd;
    bool echo;
    std::string head; // the channel number, once 4 bytes came
    uint32_t conn = 0;
    uint64_t bytes = 0;
    bool ok = true;
    bool ended = false;
    int64_t close_at = 0;
    std::string out; // echo: not yet written back
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s HOLD_APP HOLD_MS ECHO_APP\n", argv[0]);
        return 2;
    }
    int hold_listener = listen_on(static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)));
    int64_t hold_ms = strtoll(argv[2], nullptr, 10);
    int echo_listener = listen_on(static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)));
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("ready\n");

    std::vector<Conn> conns;
    std::vector<pollfd> fds;
    char buf[65536];
    for (;;) {
        fds.clear();
        fds.push_back({hold_listener, POLLIN, 0});
        fds.push_back({echo_listener, POLLIN, 0});
        int64_t wait = 1000;
        for (const Conn &c : conns) {
            short ev = c.ended ? 0 : POLLIN;
            if (!c.out.empty())
                ev |= POLLOUT;
            fds.push_back({c.fd, ev, 0});
            if (c.ended && c.close_at - now_ms() < wait)
                wait = c.close_at - now_ms() < 0 ? 0 : c.close_at - now_ms();
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0 && errno != EINTR)
            return 3;
        for (int l = 0; l < 2; ++l) {
            if (!(fds[l].revents & POLLIN))
                continue;
            int fd;
            while ((fd = accept4(fds[l].fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0)
                conns.emplace_back(fd, l == 1);
        }
        // Only the connections polled above: those accepted just now come next round.
        size_t polled = fds.size() - 2;
        for (size_t i = 0; i < polled; ++i) {
            Conn &c = conns[i];
            short re = fds[i + 2].revents;
            if (!c.ended && (re & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = read(c.fd, buf, sizeof buf);
                if (n > 0 && c.echo) {
                    c.out.append(buf, static_cast<size_t>(n));
                } else if (n > 0) {
                    for (ssize_t k = 0; k < n; ++k) {
                        if (c.head.size() < 4) {
                            c.head.push_back(buf[k]);
                            if (c.head.size() == 4)
                                memcpy(&c.conn, c.head.data(), 4);
                            continue;
                        }
                        if (buf[k] != expected_byte(c.conn, c.bytes))
                            c.ok = false;
                        c.bytes++;
                    }
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    int error = n == 0 ? 0 : errno;
                    c.ended = true;
                    c.close_at = c.echo || error != 0 ? 0 : now_ms() + hold_ms;
                    if (!c.echo)
                        printf("end %u %llu %d %d\n", c.conn, (unsigned long long)c.bytes,
                               c.ok ? 1 : 0, error);
                }
            }
            if (!c.out.empty() && (re & POLLOUT)) {
                ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (n > 0)
                    c.out.erase(0, static_cast<size_t>(n));
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    c.out.clear(); // the peer is gone: nothing more to write back
            }
        }
        int64_t t = now_ms();
        for (size_t i = 0; i < conns.size();) {
            Conn &c = conns[i];
            if (c.ended && c.out.empty() && c.close_at <= t) {
                close(c.fd);
                conns[i] = std::move(conns.back());
                conns.pop_back();
            } else {
                ++i;
            }
        }
    }
}
