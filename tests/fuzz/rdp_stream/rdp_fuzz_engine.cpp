#include "rdp_fuzz_engine.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "alloc.h"
#if defined(__SANITIZE_ADDRESS__)
#define VQ_FUZZ_SYMBOLIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQ_FUZZ_SYMBOLIZER 1
#endif
#endif
#if defined(VQ_FUZZ_SYMBOLIZER)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#include "live_blocks.h"
#include "vqrdpbr-internal.h" // io_parse, as the I/O thread calls it

extern "C" {

int __real_connect_application(logger *lg, uint32_t id, evt *ev, net_connect_result_cb cb,
                               void *context);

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
unsigned long sessions = 0;
// The descriptors open at the start, below FD_LIMIT, and the lowest number free then.
constexpr int FD_LIMIT = 1024;
std::vector<bool> at_start(FD_LIMIT);
int first_free = 0;

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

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

int writer(void *packet, uint32_t size, void *user_data)
{
    if (packet != user_data)
        vqfuzz::fail("writer's user data is not the packet");
    return Session::current->write_packet(packet, size);
}

// Channels at most at a time: a bound on descriptors, and on time spent per input.
constexpr int MAX_SOCKETS = 32;

#if defined(VQ_FUZZ_SYMBOLIZER)
void poison(const void *p, size_t n) { __asan_poison_memory_region(p, n); }
void unpoison(const void *p, size_t n) { __asan_unpoison_memory_region(p, n); }
#else
void poison(const void *, size_t) {}
void unpoison(const void *, size_t) {}
#endif

} // namespace

Session *Session::current = nullptr;
ParseBuffer Session::receive_buf_;
std::vector<AppSocket> Session::sockets_;
std::vector<Session::Parked> Session::parked_, Session::parked_now_;
std::vector<Written> Session::written_;
std::vector<uint8_t> Session::completions_, Session::completions_now_;
std::vector<pollfd> Session::polled_;
std::vector<size_t> Session::polled_index_;
std::string Session::chunk_;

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
    for (int fd = 0; fd < FD_LIMIT; fd++)
        at_start[(size_t)fd] = fd_open(fd);
    while (first_free < FD_LIMIT - 1 && at_start[(size_t)first_free])
        first_free++;
}

// ---- the receive buffer ----

ParseBuffer::~ParseBuffer()
{
    unpoison(block_, capacity_);
    free(block_);
}

void ParseBuffer::poison_all() { poison(block_, capacity_); }

void ParseBuffer::append(const void *bytes, size_t size)
{
    if (size == 0)
        return;
    unpoison(block_, capacity_);
    if (capacity_ - size_ < size) {
        size_t capacity = std::max({capacity_ * 2, size_ + size, (size_t)4096});
        uint8_t *block = static_cast<uint8_t *>(malloc(capacity));
        if (block == nullptr)
            vqfuzz::fail("out of memory for the receive buffer");
        if (size_ != 0)
            memcpy(block, block_, size_);
        free(block_);
        block_ = block;
        capacity_ = capacity;
    }
    memcpy(block_ + size_, bytes, size);
    size_ += size;
    poison_all();
}

const uint8_t *ParseBuffer::open()
{
    unpoison(block_, size_);
    return block_;
}

void ParseBuffer::close() { poison_all(); }

void ParseBuffer::consume(size_t size)
{
    unpoison(block_, capacity_);
    memmove(block_, block_ + size, size_ - size);
    size_ -= size;
    poison_all();
}

void ParseBuffer::clear() { size_ = 0; }

// ---- the session ----

Session::Session(uint8_t fail_nth, bool refuse_packets) : refuse_packets_(refuse_packets)
{
    if (current != nullptr)
        vqfuzz::fail("two sessions at once");
    current = this;
    receive_buf_.clear();
    parked_.clear();
    written_.clear();
    completions_.clear();
    live_at_start_ = (unsigned long)vqtest::live_blocks();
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
    parked_now_.swap(parked_);
    parked_.clear();
    for (const Parked &p : parked_now_)
        p.cb(ECONNREFUSED, -1, p.context);
    parked_now_.clear();
    if (ev_ != nullptr) {
        // Channels are freed at the start of the next pass, and what that pass defers or
        // queues (a deferred call that could not be registered becomes a close request)
        // in the pass after.
        timeval zero{0, 0};
        evt_dispatch_timeout(ev_, &zero);
        for (int i = 0; i < 8 && loop_pending(); i++)
            evt_dispatch_timeout(ev_, &zero);
    }
    if (!TAILQ_EMPTY(&connections))
        vqfuzz::fail("connection records left after the session");
    for (AppSocket &s : sockets())
        close(s);
    evt_destroy(ev_);
    io_nl_write = NULL;
    vq_alloc_fail_nth(0);
    current = nullptr;
    check_fds();
    if ((unsigned long)vqtest::live_blocks() != live_at_start_)
        vqfuzz::fail("%ld blocks not freed after the session",
                     vqtest::live_blocks() - (long)live_at_start_);
}

// A descriptor takes the lowest number free, so one the session left (from its sockets or
// from anywhere else) lies between the lowest number free at the start and one past the
// highest number the session was handed: those numbers, less the baseline's, must be free
// again. The full check (every open descriptor against the baseline) runs every 1024th
// session and whenever this one differs. libFuzzer's own threads (its memory watch) open
// and close files now and then: a descriptor there only for a moment is theirs, so a
// difference is looked at again for a while before the full check decides.
void Session::check_fds()
{
    int last = std::min(std::max(fd_high_, first_free) + 1, (int)FD_LIMIT - 1);
    auto differs = [last] {
        for (int fd = first_free; fd <= last; fd++)
            if (!at_start[(size_t)fd] && fd_open(fd))
                return true;
        return false;
    };
    bool bad = differs();
    for (int i = 0; i < 50 && bad; i++) {
        usleep(1000);
        bad = differs();
    }
    if (bad || ++sessions % 1024 == 0)
        fds.check("after the session");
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
        for (size_t i = nsockets_; i-- > 0;) {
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
        size_t before = s->data.size();
        s->data.append(reinterpret_cast<const char *>(p + NL_OFFSET_PAYLOAD), n);
        // Only the new bytes are compared: those before were checked with their packet.
        std::string_view expected = data_after_handshake(*s);
        if (s->data.size() > expected.size() ||
            expected.compare(before, n, std::string_view(s->data).substr(before)) != 0)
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

int Session::make_socket(const nl_channel *channel)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    if (nsockets_ == sockets_.size())
        sockets_.emplace_back();
    AppSocket &s = sockets_[nsockets_++];
    s.app = channel->app_id;
    s.conn = channel->conn_id;
    s.handshake = channel->plugin_state == PLUGIN_STATE_NEW;
    s.fd = sv[0];
    fd_high_ = std::max(fd_high_, std::max(sv[0], sv[1]));
    s.write_shut = s.eof = s.close_sent = s.dropped = false;
    s.received.clear();
    s.sent.clear();
    s.data.clear();
    live_sockets_++;
    return sv[1];
}

int Session::connect(uint32_t id, net_connect_result_cb cb, void *context)
{
    const nl_channel *channel = static_cast<const nl_channel *>(context);
    if (channel->app_id != id)
        vqfuzz::fail("connect for application %u of a channel of %u", id, channel->app_id);
    moved_ = true;
    ConnectKind kind = live_sockets_ + (int)parked_.size() >= MAX_SOCKETS ? CONNECT_REFUSED
                                                                          : decide(id);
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
    if (parked_.empty())
        return;
    // Taken first: a callback may park another connect, for the next step.
    parked_now_.swap(parked_);
    parked_.clear();
    for (const Parked &p : parked_now_) {
        moved_ = true;
        int fd = make_socket(static_cast<const nl_channel *>(p.context));
        if (fd < 0)
            p.cb(errno, -1, p.context);
        else
            p.cb(0, fd, p.context);
    }
    parked_now_.clear();
}

// The applications read: one poll over the harness's ends, then each end with something to
// read (or its end) is drained. The engine does not run meanwhile, so a short read took all
// there was: only an end whose peer has shut down (or failed) is read on to its end.
void Session::pump()
{
    if (live_sockets_ == 0)
        return;
    polled_.clear();
    polled_index_.clear();
    for (size_t i = 0; i < nsockets_; i++) {
        if (sockets_[i].fd >= 0) {
            polled_.push_back({sockets_[i].fd, POLLIN | POLLRDHUP, 0});
            polled_index_.push_back(i);
        }
    }
    int ready = vqfuzz::poll_now(polled_.data(), polled_.size());
    if (ready < 0 && errno != EINTR)
        vqfuzz::fail("poll: %s", strerror(errno));
    for (size_t k = 0; ready > 0 && k < polled_.size(); k++) {
        if (polled_[k].revents == 0)
            continue;
        size_t i = polled_index_[k];
        const bool ending = (polled_[k].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        chunk_.clear();
        for (;;) {
            AppSocket &s = sockets_[i];
            if (s.fd < 0)
                break;
            char buf[4096];
            ssize_t n = recv(s.fd, buf, sizeof buf, 0);
            if (n > 0) {
                chunk_.append(buf, (size_t)n);
                if ((size_t)n < sizeof buf && !ending)
                    break;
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
        if (!chunk_.empty()) {
            moved_ = true;
            sockets_[i].received += chunk_;
            if (on_receive && sockets_[i].fd >= 0)
                on_receive(sockets_[i], chunk_);
        }
    }
}

// The loop has work queued for its next pass: close requests or deferred calls.
bool Session::loop_pending() const { return evt_pending(ev_) != 0; }

// The last pass found a descriptor ready (the engine read or wrote something, even if
// nothing showed yet, as a handshake record read in parts). The loop watches only the
// engine's ends of the application sockets, all of them numbered up to fd_high_.
bool Session::loop_was_ready() const
{
    for (int fd = 0; fd <= fd_high_; fd++)
        if (evt_state(ev_, fd) != 0)
            return true;
    return false;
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
        size_t size = receive_buf_.size();
        const uint8_t *block = receive_buf_.open();
        int64_t r = use_rdp_data
                        ? io_process_rdp_data(&ctx_, ctx_.transit & NL_OPTION_TRANSIT, block,
                                              size)
                        : io_parse(&ctx_, ctx_.transit & NL_OPTION_TRANSIT, block, size,
                                   UINT64_MAX);
        receive_buf_.close();
        if (r < 0) {
            ctx_.running = 0;
        } else if (r > 0) {
            if ((uint64_t)r > size)
                vqfuzz::fail("parse consumed %lld of %zu bytes", (long long)r, size);
            receive_buf_.consume((size_t)r);
            moved_ = true;
        }
    }
    pump();
    return ctx_.running != 0;
}

// Until a step in which nothing moved, nothing was ready and the loop has nothing queued:
// the next step could do nothing either.
void Session::settle()
{
    for (int i = 0; i < 200; i++) {
        if (!step())
            return;
        if (!moved_ && parked_.empty() && !loop_pending() && !loop_was_ready())
            return;
    }
}

void Session::disconnect()
{
    receive_buf_.clear();
    io_clear_connections(&ctx_);
}

void Session::complete_writes()
{
    completions_now_.swap(completions_);
    completions_.clear();
    for (size_t at = 0; at + 12 <= completions_now_.size(); at += 12)
        io_control_write_complete(&ctx_, completions_now_.data() + at);
    completions_now_.clear();
}

bool Session::send(AppSocket &s, std::string_view bytes)
{
    if (s.fd < 0 || s.write_shut || bytes.empty())
        return false;
    ssize_t n = ::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0)
        return false;
    s.sent.append(bytes.data(), (size_t)n);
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
        live_sockets_--;
        moved_ = true;
    }
}

size_t handshake_length(std::string_view sent, uint32_t app)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(sent.data());
    if (sent.size() < PLUGIN_HELLO_SIZE)
        return std::string::npos;
    if (nl_get_le32(p + PLUGIN_HELLO_OFFSET_STATUS) != 0)
        return std::string::npos; // the engine drops this socket and connects afresh
    if (sent.size() < PLUGIN_HELLO_SIZE + PLUGIN_OPTION_HEADER_SIZE)
        return std::string::npos;
    uint32_t length = nl_get_le32(p + PLUGIN_HELLO_SIZE + PLUGIN_OPTION_OFFSET_LENGTH);
    uint64_t unit = app == APP_ID_USB ? (uint64_t)length
                                      : (uint64_t)PLUGIN_OPTION_HEADER_SIZE + length;
    if (unit == 0 || sent.size() - PLUGIN_HELLO_SIZE < unit)
        return std::string::npos;
    return PLUGIN_HELLO_SIZE + (size_t)unit;
}

std::string_view data_after_handshake(const AppSocket &s)
{
    std::string_view sent = s.sent;
    if (!s.handshake)
        return sent;
    size_t n = handshake_length(sent, s.app);
    return n == std::string::npos ? std::string_view() : sent.substr(n);
}

} // namespace rdpfuzz
