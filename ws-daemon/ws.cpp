// The WebSocket side of the daemon: one bridge per established connection, received message
// bytes fed into it, its output written back as binary messages of at most 1592 stream
// bytes, and its release when the connection closes.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "assert-log.h"
#include "fd-helpers.h"
#include "iobuf-append.h"
#include "vqrdpws.h"

static const char VQ_SRC[] = "ws";

int ws_connections = 0;

// At most this many messages (about 100 KB) per writeable notice.
#define WS_MESSAGES_PER_NOTICE 64

// The steps of ws_cb log under its name: the log lines name the library's callback.
#define ws_cb_log(level, ...) vq_log_as(&daemon_logger, level, "ws_cb", __VA_ARGS__)

namespace {

inline unsigned long handle_of(const void *p)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

inline const char *plural(size_t n)
{
    return n < 2 ? "" : "s";
}

int on_established(struct lws *wsi, nlwksbr **slot)
{
    const struct lws_protocols *row = lws_get_protocol(wsi);
    ws_cb_log(LOG_LEVEL_DEBUG, "new connection %lx protocol '%s'", handle_of(wsi),
              row != NULL && row->name != NULL ? row->name : "");
    nlwksbr *bridge = nlwksbr_alloc(&daemon_logger, NULL, ws_output_cb, wsi);
    *slot = bridge;
    if (bridge == NULL)
        return -1;
    ++ws_connections;
    return 0;
}

int on_closed(struct lws *wsi, nlwksbr **slot)
{
    nlwksbr *bridge = *slot;
    *slot = NULL;
    ws_cb_log(LOG_LEVEL_DEBUG, "connection %lx/%lx closed", handle_of(wsi), handle_of(bridge));
    // Only a connection that got its bridge was counted.
    if (bridge == NULL)
        return 0;
    // The library frees the connection after this report: a bridge waiting for its timer
    // must never ask it for a writeable callback again.
    bridge->output_ctx = NULL;
    --ws_connections;
    if (ws_connections != 0 && deferred_close(bridge) >= 0)
        return 0;
    ws_cb_log(LOG_LEVEL_DEBUG, "connection %lx close action", handle_of(bridge));
    nlwksbr_free(bridge);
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

// One message of at most 1592 stream bytes; false when the connection must close.
bool write_message(struct lws *wsi, nlwksbr *bridge, unsigned id)
{
    // One fixed buffer with the library's headroom: nothing is allocated per message.
    unsigned char buffer[LWS_PRE + NLWKS_ZERO8_PREFIX + NLWKS_MESSAGE_MAX];
    size_t prefix = 0;
    int size = nlwksbr_output_message(bridge, id, buffer + LWS_PRE, &prefix);
    if (size < 0) {
        ws_cb_log(LOG_LEVEL_ERROR, "wrong protocol id %u", id);
        return false;
    }
    int r =
        lws_write(wsi, buffer + LWS_PRE, static_cast<size_t>(size),
                  static_cast<enum lws_write_protocol>(lws_write_ws_flags(LWS_WRITE_BINARY, 1, 1)));
    if (r < 0 || static_cast<size_t>(r) <= prefix) {
        ws_cb_log(LOG_LEVEL_ERROR, "unable to write in connection %lx: %i", handle_of(wsi), r);
        return false;
    }
    int written = r - static_cast<int>(prefix);
    ws_cb_log(LOG_LEVEL_DEBUG, "connection %lx wrote %i byte%s", handle_of(wsi), written,
              plural(static_cast<size_t>(written)));
    nlwksbr_output_done(bridge, static_cast<size_t>(written));
    return true;
}

int on_writeable(struct lws *wsi, nlwksbr *bridge)
{
    if (bridge == NULL) {
        ws_cb_log(LOG_LEVEL_ERROR, "no bridge available");
        return -1;
    }
    if (iobuf_size(bridge->out) == 0)
        return 0;
    const struct lws_protocols *row = lws_get_protocol(wsi);
    unsigned id = row != NULL ? row->id : 0;
    // Messages stay at 1592 stream bytes, but a backlog leaves as several of them per notice
    // while the socket takes them: a loop pass per 1592 bytes would cap the throughput. The
    // bound keeps one busy connection from starving the others.
    for (int n = 0;; ++n) {
        if (!write_message(wsi, bridge, id))
            return -1;
        if (iobuf_size(bridge->out) == 0)
            return 0;
        if (n + 1 >= WS_MESSAGES_PER_NOTICE || lws_send_pipe_choked(wsi)) {
            // The rest follows after the next writeable notice.
            lws_callback_on_writable(wsi);
            return 0;
        }
    }
}

} // namespace

extern "C" {

const struct lws_protocols ws_protocols[] = {
    {"vqnl3", ws_cb, sizeof(nlwksbr *), 0, 1, NULL, 0},
    {"vqnl3-zero8", ws_cb, sizeof(nlwksbr *), 0, 2, NULL, 0},
    {NULL, NULL, 0, 0, 0, NULL, 0},
};

int ws_cb(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len)
{
    nlwksbr **slot = static_cast<nlwksbr **>(user);
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
        return on_established(wsi, slot);
    case LWS_CALLBACK_CLOSED:
        return on_closed(wsi, slot);
    case LWS_CALLBACK_RECEIVE:
        return on_receive(wsi, *slot, in, len);
    case LWS_CALLBACK_SERVER_WRITEABLE:
        return on_writeable(wsi, *slot);
    default:
        return 0;
    }
}

void ws_output_cb(nlwksbr *, void *output_ctx)
{
    // No context: the connection has closed and its bridge only waits to be freed.
    if (output_ctx != NULL)
        (void)lws_callback_on_writable(static_cast<struct lws *>(output_ctx));
}

int deferred_close(nlwksbr *bridge)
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

void deferred_close_cb(evt *, int fd, unsigned, void *bridge)
{
    vq_log_debug(&daemon_logger, "connection %lx close action", handle_of(bridge));
    evt_del(NULL, fd, EVT_EVENT_READ);
    uint64_t expirations;
    (void)!read(fd, &expirations, sizeof expirations);
    vq_close(fd);
    nlwksbr_free(static_cast<nlwksbr *>(bridge));
}

} // extern "C"
