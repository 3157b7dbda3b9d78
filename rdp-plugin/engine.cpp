/* The vqnl client engine: cuts packets off the agent's stream, checks them, and works the
 * connection and channel tables. Runs on the I/O thread only, so nothing here locks. */
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "apps.h"
#include "vqrdpbr-internal.h"

static const char VQ_SRC[] = "vqrdpbr";


/* The plug-ins' log keeps ERROR only: the lingering close's lines about dropped bytes and
 * sockets cut short are logged there. */
static fdchan_linger_set io_lingering_set(void)
{
    fdchan_linger_set set = FDCHAN_LINGER_SET_INIT;
    set.level = LOG_LEVEL_ERROR;
    return set;
}

extern "C" {

io_nl_write_cb io_nl_write = NULL;
void *plugin_options = NULL;
struct nl_connection_list connections = TAILQ_HEAD_INITIALIZER(connections);
fdchan_linger_set io_lingering = io_lingering_set();

} // extern "C"

int io_send_packet(uint8_t *packet, uint32_t size, bool *dropped)
{
    if (dropped != NULL)
        *dropped = false;
    /* Installed by the client's threads (the last entry point called wins). */
    io_nl_write_cb writer = __atomic_load_n(&io_nl_write, __ATOMIC_ACQUIRE);
    if (writer == NULL) {
        vq_free(packet);
        return -EIO;
    }
    int r = writer(packet, size, packet);
    /* The channels of an ended session are closed before the thread handles its
     * DISCONNECT; what its applications still send in between is refused. Not a failure of
     * the thread: the command clears those channels, and the next session must be served. */
    if (r != 0 && io_session_ended()) {
        rdp_log_debug("Dropped a packet of the ended session: %d", r);
        if (dropped != NULL)
            *dropped = true;
        return 0;
    }
    return r;
}

/* Unlinks a connection that has no channel left and frees it, unless a TRANSIT of it is
 * being parsed: then the TRANSIT handler frees it when that parse is over. */
static void io_connection_release(nl_connection *conn)
{
    TAILQ_REMOVE(&connections, conn, entry);
    if (conn->parsing) {
        conn->released = 1;
        return;
    }
    iobuf_destroy(conn->transit_data);
    vq_free(conn);
}

/* A DATA, OPEN or CLOSE received directly while its connection still holds part of an
 * embedded packet: the previous TRANSIT ended inside a packet. */
static bool io_transit_pending(uint32_t conn_id)
{
    nl_connection *conn = io_find_connection(conn_id);
    return conn != NULL && iobuf_size(conn->transit_data) != 0;
}

/* What the engine does with each type it receives, by type; ACK (never sent to a client)
 * and the undefined types have no handler and are skipped. */
struct io_handler {
    const char *name; /* in "Wrong <name> packet size" */
    /* In "<Title> packet before end of transit"; NULL: the type may overtake an unfinished
     * TRANSIT of its connection. */
    const char *title;
    int (*process)(io_ctx *ctx, const uint8_t *packet);
};

static const io_handler io_handlers[NL_PACKET_TRANSIT + 1] = {
    {"init", NULL, io_process_nl_init},
    {"data", "Data", io_process_nl_data},
    {"open", "Open", io_process_nl_open},
    {NULL, NULL, NULL}, /* ACK */
    {"close", "Close", io_process_nl_close},
    {NULL, NULL, NULL},
    {NULL, NULL, NULL},
    {NULL, NULL, NULL},
    {NULL, NULL, NULL},
    {NULL, NULL, NULL},
    {"transit", NULL, io_process_nl_transit},
};

int64_t io_parse(io_ctx *ctx, uint32_t transit_allowed, const uint8_t *data, uint64_t size,
                 uint64_t cap)
{
    if (size != 0)
        rdp_log_dump(data, size, "Received data");

    uint64_t consumed = 0;
    while (size - consumed >= NL_HEADER_SIZE) {
        const uint8_t *packet = data + consumed;
        uint8_t type = nl_packet_type(packet);
        uint32_t length = nl_packet_length(packet);
        /* 64-bit: a length near 2^32 means "incomplete", never a small packet. */
        uint64_t packet_size = nl_packet_size(packet);
        if (size - consumed < packet_size) {
            rdp_log_debug("Received part of NL packet: type %u, length %u", (unsigned)type,
                          (unsigned)(size - consumed));
            return (int64_t)consumed;
        }
        if (consumed + packet_size > cap) {
            if (consumed == 0) {
                rdp_log_error("Packet too large: %u bytes", (unsigned)length);
                return -1;
            }
            return (int64_t)consumed;
        }
        rdp_log_debug("Received NL packet: type %u, size %u", (unsigned)type, (unsigned)length);

        if (!ctx->initialized && type != NL_PACKET_INIT) {
            rdp_log_warning("Received packet before initialization");
        } else if (type > NL_PACKET_TRANSIT || io_handlers[type].process == NULL) {
            rdp_log_error("Wrong packet type: %d", (int)type);
        } else {
            const io_handler &h = io_handlers[type];
            if (type == NL_PACKET_TRANSIT && !transit_allowed) {
                rdp_log_error("Transit not allowed");
                return -1;
            }
            if (length < nl_min_length(type)) {
                rdp_log_error("Wrong %s packet size: %u bytes", h.name, (unsigned)packet_size);
                return -1;
            }
            if (h.title != NULL && transit_allowed &&
                io_transit_pending(nl_get_le32(packet + NL_OFFSET_CONN))) {
                rdp_log_error("%s packet before end of transit", h.title);
                return -1;
            }
            if (h.process(ctx, packet) != 0)
                return -1;
        }
        consumed += packet_size;
    }
    return (int64_t)consumed;
}

extern "C" {

int32_t io_process_rdp_data(io_ctx *ctx, uint32_t transit_allowed, const uint8_t *data,
                            uint64_t size)
{
    /* The count is 32-bit signed: stop before a packet that would take it past INT32_MAX;
     * the caller marks what was consumed and parses the rest again. */
    return (int32_t)io_parse(ctx, transit_allowed, data, size, INT32_MAX);
}

int io_process_nl_init(io_ctx *ctx, const uint8_t *packet)
{
    uint32_t length = nl_packet_length(packet);
    uint32_t version = nl_get_le32(packet + NL_OFFSET_VERSION);
    rdp_log_info("Received init packet: version %u", (unsigned)version);

    uint32_t transit = 0;
    if (length >= NL_INIT_OPTIONS_SIZE - NL_HEADER_SIZE) {
        uint32_t options = nl_get_le32(packet + NL_OFFSET_OPTIONS);
        rdp_log_info("Received init packet: options 0%hhx", (unsigned char)options);
        transit = options & NL_OPTION_TRANSIT;
    }
    ctx->transit = transit;

    if (ctx->initialized)
        io_clear_connections(ctx);

    uint8_t *answer = static_cast<uint8_t *>(
        vq_malloc(transit ? NL_INIT_OPTIONS_SIZE : NL_INIT_SIZE));
    if (answer == NULL) {
        rdp_log_error("malloc: %d", errno);
        return -1;
    }
    uint32_t size = nl_put_init(answer, transit, 0);

    rdp_log_info("Sending init packet: version: %u", (unsigned)NL_PROTOCOL_VERSION);
    int r = io_send_packet(answer, size, NULL);
    if (r != 0) {
        rdp_log_error("VirtualChannelWrite: %d", r);
        return -1;
    }
    if (version == NL_PROTOCOL_VERSION)
        ctx->initialized = 1;
    return 0;
}

int io_process_nl_data(io_ctx *ctx, const uint8_t *packet)
{
    (void)ctx;
    uint32_t n = nl_packet_length(packet) - NL_MIN_DATA;
    uint32_t app = nl_get_le32(packet + NL_OFFSET_APP);
    uint32_t conn = nl_get_le32(packet + NL_OFFSET_CONN);
    rdp_log_debug("Received data packet: channel: %u:%u, size: %u", (unsigned)app,
                  (unsigned)conn, (unsigned)n);

    nl_channel *channel = io_find_channel(app, conn);
    if (channel == NULL || channel->chan == NULL) {
        rdp_log_warning("Packet for absent channel %d:%d", (int)app, (int)conn);
        return 0;
    }
    /* A failure shows through the channel's error callback, which may drop the record. */
    fdchan_write(channel->chan, packet + NL_OFFSET_PAYLOAD, n, io_write_cb);
    return 0;
}

int io_process_nl_open(io_ctx *ctx, const uint8_t *packet)
{
    uint32_t app = nl_get_le32(packet + NL_OFFSET_APP);
    uint32_t conn_id = nl_get_le32(packet + NL_OFFSET_CONN);
    rdp_log_debug("Received open packet: channel: %u:%u", (unsigned)app, (unsigned)conn_id);

    if (io_find_channel(app, conn_id) != NULL) {
        int r = io_nl_ack(ctx, app, conn_id, NL_ACK_ALREADY_OPENED);
        rdp_log_warning("Channel %u:%u already opened", (unsigned)app, (unsigned)conn_id);
        return r;
    }

    nl_channel *channel = static_cast<nl_channel *>(vq_calloc(1, sizeof(nl_channel)));
    if (channel == NULL) {
        rdp_log_info("malloc: %d", errno);
        return -1;
    }

    nl_connection *conn = io_find_connection(conn_id);
    if (conn == NULL) {
        conn = static_cast<nl_connection *>(vq_calloc(1, sizeof(nl_connection)));
        if (conn == NULL) {
            rdp_log_info("malloc: %d", errno);
            vq_free(channel);
            return -1;
        }
        conn->transit_data = iobuf_create();
        if (conn->transit_data == NULL) {
            rdp_log_error("Fail to create buffer");
            vq_free(conn);
            vq_free(channel);
            return -1;
        }
        conn->conn_id = conn_id;
        conn->ctx = ctx;
        TAILQ_INIT(&conn->channels);
        TAILQ_INSERT_TAIL(&connections, conn, entry);
    }

    channel->chan = NULL;
    channel->app_id = app;
    channel->conn_rec = conn;
    channel->conn_id = conn_id;
    channel->in_flight = 0;
    channel->plugin_state = (app == APP_ID_USB || app == APP_ID_ENVIRONMENT)
                                ? PLUGIN_STATE_NEW
                                : PLUGIN_STATE_PLAIN;
    /* Complete and listed before the connect: its callback may run, and even drop the
     * record, before connect_application returns. */
    TAILQ_INSERT_TAIL(&conn->channels, channel, entry);

    if (io_channel_connect(channel))
        return 0;

    TAILQ_REMOVE(&conn->channels, channel, entry);
    int r = io_nl_ack(ctx, app, conn_id, NL_ACK_REFUSED);
    rdp_log_debug("Refuse to connect channel %u:%u", (unsigned)app, (unsigned)conn_id);
    vq_free(channel);
    /* The connection record stays, also a new one: a TRANSIT for it is still buffered. */
    return r;
}

int io_nl_ack(io_ctx *ctx, uint32_t app, uint32_t conn, uint32_t status)
{
    (void)ctx;
    uint8_t *packet = static_cast<uint8_t *>(vq_malloc(NL_ACK_SIZE));
    if (packet == NULL) {
        rdp_log_error("malloc: %d", errno);
        return -1;
    }
    uint32_t size = nl_put_ack(packet, app, conn, status);
    rdp_log_debug("Sending ack packet: channel: %u:%u, status: %u", (unsigned)app,
                  (unsigned)conn, (unsigned)status);
    int r = io_send_packet(packet, size, NULL);
    if (r != 0) {
        rdp_log_error("VirtualChannelWrite: %d", r);
        return -1;
    }
    return 0;
}

int io_process_nl_close(io_ctx *ctx, const uint8_t *packet)
{
    (void)ctx;
    uint32_t app = nl_get_le32(packet + NL_OFFSET_APP);
    uint32_t conn = nl_get_le32(packet + NL_OFFSET_CONN);
    rdp_log_debug("Received close packet: channel: %u:%u", (unsigned)app, (unsigned)conn);
    nl_channel *channel = io_find_channel(app, conn);
    if (channel == NULL) {
        rdp_log_warning("Packet for absent channel %d:%d", (int)app, (int)conn);
        return 0;
    }
    /* The channel ends here for the protocol, but the agent's DATA before the CLOSE still
     * has to reach the application: its socket lingers until that is written out. */
    fdchan_linger(channel->chan, &io_lingering, FDCHAN_LINGER_LIMIT_MS);
    channel->chan = NULL;
    io_channel_destroy(channel);
    return 0;
}

int io_process_nl_transit(io_ctx *ctx, const uint8_t *packet)
{
    uint32_t n = nl_packet_length(packet) - NL_MIN_TRANSIT;
    uint32_t conn_id = nl_get_le32(packet + NL_OFFSET_TRANSIT_CONN);
    rdp_log_debug("Received transit packet: connection: %u, size: %u", (unsigned)conn_id,
                  (unsigned)n);

    nl_connection *conn = io_find_connection(conn_id);
    if (conn == NULL) {
        rdp_log_warning("Packet for absent connection %u", (unsigned)conn_id);
        return 0;
    }
    size_t written = iobuf_write(conn->transit_data, packet + NL_OFFSET_TRANSIT_BYTES, n);
    if (written != n) {
        rdp_log_error("Fail to write to buffer: %d", (int)written);
        return -1;
    }

    /* An embedded CLOSE of the last channel, or an INIT, may drop this connection while
     * its buffer is being read: it is then only unlinked and freed here afterwards. */
    conn->parsing = 1;
    int64_t r = io_parse(ctx, 0, iobuf_rptr(conn->transit_data),
                         iobuf_size(conn->transit_data), UINT64_MAX);
    conn->parsing = 0;
    if (conn->released) {
        iobuf_destroy(conn->transit_data);
        vq_free(conn);
        return r < 0 ? -1 : 0;
    }
    if (r < 0)
        return -1;
    iobuf_mark_read(conn->transit_data, (size_t)r);
    return 0;
}

int io_nl_close(io_ctx *ctx, uint32_t app, uint32_t conn)
{
    (void)ctx;
    nl_channel *channel = io_find_channel(app, conn);
    if (channel == NULL) {
        rdp_log_error("Can't find channel %d:%d", (int)app, (int)conn);
        return -1;
    }
    io_channel_destroy(channel);

    uint8_t *packet = static_cast<uint8_t *>(vq_malloc(NL_CHANNEL_PACKET_SIZE));
    if (packet == NULL) {
        rdp_log_error("malloc: %d", errno);
        return -1;
    }
    uint32_t size = nl_put_close(packet, app, conn);
    rdp_log_debug("Sending close packet: channel: %u:%u", (unsigned)app, (unsigned)conn);
    int r = io_send_packet(packet, size, NULL);
    if (r != 0) {
        rdp_log_error("VirtualChannelWrite: %d", r);
        return -1;
    }
    return 0;
}

nl_connection *io_find_connection(uint32_t conn)
{
    nl_connection *rec;
    TAILQ_FOREACH(rec, &connections, entry) {
        if (rec->conn_id == conn)
            return rec;
    }
    return NULL;
}

nl_channel *io_find_channel(uint32_t app, uint32_t conn)
{
    nl_connection *rec = io_find_connection(conn);
    if (rec == NULL)
        return NULL;
    nl_channel *channel;
    TAILQ_FOREACH(channel, &rec->channels, entry) {
        if (channel->app_id == app)
            return channel;
    }
    return NULL;
}

void io_channel_destroy(nl_channel *channel)
{
    fdchan_destroy(channel->chan);
    channel->chan = NULL;

    nl_connection *conn = channel->conn_rec;
    TAILQ_REMOVE(&conn->channels, channel, entry);
    if (TAILQ_EMPTY(&conn->channels))
        io_connection_release(conn);

    if (channel->connect_pending) {
        /* The connect still holds the record: io_connect_cb frees it. */
        channel->orphaned = 1;
        channel->conn_rec = NULL;
        return;
    }
    vq_free(channel);
}

void io_clear_connections(io_ctx *ctx)
{
    /* A reset, not the end of a channel: what the closed channels still hold is dropped. */
    fdchan_linger_drop(&io_lingering);
    nl_connection *conn;
    while ((conn = TAILQ_FIRST(&connections)) != NULL) {
        if (TAILQ_EMPTY(&conn->channels)) {
            io_connection_release(conn);
            continue;
        }
        /* Destroying the last channel releases the connection: do not read it after. */
        for (;;) {
            nl_channel *channel = TAILQ_FIRST(&conn->channels);
            bool last = TAILQ_NEXT(channel, entry) == NULL;
            io_channel_destroy(channel);
            if (last)
                break;
        }
    }
    ctx->initialized = 0;
}

} // extern "C"
