#include "rdp_fuzz_engine.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "alloc.h"
#if defined(__SANITIZE_ADDRESS__)
#define VQ_FUZZ_SYMBOLIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQ_FUZZ_SYMBOLIZER 1
#endif
#endif
#if defined(VQ_FUZZ_SYMBOLIZER)
#include <sanitizer/common_interface_defs.h>
#endif
#include "vqrdpbr-internal.h" // io_parse, as the I/O thread calls it

// ---- every block of the engine and the core library, counted ----

static long live_blocks = 0;

extern "C" {

void *__real_vq_malloc(size_t size);
void *__real_vq_calloc(size_t count, size_t size);
void *__real_vq_realloc(void *ptr, size_t size);
void __real_vq_free(void *ptr);
int __real_connect_application(logger *lg, uint32_t id, evt *ev, net_connect_result_cb cb,
                               void *context);

void *__wrap_vq_malloc(size_t size)
{
    void *p = __real_vq_malloc(size);
    if (p != NULL)
        live_blocks++;
    return p;
}

void *__wrap_vq_calloc(size_t count, size_t size)
{
    void *p = __real_vq_calloc(count, size);
    if (p != NULL)
        live_blocks++;
    return p;
}

void *__wrap_vq_realloc(void *ptr, size_t size)
{
    void *p = __real_vq_realloc(ptr, size);
    if (ptr == NULL && p != NULL)
        live_blocks++;
    return p;
}

void __wrap_vq_free(void *ptr)
{
    if (ptr != NULL)
        live_blocks--;
    __real_vq_free(ptr);
}

int __wrap_connect_application(logger *lg, uint32_t id, evt *ev, net_connect_result_cb cb,
                               void *context)
{
    (void)lg;
    (void)ev;
    if (rdpfuzz::Session::current == nullptr)
        vqfuzz::fail("connect_application outside a session");
    return rdpfuzz::Session::current->connect(id, cb, context);
}

} // extern "C"

namespace rdpfuzz {

namespace {

vqfuzz::FdCheck fds;
std::set<int> fds_at_start;
// Highest descriptor a session was handed: a new descriptor takes the lowest free number,
// so one left behind by a session lies at or below it (or at the baseline's).
int fd_high = 0;
unsigned long sessions = 0;

// The descriptors from 0 to last.
std::set<int> open_fds(int last)
{
    std::set<int> open;
    for (int fd = 0; fd <= last; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            open.insert(fd);
    return open;
}

std::set<int> baseline_to(int last)
{
    std::set<int> b;
    for (int fd : fds_at_start)
        if (fd <= last)
            b.insert(fd);
    return b;
}

// libFuzzer names the functions it reaches through the sanitizers' symbolizer, a process
// started on first use that keeps two pipe descriptors for good: started here, before the
// baseline, so that it never shows as a descriptor left by an input.
void start_symbolizer()
{
#if defined(VQ_FUZZ_SYMBOLIZER)
    char name[256];
    __sanitizer_symbolize_pc(reinterpret_cast<void *>(&start_symbolizer), "%F", name,
                             sizeof name);
#endif
}

// A scan of all 1024 descriptors costs more than the session itself: each session scans up
// to the highest number it could have left, and the full check runs every 1024th session
// and whenever the short scan differs. libFuzzer's own threads (its memory watch) open and
// close files now and then: a descriptor there only for a moment is theirs, so a difference
// is looked at again for a while before the full check decides.
void check_fds()
{
    int last = std::max(fd_high, fds_at_start.empty() ? 0 : *fds_at_start.rbegin()) + 1;
    last = std::min(last, 1023);
    std::set<int> expected = baseline_to(last);
    bool differs = open_fds(last) != expected;
    for (int i = 0; i < 50 && differs; i++) {
        usleep(1000);
        differs = open_fds(last) != expected;
    }
    if (differs || ++sessions % 1024 == 0)
        fds.check("after the session");
}

int writer(void *packet, uint32_t size, void *user_data)
{
    if (packet != user_data)
        vqfuzz::fail("writer's user data is not the packet");
    return Session::current->write_packet(packet, size);
}

// Channels at most at a time: a bound on descriptors, and on time spent per input.
constexpr size_t MAX_SOCKETS = 32;

} // namespace

Session *Session::current = nullptr;

void initialize()
{
    log_init(&rdp_logger);
    log_set_format(&rdp_logger, "%v: %F:%l: %m%n");
    const char *level = getenv("VQFUZZ_LOG");
    if (level != nullptr) {
        log_set_writer(&rdp_logger, stderr_writer, NULL);
        log_set_level(&rdp_logger, atoi(level));
        // The logger's line buffer is made on first use: once here, not inside a session.
        std::string wide(4000, '.');
        __logx(&rdp_logger, LOG_LEVEL_SERVICE, "fuzz", 0, "initialize", "%s", wide.c_str());
    } else {
        log_set_level(&rdp_logger, LOG_LEVEL_NONE);
    }
    start_symbolizer();
    fds.baseline();
    // The numbers below 128: a baseline's high descriptors (libFuzzer's) are left to the
    // full check.
    fds_at_start = open_fds(127);
}

Session::Session(uint8_t fail_nth, bool refuse_packets) : refuse_packets_(refuse_packets)
{
    if (current != nullptr)
        vqfuzz::fail("two sessions at once");
    current = this;
    live_at_start_ = (unsigned long)live_blocks;
    io_nl_write = writer;
    if (refuse_packets)
        refuse_at_ = fail_nth;
    else
        vq_alloc_fail_nth(fail_nth);
    ev_ = evt_create();
    if (ev_ != nullptr) {
        evt_set_logger(ev_, &rdp_logger);
        ctx_.running = 1;
        ctx_.evt = ev_;
    }
}

Session::~Session()
{
    // As the client's end of the session: every channel ends. Connects still parked then
    // complete with a refusal; their records are orphaned by now.
    io_clear_connections(&ctx_);
    std::vector<Parked> parked;
    parked.swap(parked_);
    for (const Parked &p : parked)
        p.cb(ECONNREFUSED, -1, p.context);
    if (ev_ != nullptr) {
        // Channels are freed at the start of the next pass (twice: a deferred call that
        // could not be registered becomes a close request of the pass after).
        timeval zero{0, 0};
        evt_dispatch_timeout(ev_, &zero);
        evt_dispatch_timeout(ev_, &zero);
    }
    if (!TAILQ_EMPTY(&connections))
        vqfuzz::fail("connection records left after the session");
    for (AppSocket &s : sockets_)
        close(s);
    evt_destroy(ev_);
    io_nl_write = NULL;
    vq_alloc_fail_nth(0);
    current = nullptr;
    check_fds();
    if ((unsigned long)live_blocks != live_at_start_)
        vqfuzz::fail("%ld blocks not freed after the session",
                     live_blocks - (long)live_at_start_);
}

int Session::write_packet(void *packet, uint32_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(packet);
    if (refuse_at_ != 0 && ++packets_ == refuse_at_) {
        vq_free(packet);
        return -EIO;
    }
    moved_ = true;
    output_.packet(p, size);
    Written w{nl_packet_type(p), 0, 0, 0};
    if (w.type == NL_PACKET_DATA || w.type == NL_PACKET_ACK || w.type == NL_PACKET_CLOSE ||
        w.type == NL_PACKET_OPEN) {
        w.app = nl_get_le32(p + NL_OFFSET_APP);
        w.conn = nl_get_le32(p + NL_OFFSET_CONN);
    }
    if (w.type == NL_PACKET_ACK)
        w.status = nl_get_le32(p + NL_OFFSET_STATUS);
    written_.push_back(w);

    // The DATA and CLOSE of a channel come from its newest socket: an older one of the same
    // app:conn was closed by the engine before the new one was connected.
    AppSocket *s = nullptr;
    if (w.type == NL_PACKET_DATA || w.type == NL_PACKET_CLOSE) {
        for (size_t i = sockets_.size(); i-- > 0;) {
            if (sockets_[i].app == w.app && sockets_[i].conn == w.conn) {
                s = &sockets_[i];
                break;
            }
        }
    }
    if (w.type == NL_PACKET_CLOSE && s != nullptr)
        s->close_sent = true;
    if (w.type == NL_PACKET_DATA) {
        if (s == nullptr)
            vqfuzz::fail("DATA %u:%u written back with no application socket", w.app, w.conn);
        uint32_t n = size - NL_OFFSET_PAYLOAD;
        s->data.append(reinterpret_cast<const char *>(p + NL_OFFSET_PAYLOAD), n);
        std::string expected = expected_data(*s);
        if (s->data.size() > expected.size() || expected.compare(0, s->data.size(), s->data) != 0)
            vqfuzz::fail("DATA %u:%u carries %zu bytes the application did not send in that "
                         "order (%zu expected)",
                         w.app, w.conn, s->data.size(), expected.size());
        uint8_t body[12];
        memcpy(body, &w.app, 4);
        memcpy(body + 4, &w.conn, 4);
        memcpy(body + 8, &n, 4);
        completions_.insert(completions_.end(), body, body + sizeof body);
    }
    vq_free(packet);
    return 0;
}

size_t Session::live_sockets() const
{
    size_t n = 0;
    for (const AppSocket &s : sockets_)
        n += s.fd >= 0;
    return n;
}

int Session::make_socket(const nl_channel *channel)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    AppSocket s;
    s.app = channel->app_id;
    s.conn = channel->conn_id;
    s.handshake = channel->plugin_state == PLUGIN_STATE_NEW;
    s.fd = sv[0];
    sockets_.push_back(std::move(s));
    fd_high = std::max(fd_high, std::max(sv[0], sv[1]));
    return sv[1];
}

int Session::connect(uint32_t id, net_connect_result_cb cb, void *context)
{
    const nl_channel *channel = static_cast<const nl_channel *>(context);
    if (channel->app_id != id)
        vqfuzz::fail("connect for application %u of a channel of %u", id, channel->app_id);
    moved_ = true;
    ConnectKind kind = live_sockets() + parked_.size() >= MAX_SOCKETS ? CONNECT_REFUSED : decide(id);
    switch (kind) {
    case CONNECT_REFUSED:
        return ECONNREFUSED;
    case CONNECT_FAILS:
        cb(ECONNREFUSED, -1, context);
        return 0;
    case CONNECT_PARKED:
        parked_.push_back({cb, context});
        return 0;
    case CONNECT_NOW:
        break;
    }
    int fd = make_socket(channel);
    if (fd < 0)
        return errno;
    cb(0, fd, context);
    return 0;
}

void Session::complete_parked()
{
    std::vector<Parked> parked;
    parked.swap(parked_);
    for (const Parked &p : parked) {
        moved_ = true;
        int fd = make_socket(static_cast<const nl_channel *>(p.context));
        if (fd < 0)
            p.cb(errno, -1, p.context);
        else
            p.cb(0, fd, p.context);
    }
}

void Session::pump()
{
    for (size_t i = 0; i < sockets_.size(); i++) {
        std::string chunk;
        for (;;) {
            AppSocket &s = sockets_[i];
            if (s.fd < 0)
                break;
            char buf[4096];
            ssize_t n = recv(s.fd, buf, sizeof buf, 0);
            if (n > 0) {
                chunk.append(buf, (size_t)n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                break;
            // The engine closed its end (or reset it).
            s.eof = true;
            moved_ = true;
            close(s);
            break;
        }
        if (!chunk.empty()) {
            moved_ = true;
            sockets_[i].received += chunk;
            if (on_receive && sockets_[i].fd >= 0)
                on_receive(sockets_[i], chunk);
        }
    }
}

bool Session::step()
{
    moved_ = false;
    if (ev_ == nullptr || !ctx_.running)
        return false;
    complete_parked();
    timeval zero{0, 0};
    if (evt_dispatch_timeout(ev_, &zero) != 0) {
        ctx_.running = 0;
        return false;
    }
    // Parsed after every round, and once more after the round that cleared running, as the
    // I/O thread does.
    if (!receive_buf_.empty()) {
        // An exact-size block, so that a read past the end shows under AddressSanitizer.
        std::vector<uint8_t> block(receive_buf_.begin(), receive_buf_.end());
        int64_t r = use_rdp_data
                        ? io_process_rdp_data(&ctx_, ctx_.transit & NL_OPTION_TRANSIT,
                                              block.data(), block.size())
                        : io_parse(&ctx_, ctx_.transit & NL_OPTION_TRANSIT, block.data(),
                                   block.size(), UINT64_MAX);
        if (r < 0) {
            ctx_.running = 0;
        } else if (r > 0) {
            if ((uint64_t)r > block.size())
                vqfuzz::fail("parse consumed %lld of %zu bytes", (long long)r, block.size());
            receive_buf_.erase(0, (size_t)r);
            moved_ = true;
        }
    }
    pump();
    return ctx_.running != 0;
}

void Session::settle()
{
    int quiet = 0;
    for (int i = 0; i < 200 && quiet < 2; i++) {
        if (!step())
            return;
        quiet = moved_ ? 0 : quiet + 1;
    }
}

void Session::disconnect()
{
    receive_buf_.clear();
    io_clear_connections(&ctx_);
}

void Session::complete_writes()
{
    std::vector<uint8_t> bodies;
    bodies.swap(completions_);
    for (size_t at = 0; at + 12 <= bodies.size(); at += 12)
        io_control_write_complete(&ctx_, bodies.data() + at);
}

bool Session::send(AppSocket &s, const std::string &bytes)
{
    if (s.fd < 0 || s.write_shut || bytes.empty())
        return false;
    ssize_t n = ::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0)
        return false;
    s.sent.append(bytes, 0, (size_t)n);
    moved_ = true;
    return (size_t)n == bytes.size();
}

void Session::shut_write(AppSocket &s)
{
    if (s.fd >= 0 && !s.write_shut) {
        shutdown(s.fd, SHUT_WR);
        s.write_shut = true;
        moved_ = true;
    }
}

void Session::close(AppSocket &s)
{
    if (s.fd >= 0) {
        ::close(s.fd);
        s.fd = -1;
        moved_ = true;
    }
}

size_t handshake_length(const std::string &sent, uint32_t app)
{
    if (sent.size() < PLUGIN_HELLO_SIZE)
        return std::string::npos;
    if (nl_get_le32(reinterpret_cast<const uint8_t *>(sent.data()) + PLUGIN_HELLO_OFFSET_STATUS) != 0)
        return std::string::npos; // the engine drops this socket and connects afresh
    if (sent.size() < PLUGIN_HELLO_SIZE + PLUGIN_OPTION_HEADER_SIZE)
        return std::string::npos;
    uint32_t length = nl_get_le32(reinterpret_cast<const uint8_t *>(sent.data()) +
                                  PLUGIN_HELLO_SIZE + PLUGIN_OPTION_OFFSET_LENGTH);
    uint64_t unit = app == APP_ID_USB ? (uint64_t)length
                                      : (uint64_t)PLUGIN_OPTION_HEADER_SIZE + length;
    if (unit == 0 || sent.size() - PLUGIN_HELLO_SIZE < unit)
        return std::string::npos;
    return PLUGIN_HELLO_SIZE + (size_t)unit;
}

std::string data_after_handshake(const AppSocket &s)
{
    if (!s.handshake)
        return s.sent;
    size_t n = handshake_length(s.sent, s.app);
    return n == std::string::npos ? std::string() : s.sent.substr(n);
}

} // namespace rdpfuzz
