/* The application side of a vqnl channel: connect, ACK, DATA from every read, flow control
 * against the bytes in flight, CLOSE when the application ends. I/O thread only. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "apps.h"
#include "fd-helpers.h"
#include "vqrdpbr-internal.h"

static const char VQ_SRC[] = "vqrdpbr";


/* What connect_application returns when the process is out of descriptors, or when the
 * next one would be past what the loop watches (reported as EMFILE too). */
static bool io_no_descriptor(int r)
{
    return r == EMFILE || r == ENFILE;
}

bool io_channel_connect(nl_channel *channel)
{
    channel->connect_pending = 1;
    evt *ev = channel->conn_rec->ctx->evt;
    int r = connect_application(&rdp_logger, channel->app_id, ev, io_connect_cb, channel);
    /* Lingering sockets must never cost a channel its descriptor: the oldest of those that
     * only wait for their application's close make room (a few, so that the OPENs right
     * behind do not each fail a socket call first), and the connect is tried once more. */
    if (io_no_descriptor(r) &&
        fdchan_linger_reclaim(&io_lingering, FDCHAN_LINGER_RECLAIM_BATCH) != 0)
        r = connect_application(&rdp_logger, channel->app_id, ev, io_connect_cb, channel);
    if (r == 0)
        return true; /* the callback owns the record's fate now; it may already have run */
    channel->connect_pending = 0;
    if (io_no_descriptor(r))
        rdp_log_error("No descriptor for channel %u:%u: %d", (unsigned)channel->app_id,
                      (unsigned)channel->conn_id, r);
    return false;
}

bool io_channel_read(nl_channel *channel, fdchan_read_cb cb)
{
    channel->in_api = 1;
    channel->api_failed = 0;
    fdchan_read(channel->chan, cb);
    channel->in_api = 0;
    return !channel->api_failed;
}

bool io_channel_write(nl_channel *channel, const void *data, size_t size)
{
    channel->in_api = 1;
    channel->api_failed = 0;
    fdchan_write(channel->chan, data, size, NULL);
    channel->in_api = 0;
    return !channel->api_failed;
}

void io_channel_refuse(nl_channel *channel)
{
    io_ctx *ctx = channel->conn_rec->ctx;
    int r = io_nl_ack(ctx, channel->app_id, channel->conn_id, NL_ACK_REFUSED);
    rdp_log_debug("Refuse to connect channel %u:%u", (unsigned)channel->app_id,
                  (unsigned)channel->conn_id);
    if (r == 0)
        io_channel_destroy(channel);
    else
        ctx->running = 0;
}

void io_plain_reconnect(nl_channel *channel)
{
    channel->plugin_state = PLUGIN_STATE_PLAIN;
    /* Handshake bytes still queued for the application go with the old socket. */
    fdchan_destroy(channel->chan);
    channel->chan = NULL;
    if (!io_channel_connect(channel))
        io_channel_refuse(channel);
}

static void io_close_fd(int fd)
{
    int err = vq_close(fd);
    if (err != 0)
        rdp_log_error("close: %d", err);
}

void io_channel_failed(nl_channel *channel, int where, int error)
{
    uint32_t app = channel->app_id;
    uint32_t conn = channel->conn_id;
    if (channel->plugin_state <= PLUGIN_STATE_OPTIONS) {
        rdp_log_info("Application %u don't support device list", (unsigned)app);
        io_plain_reconnect(channel);
        return;
    }
    fdchan *chan = channel->chan;
    /* Bytes of the agent's DATA that a failed write dropped, and those still queued. */
    size_t dropped = chan != NULL ? fdchan_get_dropped(chan) : 0;
    size_t pending = chan != NULL ? fdchan_get_pending(chan) : 0;
    bool linger = false;
    if (where == FDCHAN_ERROR_IO && (dropped != 0 || (error == ECONNRESET && pending != 0))) {
        /* A write found the application gone, or it reset its socket with DATA still
         * queued for it: what it wrote before went out as DATA all the same; the agent's
         * DATA for it is what was lost. */
        rdp_log_error("channel %u:%u: application gone, %zu bytes of DATA dropped",
                      (unsigned)app, (unsigned)conn, dropped + pending);
    } else if (where == FDCHAN_ERROR_IO && error == 0) {
        rdp_log_debug("Channel %d:%d closed", (int)app, (int)conn);
        /* It may have ended only its writing and still read: what is queued for it goes
         * out through the lingering close, then its end of stream; should it be gone, the
         * lingering close counts what it drops. */
        linger = pending != 0;
    } else if (where == FDCHAN_ERROR_IO && error == ECONNRESET) {
        rdp_log_debug("Peer for channel %d:%d died", (int)app, (int)conn);
    } else {
        rdp_log_error("Error occured in channel %d:%d in %d, code %d", (int)app, (int)conn,
                      where, error);
    }
    if (linger) {
        fdchan_linger(chan, &io_lingering, FDCHAN_LINGER_LIMIT_MS);
        channel->chan = NULL;
    }
    io_ctx *ctx = channel->conn_rec->ctx;
    if (io_nl_close(ctx, app, conn) != 0) {
        rdp_log_error("Fail to close channel %d:%d", (int)app, (int)conn);
        ctx->running = 0;
    }
}

extern "C" {

void io_connect_cb(int status, int fd, void *context)
{
    nl_channel *channel = static_cast<nl_channel *>(context);
    channel->connect_pending = 0;
    if (channel->orphaned) {
        /* The channel was closed or cleared while its connect was pending: nobody waits
         * for an ACK any more. */
        rdp_log_debug("Channel %u:%u gone before its connect completed, status: %d",
                      (unsigned)channel->app_id, (unsigned)channel->conn_id, status);
        if (status == 0)
            io_close_fd(fd);
        vq_free(channel);
        return;
    }

    uint32_t app = channel->app_id;
    uint32_t conn = channel->conn_id;
    rdp_log_debug("Connected channel %u:%u, status: %d", (unsigned)app, (unsigned)conn, status);
    if (status != 0) {
        rdp_log_debug("Fail to connect channel %u:%u, status: %d", (unsigned)app,
                      (unsigned)conn, status);
        io_channel_refuse(channel);
        return;
    }

    fdchan *chan = fdchan_create(fd, channel->conn_rec->ctx->evt, NULL);
    if (chan == NULL) {
        rdp_log_error("fdchan_create failed");
        io_close_fd(fd);
        io_channel_refuse(channel);
        return;
    }
    channel->chan = chan;
    char name[32];
    snprintf(name, sizeof name, "channel %u:%u", (unsigned)app, (unsigned)conn);
    fdchan_set_name(chan, name);
    fdchan_set_io(chan, fdchan_io_socket, NULL);
    fdchan_set_context(chan, channel);
    fdchan_set_error_cb(chan, io_error_cb);
    rdp_log_debug("Created channel for connection %u:%u", (unsigned)app, (unsigned)conn);

    if (channel->plugin_state == PLUGIN_STATE_NEW) {
        fdchan_set_filter(chan, FDCHAN_DIRECTION_READ, io_plugin_filter, channel);
        io_plugin_handshake(channel);
    } else {
        io_channel_start(channel);
    }
}

void io_channel_start(nl_channel *channel)
{
    /* Armed before the ACK; the first delivery comes in a later pass, after the ACK. */
    if (!io_channel_read(channel, io_read_cb)) {
        /* Reading cannot be armed: answer the OPEN with a refusal rather than an ACK 0
         * followed by a CLOSE. */
        io_channel_refuse(channel);
        return;
    }
    io_ctx *ctx = channel->conn_rec->ctx;
    if (io_nl_ack(ctx, channel->app_id, channel->conn_id, NL_ACK_OPENED) != 0) {
        ctx->running = 0;
        /* The agent never got the ACK, so none of the channel's DATA may follow. After the
         * handshake this runs inside the channel's read pass, which would otherwise hand
         * the application's next bytes to io_read_cb at once. */
        fdchan_destroy(channel->chan);
        channel->chan = NULL;
    }
}

void io_read_cb(fdchan *ch, const uint8_t *data, size_t size, void *context)
{
    nl_channel *channel = static_cast<nl_channel *>(context);
    io_ctx *ctx = channel->conn_rec->ctx;
    rdp_log_dump(data, size, "Read data");

    uint32_t n = (uint32_t)size;
    uint8_t *packet = static_cast<uint8_t *>(vq_malloc((size_t)NL_CHANNEL_PACKET_SIZE + n));
    if (packet == NULL) {
        rdp_log_error("malloc: %d", errno);
        ctx->running = 0;
        return;
    }
    uint32_t header = nl_put_data_header(packet, channel->app_id, channel->conn_id, n);
    memcpy(packet + header, data, n);
    rdp_log_debug("Sending data packet: channel: %u:%u, size: %u", (unsigned)channel->app_id,
                  (unsigned)channel->conn_id, (unsigned)n);

    bool dropped;
    int r = io_send_packet(packet, header + n, &dropped);
    if (r != 0) {
        rdp_log_error("VirtualChannelWrite: %d", r);
        ctx->running = 0;
        return;
    }
    /* A dropped packet gets no completion: counted, it would stay in flight. */
    if (!dropped)
        channel->in_flight += n;
    if (channel->in_flight < IO_INFLIGHT_LIMIT)
        fdchan_read(ch, io_read_cb);
}

void io_error_cb(fdchan *ch, int where, int error, void *context)
{
    (void)ch;
    nl_channel *channel = static_cast<nl_channel *>(context);
    if (channel->in_api) {
        channel->api_failed = 1;
        channel->api_where = where;
        channel->api_error = error;
        return;
    }
    io_channel_failed(channel, where, error);
}

void io_write_cb(fdchan *ch, void *context)
{
    (void)ch;
    nl_channel *channel = static_cast<nl_channel *>(context);
    rdp_log_debug("Written all data to channel %u:%u", (unsigned)channel->app_id,
                  (unsigned)channel->conn_id);
}

} // extern "C"
