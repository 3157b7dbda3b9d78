// The WebSocket side of the daemon: one bridge per established connection, received message
// bytes fed into it, its output written back as binary messages of at most 1592 stream
// bytes, and its release when the connection closes.
#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include "assert-log.h"
#include "fd-helpers.h"
#include "iobuf-append.h"
#include "vqrdpws.h"

static const char VQ_SRC[] = "ws";

// Open connections as the protocol callback counts them.
static int ws_connections = 0;

// A bridge outlives its closed connection this long while others stay open.
#define WS_CLOSE_DELAY_SEC 6

// One writeable notice writes a run of at most this many messages in one send: one send for
// the run instead of one per message (the messages stay at 1592 stream bytes each). The bound
// keeps one busy connection from starving the others.
#define WS_RUN_MESSAGES 256
// A binary frame header of the server (never masked) for a payload of 126..65535 bytes:
// 0x82, 126, the 16-bit length; 2 bytes (0x82, the length) below 126.
#define WS_FRAME_HEADER_MAX 4
#define WS_FRAME_MAX (WS_FRAME_HEADER_MAX + NLWKS_ZERO8_PREFIX + NLWKS_MESSAGE_MAX)
#define WS_RUN_MAX (WS_RUN_MESSAGES * WS_FRAME_MAX)

// Application reads come 8192 bytes per loop pass; one send each would cost a send, and a
// wake-up of the client, per 8 KB. So queued output is held while its applications are still
// delivering and released to the library when a loop pass brings nothing more, when this much
// waits, or after WS_HOLD_PASSES passes: a stream leaves in sends of up to a run, a lone
// message one pass later than at once.
#define WS_BATCH (256 * 1024)
#define WS_HOLD_PASSES 32

// The steps of ws_cb log under its name: the log lines name the library's callback.
#define ws_cb_log(level, ...) vq_log_as(&daemon_logger, level, "ws_cb", __VA_ARGS__)

static int ws_cb(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                 size_t len);
static void ws_output_cb(nlwksbr *bridge, void *output_ctx);
static void ws_input_cb(nlwksbr *bridge, void *output_ctx, int wanted);
static int deferred_close(nlwksbr *bridge);
static void deferred_close_cb(evt *ev, int fd, unsigned events, void *bridge);

namespace {

// The library's zeroed per-connection block: the bridge first, then the hold of its output.
struct ws_session {
    nlwksbr *bridge;
    struct lws *wsi;
    size_t seen;     // bytes waiting in `out` when the last pass ended
    unsigned passes; // passes held so far
    bool held;       // on ws_held: its writeable request waits
    TAILQ_ENTRY(ws_session) entry;
    bool stopped; // on ws_stopped: not read while its applications are behind
    TAILQ_ENTRY(ws_session) stopped_entry;
};

TAILQ_HEAD(ws_session_list, ws_session);
ws_session_list ws_held = TAILQ_HEAD_INITIALIZER(ws_held);
ws_session_list ws_stopped = TAILQ_HEAD_INITIALIZER(ws_stopped);

void set_stopped(ws_session *session, bool stopped)
{
    if (session->stopped == stopped)
        return;
    session->stopped = stopped;
    if (stopped)
        TAILQ_INSERT_TAIL(&ws_stopped, session, stopped_entry);
    else
        TAILQ_REMOVE(&ws_stopped, session, stopped_entry);
}

// A bridge's output grows without bound while its client reads slowly, and the C library keeps
// the freed heap of such backlogs resident (it returns only the top of the heap, and big
// blocks stop being mapped apart once one was freed). With no connection left, nothing is
// live but the daemon's own few records: hand the free pages back, so that an idle daemon is
// as small after a burst as before it.
void release_idle_memory()
{
#ifdef __GLIBC__
    if (ws_connections == 0)
        malloc_trim(0);
#endif
}

void hold(ws_session *session)
{
    if (session->held)
        return;
    session->held = true;
    session->seen = 0;
    session->passes = 0;
    TAILQ_INSERT_TAIL(&ws_held, session, entry);
}

void unhold(ws_session *session)
{
    if (!session->held)
        return;
    session->held = false;
    TAILQ_REMOVE(&ws_held, session, entry);
}

inline unsigned long handle_of(const void *p)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

inline const char *plural(size_t n)
{
    return n < 2 ? "" : "s";
}

int on_established(struct lws *wsi, ws_session *session)
{
    nlwksbr **slot = &session->bridge;
    session->wsi = wsi;
    const struct lws_protocols *row = lws_get_protocol(wsi);
    ws_cb_log(LOG_LEVEL_DEBUG, "new connection %lx protocol '%s'", handle_of(wsi),
              row != NULL && row->name != NULL ? row->name : "");
    nlwksbr *bridge = nlwksbr_alloc(&daemon_logger, NULL, ws_output_cb, wsi);
    *slot = bridge;
    if (bridge == NULL)
        return -1;
    nlwksbr_set_input_cb(bridge, ws_input_cb);
    ++ws_connections;
    return 0;
}

int on_closed(struct lws *wsi, ws_session *session)
{
    // The library frees the block after this report.
    unhold(session);
    set_stopped(session, false);
    nlwksbr **slot = &session->bridge;
    nlwksbr *bridge = *slot;
    *slot = NULL;
    ws_cb_log(LOG_LEVEL_DEBUG, "connection %lx/%lx closed", handle_of(wsi), handle_of(bridge));
    // Only a connection that got its bridge was counted.
    if (bridge == NULL)
        return 0;
    // The library frees the connection after this report: a bridge waiting for its timer
    // must never ask it for a writeable callback again.
    bridge->output_ctx = NULL;
    // Nothing is written any more: the output goes now, as what the applications still send
    // will go, and a socket that rests for the high mark is read again, so that the
    // applications are drained until the release, as ever.
    nlwksbr_output_done(bridge, iobuf_size(bridge->out));
    --ws_connections;
    if (ws_connections != 0 && deferred_close(bridge) >= 0)
        return 0;
    ws_cb_log(LOG_LEVEL_DEBUG, "connection %lx close action", handle_of(bridge));
    nlwksbr_free(bridge);
    release_idle_memory();
    return 0;
}

int on_receive(struct lws *wsi, nlwksbr *bridge, const void *in, size_t len)
{
    ws_cb_log(LOG_LEVEL_DEBUG, "connection %lx received %lu byte%s", handle_of(wsi),
              static_cast<unsigned long>(len), plural(len));
    if (len != 0)
        __logdump(&daemon_logger, LOG_LEVEL_DUMP, VQ_SRC, __LINE__, "ws_cb", in, len, "%s", "");
    if (bridge == NULL) {
        ws_cb_log(LOG_LEVEL_ERROR, "no bridge available");
        return -1;
    }
    if (len != 0 && vq::iobuf_append(bridge->in, in, len) == static_cast<size_t>(-1)) {
        ws_cb_log(LOG_LEVEL_ERROR, "no free memory");
        return -1;
    }
    if (nlwksbr_input_ready(bridge) != 0) {
        ws_cb_log(LOG_LEVEL_ERROR, "unable to process input");
        return -1;
    }
    return 0;
}

// The frame header the library would put in front of a final binary message of `size` bytes
// from the server: FIN and opcode 2, no mask, the shortest length form (our messages stay far
// below 65536 bytes). Returns its size.
size_t put_frame_header(unsigned char *at, size_t size)
{
    at[0] = 0x82;
    if (size < 126) {
        at[1] = static_cast<unsigned char>(size);
        return 2;
    }
    at[1] = 126;
    at[2] = static_cast<unsigned char>(size >> 8);
    at[3] = static_cast<unsigned char>(size);
    return 4;
}

// A run goes straight from the bridge's output to the socket: per message an iovec with its
// frame header (and the 8 zero bytes of "vqnl3-zero8"), then one with its slice of `out`, so
// the stream bytes are not copied on their way. The daemon has one thread: these serve every
// connection.
unsigned char run_heads[WS_RUN_MESSAGES][WS_FRAME_HEADER_MAX + NLWKS_ZERO8_PREFIX];
struct iovec run_iov[2 * WS_RUN_MESSAGES];
// The part of a message the socket did not take, with the library's headroom in front.
unsigned char rest_buffer[LWS_PRE + WS_FRAME_MAX];

int on_writeable(struct lws *wsi, ws_session *session)
{
    nlwksbr *bridge = session->bridge;
    if (bridge == NULL) {
        ws_cb_log(LOG_LEVEL_ERROR, "no bridge available");
        return -1;
    }
    // What an application queues now leaves with this run.
    unhold(session);
    size_t held = iobuf_size(bridge->out);
    if (held == 0)
        return 0;
    const struct lws_protocols *row = lws_get_protocol(wsi);
    unsigned id = row != NULL ? row->id : 0;
    int known = nlwksbr_message_prefix(id);
    if (known < 0) {
        ws_cb_log(LOG_LEVEL_ERROR, "wrong protocol id %u", id);
        return -1;
    }
    size_t prefix = static_cast<size_t>(known);

    // The messages of the run, each framed exactly as one library write per message would
    // frame it. Nothing is consumed before the write.
    const unsigned char *stream = iobuf_rptr(bridge->out);
    int messages = 0;
    size_t run_size = 0;
    for (size_t at = 0; at < held && messages < WS_RUN_MESSAGES; ++messages) {
        size_t n = held - at < NLWKS_MESSAGE_MAX ? held - at : NLWKS_MESSAGE_MAX;
        unsigned char *head = run_heads[messages];
        size_t header = put_frame_header(head, prefix + n);
        memset(head + header, 0, prefix);
        run_iov[2 * messages].iov_base = head;
        run_iov[2 * messages].iov_len = header + prefix;
        run_iov[2 * messages + 1].iov_base = const_cast<unsigned char *>(stream + at);
        run_iov[2 * messages + 1].iov_len = n;
        run_size += header + prefix + n;
        at += n;
    }

    // The library holds nothing unsent of this connection when it reports it writeable, so
    // the run may go to the socket directly.
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = run_iov;
    msg.msg_iovlen = static_cast<size_t>(2 * messages);
    ssize_t sent = sendmsg(lws_get_socket_fd(wsi), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            ws_cb_log(LOG_LEVEL_ERROR, "unable to write in connection %lx: %i", handle_of(wsi),
                      -errno);
            return -1;
        }
        sent = 0;
    }

    // Messages the socket took whole, then the one it took in part: the library gets the
    // rest of that one, sends what the socket takes and keeps the others for before any
    // later write of this connection (its pings, pongs and close frames included) and before
    // the next writeable notice, so frames never interleave.
    size_t left = static_cast<size_t>(sent);
    size_t taken = 0; // stream bytes handed over
    for (int m = 0; m < messages; ++m) {
        const struct iovec *head = &run_iov[2 * m];
        const struct iovec *body = &run_iov[2 * m + 1];
        size_t frame = head->iov_len + body->iov_len;
        if (left == 0)
            break;
        if (left < frame) {
            size_t rest = frame - left;
            unsigned char *at = rest_buffer + LWS_PRE;
            if (left < head->iov_len) {
                memcpy(at, static_cast<unsigned char *>(head->iov_base) + left,
                       head->iov_len - left);
                memcpy(at + head->iov_len - left, body->iov_base, body->iov_len);
            } else {
                memcpy(at, static_cast<unsigned char *>(body->iov_base) + (left - head->iov_len),
                       rest);
            }
            int r = lws_write(wsi, at, rest, LWS_WRITE_RAW);
            if (r < 0 || static_cast<size_t>(r) != rest) {
                ws_cb_log(LOG_LEVEL_ERROR, "unable to write in connection %lx: %i",
                          handle_of(wsi), r);
                return -1;
            }
            left = frame;
        }
        left -= frame;
        taken += body->iov_len;
        // One line per message, as its own write would have logged it.
        ws_cb_log(LOG_LEVEL_DEBUG, "connection %lx wrote %i byte%s", handle_of(wsi),
                  static_cast<int>(body->iov_len), plural(body->iov_len));
    }
    nlwksbr_output_done(bridge, taken);
    // The rest follows after the next writeable notice.
    if (iobuf_size(bridge->out) != 0)
        lws_callback_on_writable(wsi);
    return 0;
}

} // namespace

extern "C" const struct lws_protocols ws_protocols[] = {
    // tx_packet_size: one send may carry a whole run (the library's default cap, its 4096-byte
    // receive size, would cut every run into 4 KB sends).
    {"vqnl3", ws_cb, sizeof(ws_session), 0, NLWKS_PROTOCOL_PLAIN, NULL, WS_RUN_MAX},
    {"vqnl3-zero8", ws_cb, sizeof(ws_session), 0, NLWKS_PROTOCOL_ZERO8, NULL, WS_RUN_MAX},
    {NULL, NULL, 0, 0, 0, NULL, 0},
};

static int ws_cb(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                 size_t len)
{
    ws_session *session = static_cast<ws_session *>(user);
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
        return on_established(wsi, session);
    case LWS_CALLBACK_CLOSED:
        return on_closed(wsi, session);
    case LWS_CALLBACK_RECEIVE:
        return on_receive(wsi, session->bridge, in, len);
    case LWS_CALLBACK_SERVER_WRITEABLE:
        return on_writeable(wsi, session);
    default:
        return 0;
    }
}

static void ws_output_cb(nlwksbr *bridge, void *output_ctx)
{
    // No context: the connection has closed and its bridge only waits to be freed. What its
    // applications still send can never be written: kept, it would pile up until the release
    // (gigabytes from an application that streams).
    if (output_ctx == NULL) {
        iobuf_trunc(bridge->out, 0);
        return;
    }
    struct lws *wsi = static_cast<struct lws *>(output_ctx);
    ws_session *session = static_cast<ws_session *>(lws_wsi_user(wsi));
    if (iobuf_size(bridge->out) < WS_BATCH) {
        hold(session);
        return;
    }
    unhold(session);
    (void)lws_callback_on_writable(wsi);
}

// The bridge's applications are behind (or have caught up): the library stops (resumes)
// reading this connection's socket; what it has read already waits in its own buffer. The
// client then meets a full TCP window, as the applications met a full socket.
static void ws_input_cb(nlwksbr *, void *output_ctx, int wanted)
{
    // No context: the connection has closed.
    if (output_ctx == NULL)
        return;
    struct lws *wsi = static_cast<struct lws *>(output_ctx);
    set_stopped(static_cast<ws_session *>(lws_wsi_user(wsi)), !wanted);
    (void)lws_rx_flow_control(wsi, wanted ? 1 : 0);
}

extern "C" int ws_release_held(void)
{
    // The sockets of closed channels drain without telling their bridge: it measures them
    // after each pass while it does not read.
    ws_session *stopped, *after;
    for (stopped = TAILQ_FIRST(&ws_stopped); stopped != NULL; stopped = after) {
        after = TAILQ_NEXT(stopped, stopped_entry); // a resume takes it off the list
        nlwksbr_input_check(stopped->bridge);
    }

    ws_session *session, *next;
    for (session = TAILQ_FIRST(&ws_held); session != NULL; session = next) {
        next = TAILQ_NEXT(session, entry);
        size_t now = iobuf_size(session->bridge->out);
        if (now > session->seen && session->passes < WS_HOLD_PASSES) {
            // Still growing: the applications have more to say.
            session->seen = now;
            ++session->passes;
            continue;
        }
        unhold(session);
        (void)lws_callback_on_writable(session->wsi);
    }
    return TAILQ_EMPTY(&ws_held) ? 0 : 1;
}

static int deferred_close(nlwksbr *bridge)
{
    int timer = timerfd_create(CLOCK_MONOTONIC, 0);
    if (timer < 0) {
        vq_log_error(&daemon_logger, "unable to create timer: %i", -errno);
        return -1;
    }
    int rc = evt_add(NULL, timer, EVT_EVENT_READ, deferred_close_cb, bridge);
    if (rc != 0) {
        vq_log_error(&daemon_logger, "unable to add an event: %i", rc);
        vq_close(timer);
        return -1;
    }
    struct itimerspec when;
    memset(&when, 0, sizeof when);
    when.it_value.tv_sec = WS_CLOSE_DELAY_SEC;
    if (timerfd_settime(timer, 0, &when, NULL) != 0) {
        vq_log_error(&daemon_logger, "unable to set timer: %i", -errno);
        evt_del(NULL, timer, EVT_EVENT_READ);
        vq_close(timer);
        return -1;
    }
    return 0;
}

static void deferred_close_cb(evt *, int fd, unsigned, void *bridge)
{
    vq_log_debug(&daemon_logger, "connection %lx close action", handle_of(bridge));
    evt_del(NULL, fd, EVT_EVENT_READ);
    uint64_t expirations;
    (void)!read(fd, &expirations, sizeof expirations);
    vq_close(fd);
    nlwksbr_free(static_cast<nlwksbr *>(bridge));
    release_idle_memory();
}
