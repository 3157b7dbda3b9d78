// The daemon's bridge as a byte-stream engine on the default event loop, with cheap real
// applications: the program links with --wrap=connect_application, and a connect to an
// application the input made exist hands the bridge one end of a socketpair at once, as a
// UNIX connect completes, while the harness holds the other end. Shared by the bridge
// harnesses; included by exactly one source of each program (it defines the wrapper).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "alloc.h"
#include "apps.h"
#include "evt.h"
#include "fuzz_check.h"
#include "iobuf-append.h"
#include "nlwire.h"
#include "nlwks-internal.h"
#include "nlwks.h"

namespace wsfuzz {

// The harness's end of one application socket.
struct AppEnd {
    uint32_t app, conn;
    int fd;
    int peer;             // the bridge's end (its number may be reused once closed)
    bool exchange;        // connected for the options exchange (the bridge writes a hello)
    std::string written;  // what the application wrote
    size_t delivered = 0; // of which this much came back to the client as DATA
    std::string received; // what the bridge wrote to the application
    bool eof = false;     // the bridge closed its end
};

struct World {
    // Whether an application id has a socket: decided per input.
    bool (*exists)(uint32_t app) = nullptr;
    bool refuse_all = false; // every connect refused (the end of an input)
    std::vector<AppEnd> ends;
    std::vector<int> made; // every descriptor of the application sockets
    unsigned connects = 0;

    // The default event loop, whose queues and registrations tell whether a pass would do
    // anything (taken once, from inside a dispatch).
    evt *loop = nullptr;
    // Nothing changed since a pass found the loop idle: the next one is idle too.
    bool quiet = false;
    // The bridge's end of the socket an application last wrote to since the last pass.
    int wrote_to = -1;
    // A socket was made since the ends were last read.
    bool connected = false;
    // The allocation the input makes fail, as an absolute count (0: none); a pass skipped
    // as idle moves it, so the same allocation of the code under test fails.
    unsigned long fail_at = 0;
    std::vector<pollfd> polls; // reused by every poll of an input
    char buf[4096];

    void clear()
    {
        for (AppEnd &e : ends)
            if (e.fd >= 0)
                ::close(e.fd);
        ends.clear();
        made.clear();
        refuse_all = false;
        connects = 0;
        quiet = false;
        wrote_to = -1;
        connected = false;
        fail_at = 0;
    }

    // Something outside a pass may have changed the loop or a socket.
    void touched() { quiet = false; }

    // The channel's latest application socket, or null.
    AppEnd *current(uint32_t app, uint32_t conn)
    {
        for (size_t i = ends.size(); i-- > 0;)
            if (ends[i].app == app && ends[i].conn == conn)
                return &ends[i];
        return nullptr;
    }

    // The nth allocation from now fails (0: none).
    void fail_nth(unsigned long n)
    {
        fail_at = n != 0 ? vq_alloc_count() + n : 0;
        vq_alloc_fail_nth(n);
    }
    // Whether the armed allocation has been attempted (and so failed).
    bool failed() const { return fail_at != 0 && vq_alloc_count() >= fail_at; }

    // Reads what the bridge wrote to the ends whose poll entries (from `first` on, in the
    // order of `ends`) show something; notes the ends it closed. Whether anything was read.
    bool read_polled(size_t first)
    {
        bool any = false;
        size_t k = first;
        for (AppEnd &e : ends) {
            if (e.fd < 0 || e.eof)
                continue;
            if (polls[k++].revents == 0)
                continue;
            any = true;
            for (;;) {
                ssize_t n = recv(e.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    e.received.append(buf, (size_t)n);
                    continue;
                }
                if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    e.eof = true;
                break;
            }
        }
        return any;
    }

    void poll_ends()
    {
        for (const AppEnd &e : ends)
            if (e.fd >= 0 && !e.eof)
                polls.push_back(pollfd{e.fd, POLLIN, 0});
    }

    // Reads what the bridge wrote to every application: one poll, a read only where it shows
    // something.
    void read_apps()
    {
        connected = false;
        polls.clear();
        poll_ends();
        if (polls.empty() || vqfuzz::poll_now(polls.data(), polls.size()) <= 0)
            return;
        read_polled(0);
    }

    // Whether a pass would do anything: a close request or a deferred call queued, or a
    // watched descriptor ready. poll reports every readiness select would (and more: a hang-up
    // of a descriptor watched for writing, a descriptor closed under the loop), so a pass
    // found idle here would have run no callback. The application ends are polled by the same
    // call; `polls` then holds them from the returned index on (busy before any poll: no
    // index).
    size_t poll_loop(bool *busy)
    {
        *busy = true;
        if (loop->close_reqs != nullptr || !TAILQ_EMPTY(&loop->deferred))
            return (size_t)-1;
        polls.clear();
        evt_handler *h;
        TAILQ_FOREACH(h, &loop->handlers, entry)
        {
            short events = 0;
            if (h->events & EVT_EVENT_READ)
                events |= POLLIN | POLLRDNORM | POLLRDBAND;
            if (h->events & EVT_EVENT_WRITE)
                events |= POLLOUT | POLLWRNORM | POLLWRBAND;
            polls.push_back(pollfd{h->fd, events, 0});
        }
        size_t watched = polls.size();
        poll_ends();
        int n = polls.empty() ? 0 : vqfuzz::poll_now(polls.data(), polls.size());
        *busy = n < 0;
        for (size_t i = 0; i < watched && n > 0; i++)
            if (polls[i].revents != 0)
                *busy = true;
        return watched;
    }

    // Whether the loop watches a descriptor for reading.
    bool watched_for_reading(int fd) const
    {
        evt_handler *h;
        TAILQ_FOREACH(h, &loop->handlers, entry)
        {
            if (h->fd == fd)
                return (h->events & EVT_EVENT_READ) != 0;
        }
        return false;
    }

    // Whether the next pass may write to an application socket or close one. The loop
    // writes from the callback of a descriptor watched for writing when its pass began; it
    // closes from a close request or a deferred call. A pass that starts with neither runs
    // only read callbacks, whose writes wait for a later pass: the ends have nothing new,
    // unless a socket was made since they were read (the connect's callback closes it at
    // once when it cannot use it).
    bool may_write_or_close() const
    {
        if (loop->close_reqs != nullptr || !TAILQ_EMPTY(&loop->deferred))
            return true;
        evt_handler *h;
        TAILQ_FOREACH(h, &loop->handlers, entry)
        {
            if (h->events & EVT_EVENT_WRITE)
                return true;
        }
        return false;
    }

    // One pass of the default loop without waiting, then the applications read, as far as
    // the pass can have given them anything. A pass that would do nothing is skipped: it
    // would only have taken one allocation (the loop's copy of its empty deferred list), so
    // the armed failure moves one earlier, and it runs after all when that allocation is
    // the one to fail.
    void pass()
    {
        bool fails_next = fail_at != 0 && vq_alloc_count() + 1 == fail_at;
        // An application wrote to a socket whose end the loop reads: busy without asking
        // (a descriptor number reused meanwhile only costs a pass run for nothing).
        bool surely_busy = wrote_to >= 0 && watched_for_reading(wrote_to);
        wrote_to = -1;
        if (!fails_next && !surely_busy) {
            bool busy = false;
            size_t ends_from = 0;
            if (!quiet)
                ends_from = poll_loop(&busy);
            if (!busy) {
                if (fail_at != 0 && vq_alloc_count() < fail_at) {
                    fail_at--;
                    vq_alloc_fail_nth(fail_at - vq_alloc_count());
                }
                // Reading an end may make the bridge's end writable again: not quiet then.
                if (!quiet) {
                    connected = false;
                    quiet = !read_polled(ends_from);
                }
                return;
            }
        }
        bool may_write = may_write_or_close();
        struct timeval tv = {0, 0};
        evt_dispatch_timeout(nullptr, &tv);
        quiet = false;
        if (may_write || connected)
            read_apps();
    }

    // The application writes; what the socket does not take is dropped (nothing is
    // counted that was not written).
    void app_write(AppEnd &e, const uint8_t *data, size_t size)
    {
        if (e.fd < 0)
            return;
        touched();
        ssize_t n = send(e.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            e.written.append(reinterpret_cast<const char *>(data), (size_t)n);
            wrote_to = e.peer;
        }
    }

    void app_close(AppEnd &e)
    {
        if (e.fd >= 0)
            ::close(e.fd);
        e.fd = -1;
        touched();
    }

    void close_all()
    {
        for (AppEnd &e : ends)
            app_close(e);
    }

    // How many descriptors of the application sockets are still open: one poll, which marks
    // the closed ones invalid.
    size_t open_count()
    {
        polls.clear();
        for (int fd : made)
            polls.push_back(pollfd{fd, 0, 0});
        if (polls.empty())
            return 0;
        if (vqfuzz::poll_now(polls.data(), polls.size()) < 0)
            vqfuzz::fail("poll of the application sockets: %d", errno);
        size_t open = 0;
        for (const pollfd &p : polls)
            open += (p.revents & POLLNVAL) == 0;
        return open;
    }

    // Both ends of every application socket are closed. A full scan of the descriptors
    // costs more than a whole input, so this cheap check runs after every input and the
    // full one (FdsCheck) on a sample.
    void check_closed(const char *when)
    {
        if (open_count() == 0)
            return;
        for (const pollfd &p : polls)
            if ((p.revents & POLLNVAL) == 0)
                vqfuzz::fail("descriptor %d of an application socket left open %s", p.fd, when);
    }
};

// FdCheck on the first inputs and then on every 64th: the baseline is taken at the start of
// such an input, as libFuzzer may open descriptors of its own between inputs (its
// symbolizer's pipes).
class FdsCheck {
  public:
    void start()
    {
        full_ = count_ < 64 || count_ % 64 == 0;
        count_++;
        if (full_)
            fds_.baseline();
    }
    void check(const char *when) const
    {
        if (full_)
            fds_.check(when);
    }

  private:
    vqfuzz::FdCheck fds_;
    unsigned long count_ = 0;
    bool full_ = false;
};

inline World world;

inline bool show_log = false;

// The bridge's logger and the world's hook, once per process. Lines go nowhere;
// WS_FUZZ_LOG=1 shows them, to read a finding (and renders them in every input).
inline void init_harness(logger *lg, bool (*app_exists)(uint32_t))
{
    show_log = getenv("WS_FUZZ_LOG") != nullptr;
    log_init(lg);
    log_set_format(lg, "%v: %m");
    log_set_level(lg, LOG_LEVEL_DEBUG);
    // The line buffer grows to its full size now: grown by the first long line of some
    // input, it would take one more allocation in that input than in any later run of it
    // (before a writer is set: the line goes nowhere).
    __logx(lg, LOG_LEVEL_ERROR, __FILE__, __LINE__, __func__, "%4096s", "");
    if (show_log)
        log_set_writer(lg, [](int, const char *text, void *) { fprintf(stderr, "%s\n", text); },
                       nullptr);
    else
        log_set_writer(lg, [](int, const char *, void *) {}, nullptr);
    world.exists = app_exists;
    world.polls.reserve(64);
    // The default loop's address, from a deferred call on it (descriptor 0 is never
    // watched: a deferred registration puts nothing in the sets).
    evt_add(nullptr, 0, EVT_EVENT_DEFERRED | EVT_EVENT_READ,
            [](evt *ev, int, unsigned, void *) { world.loop = ev; }, nullptr);
    struct timeval tv = {0, 0};
    evt_dispatch_timeout(nullptr, &tv);
    if (world.loop == nullptr)
        vqfuzz::fail("no default event loop");
}

// Whether this input's lines are rendered, as a bit of the input says: rendering costs about
// as much as the rest of an input, and only lines that print outside text (the version of an
// application's reply) are worth it; every argument is evaluated either way.
inline void render_log(logger *lg, bool on)
{
    log_set_level(lg, on || show_log ? LOG_LEVEL_DEBUG : LOG_LEVEL_NONE);
}

inline void pass() { world.pass(); }

// After the bridge's free: records and sockets go at the start of the next pass; a few
// passes at most, so a socket never closed shows in the check that follows.
inline void settle()
{
    world.touched();
    for (int i = 0; i < 3 && (i == 0 || world.open_count() != 0); i++)
        pass();
}

// A packet the bridge wrote to the client, as the harness saw it.
struct Packet {
    uint8_t type;
    std::string_view body; // after the header: fields at 0 (app), 4 (conn), 8 (status)
    uint32_t field(size_t offset) const
    {
        return offset + 4 <= body.size()
                   ? nl_get_le32(reinterpret_cast<const uint8_t *>(body.data()) + offset)
                   : 0;
    }
};

// The bridge's output taken as the transport takes it: messages of at most
// NLWKS_MESSAGE_MAX stream bytes behind the protocol's prefix, checked as one stream.
struct Client {
    vqfuzz::OutputCheck check;
    bool keep = false; // the stream is kept for packets() (else only checked)
    std::string kept;
    std::vector<Packet> cut;
    unsigned protocol = NLWKS_PROTOCOL_PLAIN;

    void reset()
    {
        check.reset();
        kept.clear();
        cut.clear();
    }

    void stream(const uint8_t *data, size_t size)
    {
        check.stream(data, size);
        if (keep)
            kept.append(reinterpret_cast<const char *>(data), size);
    }

    // The whole packets of the stream kept so far (valid until the next stream()).
    const std::vector<Packet> &packets()
    {
        cut.clear();
        size_t at = 0;
        while (kept.size() - at >= NL_HEADER_SIZE) {
            const uint8_t *p = reinterpret_cast<const uint8_t *>(kept.data()) + at;
            uint64_t total = nl_packet_size(p);
            if (kept.size() - at < total)
                break;
            cut.push_back(Packet{nl_packet_type(p), std::string_view(kept).substr(
                                                        at + NL_HEADER_SIZE, total - NL_HEADER_SIZE)});
            at += (size_t)total;
        }
        return cut;
    }

    // Takes up to `messages` messages (0: all); `batch` builds them at growing offsets and
    // consumes them together, as the daemon's writer does.
    void take(nlwksbr *bridge, unsigned messages, bool batch)
    {
        uint8_t message[NLWKS_ZERO8_PREFIX + NLWKS_MESSAGE_MAX];
        size_t taken = 0;
        for (unsigned n = 0; messages == 0 || n < messages; n++) {
            size_t prefix = 99;
            // Not zero where a prefix goes, so the check below sees the one written.
            memset(message, 0x5a, NLWKS_ZERO8_PREFIX);
            int size = batch ? nlwksbr_output_message_at(bridge, protocol, taken, message, &prefix)
                             : nlwksbr_output_message(bridge, protocol, message, &prefix);
            if (size < 0)
                vqfuzz::fail("no message for protocol %u", protocol);
            size_t want = protocol == NLWKS_PROTOCOL_ZERO8 ? NLWKS_ZERO8_PREFIX : 0;
            if (prefix != want)
                vqfuzz::fail("prefix of %zu bytes for protocol %u", prefix, protocol);
            if (size == 0)
                break;
            if ((size_t)size <= prefix || (size_t)size > prefix + NLWKS_MESSAGE_MAX)
                vqfuzz::fail("message of %d bytes behind a prefix of %zu", size, prefix);
            for (size_t i = 0; i < prefix; i++)
                if (message[i] != 0)
                    vqfuzz::fail("prefix byte %zu is %u", i, message[i]);
            stream(message + prefix, (size_t)size - prefix);
            if (batch)
                taken += (size_t)size - prefix;
            else
                nlwksbr_output_done(bridge, (size_t)size - prefix);
        }
        if (batch)
            nlwksbr_output_done(bridge, taken);
    }
};

} // namespace wsfuzz

// Connects as a UNIX connect does: at once, the callback inside, or an error and no callback.
extern "C" int __wrap_connect_application(logger *lg, uint32_t id, evt *ev,
                                          net_connect_result_cb cb, void *context)
{
    (void)lg;
    (void)ev;
    using wsfuzz::world;
    world.connects++;
    if (world.refuse_all || world.exists == nullptr || !world.exists(id))
        return (id & 1) != 0 ? ENOENT : ECONNREFUSED;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        return errno;
    const nlwks_conn *record = static_cast<const nlwks_conn *>(context);
    bool exchange = record->bridge->options != nullptr && id == APP_ID_ENVIRONMENT &&
                    record->stage != NLWKS_STAGE_DATA;
    world.made.push_back(sv[0]);
    world.made.push_back(sv[1]);
    world.ends.push_back(
        wsfuzz::AppEnd{record->app, record->conn, sv[1], sv[0], exchange, {}, 0, {}, false});
    world.touched();
    world.connected = true;
    cb(0, sv[0], context);
    return 0;
}
