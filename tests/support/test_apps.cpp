/*
 * Provides scripted local servers for tests. build_address and bound_socket turn an AppAddress
 * into a bound nonblocking socket. In LocalApp, the constructor binds and listens, then a thread
 * in run polls a wake pipe, the listener and every connection. serve reads and writes for a ready
 * connection, advance runs its Script steps, and finish closes it. Tests read the Report under
 * mutex_, and changed_ is notified after each round so wait can recheck its predicate. RefusingApp
 * binds a name that refuses connections, either by never listening or by filling a zero-backlog
 * accept queue.
 */
#include "test_apps.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace vqtest {

namespace {

constexpr size_t READ_CHUNK = 64 * 1024;
constexpr size_t SOURCE_CHUNK = 64 * 1024;

bool make_dir(const char *path) { return mkdir(path, 0755) == 0 || errno == EEXIST; }

// Builds the socket address of addr; returns its length, 0 when it does not fit.
socklen_t build_address(const AppAddress &addr, sockaddr_storage *ss)
{
    memset(ss, 0, sizeof *ss);
    if (addr.kind == AppAddress::Kind::Tcp) {
        auto *in = reinterpret_cast<sockaddr_in *>(ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(addr.port);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sizeof *in;
    }
    auto *un = reinterpret_cast<sockaddr_un *>(ss);
    un->sun_family = AF_UNIX;
    // flag is the leading zero byte of an abstract name. A path name starts at sun_path[0].
    size_t flag = addr.kind == AppAddress::Kind::Abstract ? 1 : 0;
    if (flag + addr.name.size() > sizeof un->sun_path)
        return 0;
    memcpy(un->sun_path + flag, addr.name.data(), addr.name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + flag + addr.name.size());
}

// A socket bound to addr (an old socket file is replaced), or -errno.
int bound_socket(const AppAddress &addr, uint16_t *port)
{
    sockaddr_storage ss;
    socklen_t len = build_address(addr, &ss);
    if (len == 0)
        return -ENAMETOOLONG;
    int family = addr.kind == AppAddress::Kind::Tcp ? AF_INET : AF_UNIX;
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    // Binding over an existing socket file fails, so a file left from an earlier run is removed
    // first.
    if (addr.kind == AppAddress::Kind::Path)
        unlink(addr.name.c_str());
    if (family == AF_INET) {
        int on = 1;
        // SO_REUSEADDR lets a fixed port be bound again while earlier connections on it are still
        // in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        int e = errno;
        ::close(fd);
        return -e;
    }
    if (family == AF_INET) {
        sockaddr_in in;
        socklen_t in_len = sizeof in;
        // With port 0 the kernel picks the port, and getsockname reads it back into *port. *port
        // is written only for TCP.
        getsockname(fd, reinterpret_cast<sockaddr *>(&in), &in_len);
        *port = ntohs(in.sin_port);
    }
    return fd;
}

void remove_name(const AppAddress &addr)
{
    if (addr.kind == AppAddress::Kind::Path)
        unlink(addr.name.c_str());
}

} // namespace

bool make_app_dirs() { return make_dir("/tmp/vq") && make_dir("/tmp/vqnl"); }

AppAddress AppAddress::abstract(std::string name)
{
    AppAddress a;
    a.kind = Kind::Abstract;
    a.name = std::move(name);
    return a;
}

AppAddress AppAddress::path(std::string path)
{
    AppAddress a;
    a.kind = Kind::Path;
    a.name = std::move(path);
    return a;
}

AppAddress AppAddress::app_abstract(uint32_t id) { return abstract("vqnl" + std::to_string(id)); }

AppAddress AppAddress::app_path(uint32_t id) { return path("/tmp/vqnl/" + std::to_string(id)); }

AppAddress AppAddress::config(const std::string &file) { return path("/tmp/vq/" + file); }

AppAddress AppAddress::tcp_localhost(uint16_t port)
{
    AppAddress a;
    a.kind = Kind::Tcp;
    a.port = port;
    return a;
}

// A step of that kind, its other fields as the caller then sets them.
static Step step_of(Step::Kind kind)
{
    Step s;
    s.kind = kind;
    return s;
}

Step Step::expect(size_t n)
{
    Step s = step_of(Kind::Expect);
    s.count = n;
    return s;
}

Step Step::expect_frame(std::function<size_t(const std::string &)> length)
{
    Step s = step_of(Kind::ExpectFrame);
    s.frame = std::move(length);
    return s;
}

Step Step::send(std::string bytes)
{
    Step s = step_of(Kind::Send);
    s.bytes = std::move(bytes);
    return s;
}

Step Step::send_count(size_t n)
{
    Step s = step_of(Kind::SendCount);
    s.count = n;
    return s;
}

Step Step::close() { return step_of(Kind::Close); }
Step Step::reset() { return step_of(Kind::Reset); }
Step Step::echo() { return step_of(Kind::Echo); }
Step Step::sink() { return step_of(Kind::Sink); }

// Example: pattern(250, 3) gives bytes 250, 0, 1, since pattern_byte is k % 251.
std::string pattern(uint64_t offset, size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = pattern_byte(offset + i);
    return s;
}

// The thread's own state of one connection; what tests see is in Report.
struct LocalApp::Conn {
    enum class Mode { Script, Echo, Sink, Drain };
    int fd = -1;
    // report_.connections only grows, so this index stays valid for the connection's whole life.
    size_t index = 0; // into report_.connections
    // Points into scripts_, which is not changed after the constructor.
    const Script *script = nullptr;
    size_t step = 0;
    Mode mode = Mode::Script;
    std::string in;  // read, not yet taken by an expect step
    std::string out; // queued for writing
    size_t out_off = 0;
    uint64_t source_left = 0; // send_count bytes not yet queued
    uint64_t source_sent = 0;
    bool closing = false; // close once out is written
    bool eof = false;
};

LocalApp::LocalApp(AppAddress addr, Script script)
    : LocalApp(std::move(addr), std::vector<Script>{std::move(script)})
{
}

LocalApp::LocalApp(AppAddress addr, std::vector<Script> scripts)
    : addr_(std::move(addr)), scripts_(std::move(scripts))
{
    // An empty list gets one empty script, so every connection has one. An empty script goes
    // straight to draining.
    if (scripts_.empty())
        scripts_.emplace_back();
    int fd = bound_socket(addr_, &port_);
    if (fd < 0) {
        error_ = -fd;
        return;
    }
    // On failure the socket file made by bind is removed as well.
    if (listen(fd, 64) != 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error_ = errno;
        ::close(fd);
        remove_name(addr_);
        return;
    }
    listen_fd_ = fd;
    thread_ = std::thread([this] { run(); });
}

LocalApp::~LocalApp()
{
    if (thread_.joinable()) {
        char b = 0;
        while (write(wake_[1], &b, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int fd : wake_)
        if (fd >= 0)
            ::close(fd);
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        remove_name(addr_);
    }
}

LocalApp::Report LocalApp::report() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return report_;
}

bool LocalApp::wait(const std::function<bool(const Report &)> &pred, int max_ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(max_ms),
                             [&] { return pred(report_); });
}

bool LocalApp::wait_closed(size_t n, int max_ms) const
{
    return wait(
        [n](const Report &r) {
            return r.connections.size() >= n &&
                   std::all_of(r.connections.begin(), r.connections.end(),
                               [](const Connection &c) { return c.closed; });
        },
        max_ms);
}

void LocalApp::run()
{
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        for (auto &c : conns_) {
            short ev = 0;
            // After end of stream POLLIN is no longer asked, so a closed stream does not keep
            // waking poll.
            if (!c->eof)
                ev |= POLLIN;
            if (c->out_off < c->out.size() || c->source_left > 0)
                ev |= POLLOUT;
            fds.push_back({c->fd, ev, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0)
            break;

        // The lock covers serving and accepting, so tests never see a half-updated report. poll
        // itself runs without it.
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents != 0)
                serve(*conns_[i - 2], fds[i].revents);
        if (fds[1].revents & POLLIN) {
            for (;;) {
                int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                auto c = std::make_unique<Conn>();
                c->fd = fd;
                c->index = report_.connections.size();
                // Example: with two scripts, connections 0, 1, 2 and 3 use scripts 0, 1, 1 and 1.
                c->script = &scripts_[std::min(c->index, scripts_.size() - 1)];
                report_.connections.emplace_back();
                // Runs at once, so leading send steps are queued before any input arrives. It may
                // also finish the connection on a reset step, leaving fd at -1.
                advance(*c);
                conns_.push_back(std::move(c));
            }
        }
        // Finished connections (fd -1) leave conns_, but their Report entries stay.
        conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                                    [](const std::unique_ptr<Conn> &c) { return c->fd < 0; }),
                     conns_.end());
        changed_.notify_all();
    }

    std::lock_guard<std::mutex> lock(mutex_);
    // On stop, each connection still open is closed and marked closed in the report.
    for (auto &c : conns_)
        finish(*c, false);
    conns_.clear();
    changed_.notify_all();
}

// One readiness of a connection: read what is there, write what is queued, go on with
// the script.
void LocalApp::serve(Conn &c, short revents)
{
    Connection &rep = report_.connections[c.index];
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[READ_CHUNK];
        for (;;) {
            ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                rep.bytes_received += static_cast<uint64_t>(n);
                if (c.mode != Conn::Mode::Sink)
                    rep.received.append(buf, static_cast<size_t>(n));
                if (c.mode == Conn::Mode::Echo)
                    c.out.append(buf, static_cast<size_t>(n));
                else if (c.mode == Conn::Mode::Script)
                    c.in.append(buf, static_cast<size_t>(n));
                continue;
            }
            // End of stream only sets eof. advance closes once everything queued is written.
            if (n == 0) {
                c.eof = true;
                rep.peer_closed = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                rep.error = errno;
                finish(c, false);
                return;
            }
            break;
        }
    }
    while (c.out_off < c.out.size() || c.source_left > 0) {
        if (c.out_off == c.out.size()) {
            // Each refill generates the next chunk at offset source_sent, so the stream continues:
            // after 65536 bytes the next chunk starts with pattern_byte(65536) = 25.
            size_t n = static_cast<size_t>(std::min<uint64_t>(c.source_left, SOURCE_CHUNK));
            c.out = pattern(c.source_sent, n);
            c.out_off = 0;
            c.source_left -= n;
            c.source_sent += n;
        }
        ssize_t n = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off,
                           MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                break;
            rep.error = errno;
            finish(c, false);
            return;
        }
        c.out_off += static_cast<size_t>(n);
        rep.bytes_sent += static_cast<uint64_t>(n);
    }
    // A partial write leaves out and out_off as they are, so the rest is sent on the next POLLOUT.
    if (c.out_off == c.out.size()) {
        c.out.clear();
        c.out_off = 0;
    }
    advance(c);
}

void LocalApp::advance(Conn &c)
{
    if (c.fd < 0)
        return;
    Connection &rep = report_.connections[c.index];
    bool waiting = false; // for input that has not arrived yet
    while (!waiting && c.mode == Conn::Mode::Script && !c.closing &&
           c.step < c.script->size()) {
        const Step &s = (*c.script)[c.step];
        switch (s.kind) {
        case Step::Kind::Expect:
        case Step::Kind::ExpectFrame: {
            // ExpectFrame asks the step's function for the frame size from the buffered input.
            // With 0 or too few bytes, waiting ends the loop without advancing c.step.
            size_t take = s.kind == Step::Kind::Expect ? s.count : s.frame(c.in);
            if ((s.kind == Step::Kind::ExpectFrame && take == 0) || c.in.size() < take) {
                waiting = true;
                continue;
            }
            // Example: expect(4) with "abcdef" buffered records "abcd" and leaves "ef" for the
            // next step.
            rep.expected.push_back(c.in.substr(0, take));
            c.in.erase(0, take);
            break;
        }
        case Step::Kind::Send:
            c.out += s.bytes;
            break;
        case Step::Kind::SendCount:
            c.source_left += s.count;
            break;
        case Step::Kind::Close:
            c.closing = true;
            break;
        case Step::Kind::Reset:
            finish(c, true);
            // finish has closed the descriptor, so no later step or drain applies.
            return;
        case Step::Kind::Echo:
            c.mode = Conn::Mode::Echo;
            // Input already buffered for expect steps is echoed first.
            c.out += c.in;
            c.in.clear();
            break;
        case Step::Kind::Sink:
            c.mode = Conn::Mode::Sink;
            c.in.clear();
            break;
        }
        ++c.step;
    }
    // A script that ran out without close, reset, echo or sink drains. It keeps recording into
    // received, discards c.in and closes after the peer's end of stream.
    if (!waiting && c.mode == Conn::Mode::Script && !c.closing) {
        c.mode = Conn::Mode::Drain;
        c.in.clear();
    }
    // Closing also waits for every queued and send_count byte to be written. In echo mode after
    // eof, the echoed bytes go out first.
    if ((c.closing || c.eof) && c.out_off == c.out.size() && c.source_left == 0)
        finish(c, false);
}

void LocalApp::finish(Conn &c, bool reset)
{
    if (c.fd < 0)
        return;
    if (reset) {
        // A linger of on with timeout 0 makes close drop unsent data and, on TCP, send a reset.
        linger l = {1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(c.fd);
    c.fd = -1;
    // fd -1 makes later finish and advance calls return at once.
    report_.connections[c.index].closed = true;
}

RefusingApp::RefusingApp(AppAddress addr, Refusal refusal) : addr_(std::move(addr))
{
    fd_ = bound_socket(addr_, &port_);
    if (fd_ < 0)
        return;
    if (refusal == Refusal::NotListening) {
        ok_ = true;
        return;
    }
    // QueueFull needs a UNIX name. TCP or a failed listen leaves ok_ false.
    if (addr_.kind == AppAddress::Kind::Tcp || listen(fd_, 0) != 0)
        return;
    // With a backlog of 0 the queue takes one connection; the next one finds it full.
    sockaddr_storage ss;
    socklen_t len = build_address(addr_, &ss);
    // Connects until one fails, keeping each successful one open in fillers_ so the queue stays
    // full. ok_ is set only when the failure is EAGAIN, and it stays false if all 16 connects
    // succeed.
    for (int i = 0; i < 16 && !ok_; ++i) {
        int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c < 0)
            return;
        if (connect(c, reinterpret_cast<sockaddr *>(&ss), len) == 0) {
            fillers_.push_back(c);
            continue;
        }
        ok_ = errno == EAGAIN;
        ::close(c);
        if (!ok_)
            return;
    }
}

RefusingApp::~RefusingApp()
{
    for (int fd : fillers_)
        ::close(fd);
    if (fd_ >= 0) {
        ::close(fd_);
        // For path names the socket file is removed too.
        remove_name(addr_);
    }
}

} // namespace vqtest
