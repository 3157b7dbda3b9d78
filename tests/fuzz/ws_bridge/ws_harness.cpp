#include "ws_harness.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "alloc.h"
#include "apps.h"
#include "evt.h"
#include "nlwire.h"
#include "nlwks-internal.h"

namespace wsfuzz {

World world;

namespace {

bool show_log = false;

} // namespace

void World::clear()
{
    for (AppEnd &e : ends)
        if (e.fd >= 0)
            ::close(e.fd);
    ends.clear();
    made.clear();
    refuse_all = false;
    connects = 0;
    connected = false;
    quiet = false;
    wrote_to = -1;
    fail_at = 0;
}

AppEnd *World::current(uint32_t app, uint32_t conn)
{
    for (size_t i = ends.size(); i-- > 0;)
        if (ends[i].app == app && ends[i].conn == conn)
            return &ends[i];
    return nullptr;
}

void World::fail_nth(unsigned long n)
{
    fail_at = n != 0 ? vq_alloc_count() + n : 0;
    vq_alloc_fail_nth(n);
}

bool World::failed() const { return fail_at != 0 && vq_alloc_count() >= fail_at; }

// One poll for the ends from `first` on in `polls`, in the order of `ends`: reads what the
// bridge wrote to those that show something, notes the ends it closed. Whether any showed
// something.
bool World::read_polled(size_t first)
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

void World::poll_ends()
{
    for (const AppEnd &e : ends)
        if (e.fd >= 0 && !e.eof)
            polls.push_back(pollfd{e.fd, POLLIN, 0});
}

void World::read_apps()
{
    connected = false;
    polls.clear();
    poll_ends();
    if (polls.empty() || vqfuzz::poll_now(polls.data(), polls.size()) <= 0)
        return;
    read_polled(0);
}

// The loop watches only the bridge's ends of the application sockets, so one poll of those
// ends, with the directions the loop watches them for, sees every readiness its wait would
// (and more: a hang-up of an end watched for writing), and the same call polls the
// application ends, which then start at the returned index of `polls`. Busy also when the
// poll fails.
size_t World::poll_loop(bool *busy)
{
    polls.clear();
    for (const AppEnd &e : ends) {
        unsigned watched = evt_watched(nullptr, e.peer);
        short events = 0;
        if (watched & EVT_EVENT_READ)
            events |= POLLIN | POLLRDNORM | POLLRDBAND;
        if (watched & EVT_EVENT_WRITE)
            events |= POLLOUT | POLLWRNORM | POLLWRBAND;
        if (events != 0)
            polls.push_back(pollfd{e.peer, events, 0});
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

// A pass runs when it can do anything: work queued (close requests, deferred calls) or an
// end it watches ready. One that would call nothing is not run, and the harness's choice
// rests on those two public answers of the loop alone, so the allocation an input fails is
// the nth of the passes that run, whatever an idle pass would have allocated. After a pass
// the applications are read if it can have written to or closed one of their sockets: one
// that started with work queued, one whose wait found an end ready, or one after a socket
// was made (the connect's callback closes it at once when it cannot use it).
void World::pass()
{
    bool queued = evt_pending(nullptr) != 0;
    if (!queued) {
        // An application wrote to a socket whose end the loop reads: busy without asking
        // (a descriptor number reused meanwhile only costs a pass run for nothing).
        bool surely_busy = wrote_to >= 0 && (evt_watched(nullptr, wrote_to) & EVT_EVENT_READ);
        wrote_to = -1;
        if (!surely_busy) {
            if (quiet)
                return;
            bool busy = false;
            size_t ends_from = poll_loop(&busy);
            if (!busy) {
                // Reading an end may make the bridge's end writable again: not quiet then.
                connected = false;
                quiet = !read_polled(ends_from);
                return;
            }
        }
    }
    wrote_to = -1;
    struct timeval tv = {0, 0};
    evt_dispatch_timeout(nullptr, &tv);
    quiet = false;
    bool ready = false;
    for (const AppEnd &e : ends)
        if (evt_state(nullptr, e.peer) != 0) {
            ready = true;
            break;
        }
    if (queued || ready || connected)
        read_apps();
}

void World::app_write(AppEnd &e, const uint8_t *data, size_t size)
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

void World::app_close(AppEnd &e)
{
    if (e.fd >= 0)
        ::close(e.fd);
    e.fd = -1;
    touched();
}

void World::close_all()
{
    for (AppEnd &e : ends)
        app_close(e);
}

size_t World::open_count()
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

// A full scan of the descriptors costs more than a whole input, so this cheap check runs
// after every input and the full one (vqfuzz::SampledFdCheck) on a sample.
void World::check_closed(const char *when)
{
    if (open_count() == 0)
        return;
    for (const pollfd &p : polls)
        if ((p.revents & POLLNVAL) == 0)
            vqfuzz::fail("descriptor %d of an application socket left open %s", p.fd, when);
}

void init_harness(logger *lg, bool (*app_exists)(uint32_t))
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
}

void render_log(logger *lg, bool on)
{
    log_set_level(lg, on || show_log ? LOG_LEVEL_DEBUG : LOG_LEVEL_NONE);
}

void settle()
{
    world.touched();
    for (int i = 0; i < 3 && (i == 0 || world.open_count() != 0); i++)
        pass();
}

uint32_t Packet::field(size_t offset) const
{
    return offset + 4 <= body.size()
               ? nl_get_le32(reinterpret_cast<const uint8_t *>(body.data()) + offset)
               : 0;
}

void Client::reset()
{
    check.reset();
    kept.clear();
    cut.clear();
}

void Client::stream(const uint8_t *data, size_t size)
{
    check.stream(data, size);
    if (keep)
        kept.append(reinterpret_cast<const char *>(data), size);
}

const std::vector<Packet> &Client::packets()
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

void Client::take(nlwksbr *bridge, unsigned messages, bool batch)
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
