/*
 * Lets a test act as the application side of a channel. AppListener binds an abstract Unix socket
 * name and hands out accepted descriptors that are already non-blocking. AppPeer owns one such
 * descriptor: each pump drains whatever has arrived into a string buffer, and send writes a whole
 * string.
 */
#include "app_peer.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

namespace vqtest {

AppListener::AppListener(uint32_t id)
{
    std::string name = "vqnl" + std::to_string(id);
    sockaddr_un un;
    memset(&un, 0, sizeof un);
    un.sun_family = AF_UNIX;
    // The memset leaves sun_path[0] zero, which makes the name abstract; the name follows with no
    // terminator, so id 4000 binds "vqnl4000" and nothing appears in the filesystem.
    memcpy(un.sun_path + 1, name.data(), name.size());
    // The length covers the leading zero byte plus the name and nothing more, because a trailing
    // zero byte would become part of the name.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // On any failure fd_ stays -1, so ok() reports false.
    if (bind(fd, reinterpret_cast<sockaddr *>(&un), len) != 0 || listen(fd, 16) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

AppListener::~AppListener()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int AppListener::accept_fd(int max_ms)
{
    pollfd p = {fd_, POLLIN, 0};
    // A timeout and a poll error both give -1, the same as a failed accept.
    if (poll(&p, 1, max_ms) != 1)
        return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

AppPeer::~AppPeer() { close(); }

// The moved-from peer is left with fd -1, so its destructor closes nothing.
AppPeer::AppPeer(AppPeer &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), eof_(other.eof_), error_(other.error_),
      in_(std::move(other.in_))
{
}

AppPeer &AppPeer::operator=(AppPeer &&other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        eof_ = other.eof_;
        error_ = other.error_;
        in_ = std::move(other.in_);
    }
    return *this;
}

bool AppPeer::pump()
{
    if (fd_ < 0 || eof_)
        return false;
    char buf[65536];
    for (;;) {
        // Loops until the socket reports no more data, so a single pump empties everything queued
        // into in_.
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            in_.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // End of stream records error 0 and a hard error records errno; both set eof_, so
            // every later pump returns false at once.
            error_ = n == 0 ? 0 : errno;
            eof_ = true;
            return false;
        }
        return true;
    }
}

std::string AppPeer::take(size_t n)
{
    std::string out = in_.substr(0, n);
    in_.erase(0, n);
    return out;
}

bool AppPeer::send(const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a gone peer into an EPIPE failure rather than a SIGPIPE.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p = {fd_, POLLOUT, 0};
                // Waits at most 10 s for room; if none comes, it returns false with part of the
                // bytes possibly already sent.
                if (poll(&p, 1, 10000) != 1)
                    return false;
                continue;
            }
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

void AppPeer::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

} // namespace vqtest
