#include "rdp_test_util.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

#include "alloc.h"

namespace rdptest {

// ---- LogCapture ----

void LogCapture::attach(int level, bool init)
{
    if (init)
        log_init(&rdp_logger);
    log_set_format(&rdp_logger, "%v: %F:%l: %m%n");
    log_set_writer(&rdp_logger, &LogCapture::write, static_cast<vqtest::CapturedLines *>(this));
    log_set_level(&rdp_logger, level);
}

void LogCapture::detach() { log_set_writer(&rdp_logger, NULL, NULL); }

// ---- RecordingWriter ----

static RecordingWriter *current_writer = nullptr;

RecordingWriter::RecordingWriter()
{
    current_writer = this;
    io_nl_write = &RecordingWriter::write;
}

RecordingWriter::~RecordingWriter()
{
    io_nl_write = NULL;
    current_writer = nullptr;
}

int RecordingWriter::write(void *packet, uint32_t size, void *user_data)
{
    // The user data is the packet itself; the writer owns it from here on.
    EXPECT_EQ(packet, user_data);
    current_writer->packets.push_back(parse(std::string(static_cast<char *>(packet), size)));
    vq_free(packet);
    return current_writer->result;
}

std::vector<Packet> RecordingWriter::take()
{
    std::vector<Packet> out;
    out.swap(packets);
    return out;
}

// ---- AppListener / AppPeer ----

AppListener::AppListener(uint32_t id)
{
    std::string name = "vqnl" + std::to_string(id);
    sockaddr_un un;
    memset(&un, 0, sizeof un);
    un.sun_family = AF_UNIX;
    memcpy(un.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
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
    if (poll(&p, 1, max_ms) != 1)
        return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

AppPeer::~AppPeer() { close(); }

AppPeer::AppPeer(AppPeer &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), eof_(other.eof_), in_(std::move(other.in_))
{
}

AppPeer &AppPeer::operator=(AppPeer &&other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        eof_ = other.eof_;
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
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            in_.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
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
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p = {fd_, POLLOUT, 0};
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

bool read_armed(evt *ev, int fd)
{
    evt_handler *h;
    TAILQ_FOREACH(h, &ev->handlers, entry) {
        if (h->fd == fd)
            return (h->events & EVT_EVENT_READ) != 0;
    }
    return false;
}

} // namespace rdptest
