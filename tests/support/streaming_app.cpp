/*
 * Runs a one-thread server that accepts on an abstract UNIX name, streams a fixed count of pattern
 * bytes to each connection, and reads and drops what arrives. The constructor binds, listens,
 * opens the wake pipe and starts run. The destructor writes to that pipe, joins the thread and
 * closes every descriptor. Each round of run polls the wake pipe, the listener and every
 * connection, hands ready connections to serve, accepts new ones and notifies changed_. Counters
 * live in report_ under mutex_, and conns_ is touched only by the thread while it runs.
 */
#include "streaming_app.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "test_apps.h"

namespace vqtest {

namespace {
constexpr size_t CHUNK = 64 * 1024;
constexpr uint64_t PERIOD = 251; // pattern_byte repeats with this period
} // namespace

StreamingApp::StreamingApp(const std::string &abstract_name, uint64_t bytes_per_connection,
                           int fd_floor)
    : bytes_(bytes_per_connection), fd_floor_(fd_floor), source_(pattern(0, CHUNK + PERIOD))
{
    sockaddr_un un;
    memset(&un, 0, sizeof un);
    un.sun_family = AF_UNIX;
    // An abstract name begins with a zero byte in sun_path (left by the memset), so it takes one
    // byte more than its length.
    if (1 + abstract_name.size() > sizeof un.sun_path) {
        error_ = ENAMETOOLONG;
        return;
    }
    memcpy(un.sun_path + 1, abstract_name.data(), abstract_name.size());
    // The length counts only the family, the leading zero and the name, because trailing zero
    // bytes would become part of an abstract name.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                           abstract_name.size());
    // The listener is moved above fd_floor_ before bind, so it never holds a low number.
    int fd = moved(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // A burst of connects must not find the accept queue full.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&un), len) != 0 ||
        listen(fd, SOMAXCONN) != 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // listen_fd_ stays -1 here, so ok() is false and the destructor does not close fd a second
        // time.
        error_ = errno;
        if (fd >= 0)
            ::close(fd);
        return;
    }
    listen_fd_ = fd;
    thread_ = std::thread([this] { run(); });
}

StreamingApp::~StreamingApp()
{
    if (thread_.joinable()) {
        char b = 0;
        // One byte on the wake pipe makes the thread's poll return with fds[0] set. The write is
        // retried only on EINTR.
        while (write(wake_[1], &b, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int fd : wake_)
        if (fd >= 0)
            ::close(fd);
    for (Conn &c : conns_)
        ::close(c.fd);
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

// fd, or a duplicate of it at fd_floor_ or above (fd closed); -1 with errno on failure.
int StreamingApp::moved(int fd) const
{
    // Example: with fd_floor_ 1024 and fd 5, F_DUPFD_CLOEXEC returns the lowest free number at or
    // above 1024 and 5 is closed. errno is saved across close, so a failed duplicate reports its
    // own error.
    if (fd < 0 || fd_floor_ <= 0 || fd >= fd_floor_)
        return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, fd_floor_);
    int e = errno;
    ::close(fd);
    errno = e;
    return high;
}

StreamingApp::Report StreamingApp::report() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return report_;
}

void StreamingApp::run()
{
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        for (const Conn &c : conns_)
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.sent < bytes_ ? POLLOUT : 0)), 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Any event on the wake pipe ends the thread and leaves conns_ for the destructor to
        // close.
        if (fds[0].revents != 0)
            return;

        std::vector<Conn> kept;
        kept.reserve(conns_.size());
        // fds[i + 2] belongs to conns_[i] because the first two entries are the wake pipe and the
        // listener. Connections with no events are kept unchanged.
        for (size_t i = 0; i < conns_.size(); ++i) {
            if (fds[i + 2].revents == 0 || serve(conns_[i], fds[i + 2].revents))
                kept.push_back(conns_[i]);
            else
                ::close(conns_[i].fd);
        }
        conns_.swap(kept);
        // Accepting goes on until accept4 fails, for example with EAGAIN on the nonblocking
        // listener. New connections are first polled in the next round.
        if (fds[1].revents & POLLIN) {
            for (;;) {
                int fd = moved(accept4(listen_fd_, nullptr, nullptr,
                                       SOCK_NONBLOCK | SOCK_CLOEXEC));
                if (fd < 0)
                    break;
                conns_.push_back(Conn{fd, 0});
                std::lock_guard<std::mutex> lock(mutex_);
                ++report_.accepted;
            }
        }
        changed_.notify_all();
    }
}

bool StreamingApp::serve(Conn &c, short revents)
{
    uint64_t received = 0, sent = 0;
    bool over = false, failed = false, peer_closed = false;
    // Reads until recv would block, counting bytes without keeping them. A return of 0 or
    // ECONNRESET ends the connection as closed by the peer.
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[CHUNK];
        for (;;) {
            ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                received += static_cast<uint64_t>(n);
                continue;
            }
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                over = peer_closed = true;
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                over = failed = true;
            break;
        }
    }
    uint64_t before = c.sent;
    while (!over && c.sent < bytes_) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK, bytes_ - c.sent));
        // The chunk starts at the pattern's phase: for c.sent = 300 the phase is 300 % 251 = 49,
        // and up to CHUNK bytes from source_[49] still fit within CHUNK + PERIOD.
        ssize_t w = send(c.fd, source_.data() + c.sent % PERIOD, n, MSG_NOSIGNAL);
        if (w > 0) {
            c.sent += static_cast<uint64_t>(w);
            sent += static_cast<uint64_t>(w);
            continue;
        }
        if (w < 0 && (errno == EPIPE || errno == ECONNRESET))
            over = peer_closed = true; // closed while we were still sending
        else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            over = failed = true;
        break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    report_.bytes_received += received;
    report_.bytes_sent += sent;
    // sent_all counts a connection once: only in the call that moves c.sent from below bytes_ to
    // bytes_.
    if (before < bytes_ && c.sent == bytes_)
        ++report_.sent_all;
    if (peer_closed)
        ++report_.peer_closed;
    if (failed)
        ++report_.failed;
    // A false return makes run close the descriptor and drop the connection.
    return !over;
}

} // namespace vqtest
