/* The bridge's packet side: cutting packets off the agent's stream, the checks the daemon
 * makes, the handlers, the senders that queue packets for the transport, and the reset. */
#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>

#include "alloc.h"
#include "apps.h"
#include "assert-log.h"
#include "fd-helpers.h"
#include "iobuf-append.h"
#include "nlwire.h"
#include "nlwks-internal.h"

static const char VQ_SRC[] = "nlwks";

/* Queues one packet, its fixed part and its body, whole or not at all: a header without its
 * body would desynchronise the stream. `out` lags behind the packets queued into it, hence
 * the lagging append. */
static bool nlwks_queue(nlwksbr *bridge, const uint8_t *head, size_t head_size,
                        const uint8_t *body, size_t body_size, const char *function)
{
    iobuf *out = bridge->out;
    size_t held = iobuf_size(out);
    if (vq::iobuf_append(out, head, head_size) != head_size ||
        (body_size != 0 && vq::iobuf_append(out, body, body_size) != body_size)) {
        iobuf_trunc(out, held);
        vq_log_as(bridge->logger, LOG_LEVEL_ERROR, function, "no free memory");
        nlwks_set_failed(bridge);
        return false;
    }
    return true;
}

/* Tells the transport, once per queued packet. */
static void nlwks_output(nlwksbr *bridge)
{
    if (bridge->output_cb != NULL)
        bridge->output_cb(bridge, bridge->output_ctx);
}

void nlwks_send_init(nlwksbr *bridge, uint32_t version, uint32_t options)
{
    uint8_t packet[NL_INIT_OPTIONS_SIZE];
    size_t size = options != 0 ? NL_INIT_OPTIONS_SIZE : NL_INIT_SIZE;
    nl_put_header(packet, NL_PACKET_INIT, (uint32_t)(size - NL_HEADER_SIZE));
    nl_put_le32(packet + NL_OFFSET_VERSION, version);
    if (options != 0)
        nl_put_le32(packet + NL_OFFSET_OPTIONS, options);
    if (!nlwks_queue(bridge, packet, size, NULL, 0, __func__))
        return;
    vq_log_info(bridge->logger, "send initialization");
    nlwks_output(bridge);
}

bool nlwks_send_ask(nlwksbr *bridge, uint32_t app, uint32_t conn, uint32_t status)
{
    uint8_t packet[NL_ACK_SIZE];
    nl_put_ack(packet, app, conn, status);
    if (!nlwks_queue(bridge, packet, sizeof packet, NULL, 0, __func__))
        return false;
    vq_log_info(bridge->logger, "app %u conn %u", app, conn);
    nlwks_output(bridge);
    return true;
}

void nlwks_send_close(nlwksbr *bridge, uint32_t app, uint32_t conn)
{
    uint8_t packet[NL_CHANNEL_PACKET_SIZE];
    nl_put_close(packet, app, conn);
    if (!nlwks_queue(bridge, packet, sizeof packet, NULL, 0, __func__))
        return;
    vq_log_info(bridge->logger, "app %u conn %u", app, conn);
    nlwks_output(bridge);
}

bool nlwks_send_data(nlwksbr *bridge, uint32_t app, uint32_t conn, const uint8_t *data,
                     size_t size)
{
    /* One socket read at a time arrives here, far below what a length field can carry. */
    vq_assert(size <= UINT32_MAX - 8);
    uint8_t header[NL_CHANNEL_PACKET_SIZE];
    nl_put_data_header(header, app, conn, (uint32_t)size);
    if (!nlwks_queue(bridge, header, sizeof header, data, size, __func__))
        return false;
    vq_log_debug(bridge->logger, "app %u conn %u size %u", app, conn, (unsigned)size);
    nlwks_output(bridge);
    return true;
}

void nlwks_set_failed(nlwksbr *bridge) { bridge->alive = 0; }

/* The transport is told on the change only. */
static void nlwks_input_wanted(nlwksbr *bridge, uint32_t wanted)
{
    if (bridge->input_stopped == !wanted)
        return;
    bridge->input_stopped = !wanted;
    vq_log_debug(bridge->logger, "%s input: %zu bytes wait for applications",
                 wanted ? "resume" : "stop", bridge->app_queued);
    if (bridge->input_cb != NULL)
        bridge->input_cb(bridge, bridge->output_ctx, (int)wanted);
}

/* The marks, against the channels' bytes and those of the sockets of closed channels. */
static void nlwks_input_mark(nlwksbr *bridge)
{
    size_t held = bridge->app_queued + bridge->linger_held;
    if (held > NLWKS_APPS_HIGH)
        nlwks_input_wanted(bridge, 0);
    else if (held < NLWKS_APPS_LOW)
        nlwks_input_wanted(bridge, 1);
}

/* A channel's count is set to what it holds now. */
static void nlwks_count_queued(nlwksbr *bridge, nlwks_conn *record, size_t now)
{
    bridge->app_queued = bridge->app_queued - record->queued + now;
    record->queued = now;
    nlwks_input_mark(bridge);
}

void nlwks_unqueue(nlwks_conn *record)
{
    nlwks_count_queued(record->bridge, record, 0);
}

/* Its channel has written everything: the write callback of every DATA. */
static void nlwks_app_written(fdchan *ch, void *context)
{
    (void)ch;
    nlwks_unqueue(static_cast<nlwks_conn *>(context));
}

/* Payload bytes for a connected channel. What the channel holds afterwards is counted: a
 * channel whose application has gone drops the bytes instead of holding them. */
static void nlwks_deliver(nlwks_conn *record, const uint8_t *data, size_t size)
{
    fdchan *ch = record->fdchan;
    if (size == 0)
        return;
    fdchan_write(ch, data, size, nlwks_app_written);
    /* A failed write has closed the channel and released its count. */
    if (record->fdchan != ch)
        return;
    nlwks_count_queued(record->bridge, record,
                       iobuf_size(ch->write_dir.raw) + iobuf_size(ch->write_dir.cooked));
}

size_t nlwks_packet_size(iobuf *buf)
{
    size_t held = iobuf_size(buf);
    if (held < NL_HEADER_SIZE)
        return 0;
    /* 64 bits: a length near 2^32 means "incomplete", never a small packet. */
    uint64_t total = nl_packet_size(iobuf_rptr(buf));
    return total > held ? 0 : (size_t)total;
}

void nlwks_skip_packet(iobuf *buf)
{
    size_t total = nlwks_packet_size(buf);
    if (total != 0)
        iobuf_mark_read(buf, total);
}

nlwks_conn *nlwks_find_conn(nlwksbr *bridge, uint32_t app, uint32_t conn)
{
    nlwks_conn *record;
    TAILQ_FOREACH(record, &bridge->conns, entry) {
        if (record->app == app && record->conn == conn)
            return record;
    }
    return NULL;
}

nlwks_transit *nlwks_find_transit(nlwksbr *bridge, uint32_t id)
{
    return static_cast<nlwks_transit *>(idtable_find(&bridge->transit_ids, id));
}

void nlwks_free_transit(nlwks_transit *record)
{
    idtable_remove(&record->bridge->transit_ids, record->id);
    TAILQ_REMOVE(&record->bridge->transits, record, entry);
    iobuf_destroy(record->buf);
    vq_free(record);
}

void nlwks_reset(nlwksbr *bridge)
{
    iobuf_trunc(bridge->in, 0);
    iobuf_trunc(bridge->out, 0);
    nlwks_conn *record;
    while ((record = TAILQ_FIRST(&bridge->conns)) != NULL)
        nlwks_close_app(record);
    /* A reset drops what the channels hold, also those the agent had closed. */
    nlwks_app_drop_lingering(bridge);
    bridge->linger_held = 0;
    nlwks_input_mark(bridge);
    nlwks_transit *transit;
    while ((transit = TAILQ_FIRST(&bridge->transits)) != NULL)
        nlwks_free_transit(transit);
    idtable_final(&bridge->transit_ids);
    bridge->rest = 0;
    bridge->initialized = 0;
    ++bridge->resets;
}

/* The types this endpoint handles, with the smallest whole packet each may be. */
struct nlwks_rule {
    const char *name;
    size_t min_total;
    void (*handler)(nlwksbr *bridge, const uint8_t *packet);
};

static const nlwks_rule *nlwks_rule_of(uint8_t type)
{
    static const nlwks_rule rules[] = {
        {"init", NL_HEADER_SIZE + NL_MIN_INIT, nlwks_process_init},
        {"data", NL_HEADER_SIZE + NL_MIN_DATA, nlwks_process_data},
        {"open", NL_HEADER_SIZE + NL_MIN_OPEN, nlwks_process_open},
        {"close", NL_HEADER_SIZE + NL_MIN_CLOSE, nlwks_process_close},
        {"transit", NL_HEADER_SIZE + NL_MIN_TRANSIT, nlwks_process_transit},
    };
    switch (type) {
    case NL_PACKET_INIT:
        return &rules[0];
    case NL_PACKET_DATA:
        return &rules[1];
    case NL_PACKET_OPEN:
        return &rules[2];
    case NL_PACKET_CLOSE:
        return &rules[3];
    case NL_PACKET_TRANSIT:
        return &rules[4];
    default:
        return NULL; /* ACK and the undefined types */
    }
}

/* The steps of packet processing log under its name, also for an inner packet of a TRANSIT:
 * the lines name what the packet went through, not how this file splits it. */
#define nlwks_packet_log(lg, level, ...)                                                          \
    vq_log_as(lg, level, "nlwks_process_packet", __VA_ARGS__)

/* One whole packet, received directly (inner false) or cut from a transit buffer; or the
 * first bytes of a long one, when its handler reads no further (nlwks_begin_long). */
static void nlwks_dispatch(nlwksbr *bridge, const uint8_t *packet, uint64_t total, bool inner)
{
    logger *lg = bridge->logger;
    uint8_t type = nl_packet_type(packet);
    if (!bridge->initialized && type != NL_PACKET_INIT) {
        nlwks_packet_log(lg, LOG_LEVEL_WARNING, "packet %hhu before initialization", type);
        return;
    }
    /* Refused, but not a reason to drop the connection. */
    if (type == NL_PACKET_TRANSIT && (inner || !(bridge->flags & NL_OPTION_TRANSIT))) {
        nlwks_packet_log(lg, LOG_LEVEL_ERROR, "unsupported packet type: %d", (int)type);
        return;
    }
    const nlwks_rule *rule = nlwks_rule_of(type);
    if (rule == NULL) {
        nlwks_packet_log(lg, LOG_LEVEL_WARNING, "unsupported packet type: %hhu", type);
        return;
    }
    if (total < rule->min_total) {
        nlwks_packet_log(lg, LOG_LEVEL_ERROR, "wrong %s packet size: %u", rule->name,
                         (unsigned)total);
        nlwks_set_failed(bridge);
        return;
    }
    nlwks_packet_log(lg, LOG_LEVEL_DEBUG, "%s packet: %llu bytes", rule->name,
                     (unsigned long long)total);
    rule->handler(bridge, packet);
}

void nlwks_process_packet(nlwksbr *bridge, const uint8_t *packet, size_t total)
{
    nlwks_dispatch(bridge, packet, total, false);
}

void nlwks_process_init(nlwksbr *bridge, const uint8_t *packet)
{
    uint32_t version = nl_get_le32(packet + NL_OFFSET_VERSION);
    uint32_t transit = 0;
    if (nl_packet_length(packet) >= 8)
        transit = nl_get_le32(packet + NL_OFFSET_OPTIONS) & NL_OPTION_TRANSIT;

    /* Read before the reset: the packet lies in `in`, which the reset empties. */
    nlwks_reset(bridge);
    bridge->flags = (bridge->flags & ~NL_OPTION_TRANSIT) | transit;
    if (version == NL_PROTOCOL_VERSION) {
        bridge->initialized = 1;
        vq_log_info(bridge->logger, "initialization");
    } else {
        vq_log_error(bridge->logger, "incompatible protocol version %u", version);
    }
    nlwks_send_init(bridge, NL_PROTOCOL_VERSION, transit);
}

void nlwks_process_data(nlwksbr *bridge, const uint8_t *packet)
{
    uint32_t app = nl_get_le32(packet + NL_OFFSET_APP);
    uint32_t conn = nl_get_le32(packet + NL_OFFSET_CONN);
    uint32_t size = nl_packet_length(packet) - 8;
    vq_log_debug(bridge->logger, "app %u conn %u size %u", app, conn, size);
    nlwks_conn *record = nlwks_find_conn(bridge, app, conn);
    if (record == NULL || record->fdchan == NULL) {
        vq_log_warning(bridge->logger, "no such connection %u:%u", app, conn);
        return;
    }
    nlwks_deliver(record, packet + NL_OFFSET_PAYLOAD, size);
}

/* Whether a descriptor below EVT_FD_LIMIT - NLWKS_FD_RESERVE is free: the kernel hands out
 * the lowest free number, so a probe above the line means every one below is taken. */
static bool nlwks_reserve_untouched(void)
{
    int probe = eventfd(0, EFD_CLOEXEC);
    if (probe < 0)
        return false;
    bool below = probe < EVT_FD_LIMIT - NLWKS_FD_RESERVE;
    vq_close(probe);
    return below;
}

/* The descriptor limits of an OPEN for a bridge that holds `channels` channels. */
static bool nlwks_channel_allowed(nlwksbr *bridge, unsigned channels, uint32_t app,
                                  uint32_t conn)
{
    const char *why;
    if (channels >= NLWKS_CONN_CHANNELS)
        why = "channel limit";
    else if (channels >= NLWKS_CONN_FAIR && !nlwks_reserve_untouched() &&
             /* Lingering sockets that only wait for their application's close go first. */
             (nlwksbr_reclaim_lingering(NLWKS_FD_RESERVE / 8) == 0 || !nlwks_reserve_untouched()))
        why = "descriptor reserve";
    else
        return true;
    /* Once per bridge at WARNING: a client may retry at the rate it sends. */
    int level = bridge->limit_told ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARNING;
    bridge->limit_told = 1;
    vq_log_as(bridge->logger, level, "nlwks_process_open",
              "refuse to connect channel %u:%u: %s (%u channels open)", app, conn, why, channels);
    return false;
}

void nlwks_process_open(nlwksbr *bridge, const uint8_t *packet)
{
    logger *lg = bridge->logger;
    uint32_t app = nl_get_le32(packet + NL_OFFSET_APP);
    uint32_t conn = nl_get_le32(packet + NL_OFFSET_CONN);
    vq_log_info(lg, "app %u conn %u", app, conn);
    unsigned channels = 0;
    nlwks_conn *found;
    TAILQ_FOREACH(found, &bridge->conns, entry) {
        if (found->app == app && found->conn == conn) {
            vq_log_info(lg, "already opened %u:%u", app, conn);
            nlwks_send_ask(bridge, app, conn, NL_ACK_ALREADY_OPENED);
            return;
        }
        ++channels;
    }
    if (!nlwks_channel_allowed(bridge, channels, app, conn)) {
        nlwks_send_ask(bridge, app, conn, NL_ACK_REFUSED);
        return;
    }
    nlwks_conn *record = static_cast<nlwks_conn *>(vq_calloc(1, sizeof *record));
    if (record == NULL) {
        vq_log_error(lg, "no free memory");
        nlwks_set_failed(bridge);
        return;
    }
    record->bridge = bridge;
    record->app = app;
    record->conn = conn;
    record->stage = NLWKS_STAGE_NEW;
    /* Listed before the connect: its callback runs before connect_application returns, and
     * answers the OPEN or drops the record itself. */
    TAILQ_INSERT_TAIL(&bridge->conns, record, entry);
    int r = nlwks_app_connect(record);
    if (r == 0)
        return;
    if (r == ENOENT || r == ECONNREFUSED)
        vq_log_debug(lg, "refuse to connect channel %u:%u", app, conn);
    else
        vq_log_debug(lg, "unable to connect channel %u:%u: %i", app, conn, r);
    nlwks_send_ask(bridge, app, conn, NL_ACK_REFUSED);
    nlwks_app_release(record);
}

void nlwks_process_close(nlwksbr *bridge, const uint8_t *packet)
{
    uint32_t app = nl_get_le32(packet + NL_OFFSET_APP);
    uint32_t conn = nl_get_le32(packet + NL_OFFSET_CONN);
    vq_log_info(bridge->logger, "app %u conn %u", app, conn);
    nlwks_conn *record = nlwks_find_conn(bridge, app, conn);
    if (record == NULL) {
        vq_log_error(bridge->logger, "no such connection %u:%u", app, conn);
        return;
    }
    nlwks_end_app(record);
}

/* One line per burst of partial packets dropped past the limit of ids, the first; a burst
 * ends after a second without a drop, and the next line counts the drops it did not show. */
static void nlwks_transit_dropped(logger *lg, uint32_t id, size_t bytes, uint32_t limit)
{
    static uint64_t last_ms; /* atomic: bridges live on the daemon's one thread, tests aside */
    static uint64_t unshown; /* atomic */
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t now = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    uint64_t last = __atomic_exchange_n(&last_ms, now, __ATOMIC_RELAXED);
    if (last != 0 && now - last < 1000) {
        __atomic_add_fetch(&unshown, 1, __ATOMIC_RELAXED);
        return;
    }
    vq_log_warning(lg, "transit %u dropped with %zu bytes of a partial packet: over %u ids (%llu more since the last such line)",
                   id, bytes, limit, (unsigned long long)__atomic_exchange_n(&unshown, 0, __ATOMIC_RELAXED));
}

void nlwks_process_transit(nlwksbr *bridge, const uint8_t *packet)
{
    logger *lg = bridge->logger;
    uint32_t id = nl_get_le32(packet + NL_OFFSET_TRANSIT_CONN);
    uint32_t size = nl_packet_length(packet) - 4;

    nlwks_transit *record = nlwks_find_transit(bridge, id);
    if (record != NULL) {
        /* `transits` runs from the stream used least recently to the last used. */
        TAILQ_REMOVE(&bridge->transits, record, entry);
        TAILQ_INSERT_TAIL(&bridge->transits, record, entry);
    } else {
        /* A client may name ids without end: past the table's limit the stream used least
         * recently goes, with the partial packet it may hold. */
        if (idtable_full(&bridge->transit_ids)) {
            nlwks_transit *oldest = TAILQ_FIRST(&bridge->transits);
            if (iobuf_size(oldest->buf) != 0)
                nlwks_transit_dropped(lg, oldest->id, iobuf_size(oldest->buf), bridge->transit_ids.limit);
            nlwks_free_transit(oldest);
        }
        record = static_cast<nlwks_transit *>(vq_calloc(1, sizeof *record));
        if (record != NULL)
            record->buf = iobuf_create();
        if (record == NULL || record->buf == NULL ||
            idtable_add(&bridge->transit_ids, id, record) != 0) {
            vq_log_error(lg, "no free memory");
            nlwks_set_failed(bridge);
            if (record != NULL)
                iobuf_destroy(record->buf);
            vq_free(record);
            return;
        }
        record->bridge = bridge;
        record->id = id;
        TAILQ_INSERT_TAIL(&bridge->transits, record, entry);
    }
    if (vq::iobuf_append(record->buf, packet + NL_OFFSET_TRANSIT_BYTES, size) != size) {
        vq_log_error(lg, "no free memory");
        nlwks_set_failed(bridge);
        return;
    }

    /* An INIT among the inner packets resets the bridge, which frees this record and its
     * buffer: the parse ends there, and what followed the INIT goes with the buffer, as it
     * would in `in`. */
    uint32_t resets = bridge->resets;
    size_t total;
    while (bridge->alive && (total = nlwks_packet_size(record->buf)) != 0) {
        nlwks_dispatch(bridge, iobuf_rptr(record->buf), total, true);
        if (bridge->resets != resets)
            return;
        nlwks_skip_packet(record->buf);
    }
}

/* The next bytes of the packet under way: to its channel, or skipped. False when `in` holds
 * none. */
static bool nlwks_pass_rest(nlwksbr *bridge)
{
    size_t held = iobuf_size(bridge->in);
    size_t n = bridge->rest < held ? (size_t)bridge->rest : held;
    if (n == 0)
        return false;
    if (bridge->rest_to_app) {
        /* Looked up for every piece: the channel may have ended in between. */
        nlwks_conn *record = nlwks_find_conn(bridge, bridge->rest_app, bridge->rest_conn);
        if (record != NULL && record->fdchan != NULL)
            nlwks_deliver(record, iobuf_rptr(bridge->in), n);
    }
    iobuf_mark_read(bridge->in, n);
    bridge->rest -= n;
    return true;
}

/* An incomplete packet at the head of `in` longer than NLWKS_IN_HOLD: its first fields are
 * handled now, and the rest of it passes through `rest`, a DATA's payload to its channel, any
 * other body nowhere (no handler reads further). An accepted TRANSIT waits whole, as does
 * every shorter packet. False when it is to wait. */
static bool nlwks_begin_long(nlwksbr *bridge)
{
    size_t held = iobuf_size(bridge->in);
    /* Header, then app and conn of DATA, OPEN, CLOSE, or the version and options of INIT. */
    const size_t fields = NL_HEADER_SIZE + 8;
    if (held < fields)
        return false;
    const uint8_t *packet = iobuf_rptr(bridge->in);
    uint8_t type = nl_packet_type(packet);
    uint64_t total = nl_packet_size(packet);
    if (total <= NLWKS_IN_HOLD)
        return false;
    if (type == NL_PACKET_DATA && bridge->initialized) {
        uint32_t app = nl_get_le32(packet + NL_OFFSET_APP);
        uint32_t conn = nl_get_le32(packet + NL_OFFSET_CONN);
        logger *lg = bridge->logger;
        nlwks_packet_log(lg, LOG_LEVEL_DEBUG, "data packet: %llu bytes",
                         (unsigned long long)total);
        vq_log_as(lg, LOG_LEVEL_DEBUG, "nlwks_process_data", "app %u conn %u size %u", app, conn,
                  nl_packet_length(packet) - 8);
        nlwks_conn *record = nlwks_find_conn(bridge, app, conn);
        if (record == NULL || record->fdchan == NULL)
            vq_log_as(lg, LOG_LEVEL_WARNING, "nlwks_process_data", "no such connection %u:%u",
                      app, conn);
        bridge->rest_to_app = 1;
        bridge->rest_app = app;
        bridge->rest_conn = conn;
        iobuf_mark_read(bridge->in, fields);
        bridge->rest = total - fields;
        return true;
    }
    if (type == NL_PACKET_TRANSIT && bridge->initialized && (bridge->flags & NL_OPTION_TRANSIT))
        return false;
    nlwks_dispatch(bridge, packet, total, false);
    /* An INIT has emptied `in`; else it holds the start of this packet only. */
    size_t now = iobuf_size(bridge->in);
    iobuf_mark_read(bridge->in, now);
    bridge->rest_to_app = 0;
    bridge->rest = total - held;
    return true;
}

extern "C" {

nlwksbr *nlwksbr_alloc(logger *logger, nlwksbr_options *options, nlwksbr_output_cb output_cb,
                       void *output_ctx)
{
    nlwksbr *bridge = static_cast<nlwksbr *>(vq_calloc(1, sizeof *bridge));
    if (bridge == NULL)
        return NULL;
    bridge->in = iobuf_create();
    bridge->out = iobuf_create();
    if (bridge->in == NULL || bridge->out == NULL) {
        iobuf_destroy(bridge->in);
        iobuf_destroy(bridge->out);
        vq_free(bridge);
        return NULL;
    }
    bridge->alive = 1;
    TAILQ_INIT(&bridge->conns);
    TAILQ_INIT(&bridge->transits);
    idtable_init(&bridge->transit_ids);
    bridge->logger = logger;
    bridge->options = options;
    bridge->output_cb = output_cb;
    bridge->output_ctx = output_ctx;
    return bridge;
}

void nlwksbr_free(nlwksbr *bridge)
{
    if (bridge == NULL)
        return;
    /* Before the reset, which would drop them. */
    nlwks_app_leave_lingering(bridge);
    nlwks_reset(bridge);
    iobuf_destroy(bridge->in);
    iobuf_destroy(bridge->out);
    vq_free(bridge);
}

int nlwksbr_input_ready(nlwksbr *bridge)
{
    vq_assert(bridge != NULL);
    size_t held = iobuf_size(bridge->in);
    if (held != 0 && bridge->logger != NULL)
        __logdump(bridge->logger, LOG_LEVEL_DUMP, VQ_SRC, __LINE__, __func__,
                  iobuf_rptr(bridge->in), held, "data");
    while (bridge->alive) {
        if (bridge->rest != 0) {
            if (!nlwks_pass_rest(bridge))
                break;
            continue;
        }
        size_t total = nlwks_packet_size(bridge->in);
        if (total == 0) {
            if (!nlwks_begin_long(bridge))
                break;
            continue;
        }
        nlwks_process_packet(bridge, iobuf_rptr(bridge->in), total);
        /* After an INIT `in` is empty: there is nothing left to skip. */
        nlwks_skip_packet(bridge->in);
    }
    return bridge->alive ? 0 : -1;
}

void nlwksbr_set_input_cb(nlwksbr *bridge, nlwksbr_input_cb input_cb)
{
    vq_assert(bridge != NULL);
    bridge->input_cb = input_cb;
}

void nlwksbr_input_check(nlwksbr *bridge)
{
    vq_assert(bridge != NULL);
    size_t held = 0;
    if (bridge->lingering != NULL) {
        for (fdchan *ch = bridge->lingering->set.first; ch != NULL; ch = ch->linger_next)
            held += iobuf_size(ch->write_dir.raw);
    }
    bridge->linger_held = held;
    nlwks_input_mark(bridge);
}

int nlwksbr_message_prefix(unsigned protocol_id)
{
    if (protocol_id == NLWKS_PROTOCOL_PLAIN)
        return 0;
    if (protocol_id == NLWKS_PROTOCOL_ZERO8)
        return NLWKS_ZERO8_PREFIX;
    return -1;
}

int nlwksbr_output_message(nlwksbr *bridge, unsigned protocol_id, uint8_t *message,
                           size_t *prefix)
{
    return nlwksbr_output_message_at(bridge, protocol_id, 0, message, prefix);
}

int nlwksbr_output_message_at(nlwksbr *bridge, unsigned protocol_id, size_t offset,
                              uint8_t *message, size_t *prefix)
{
    vq_assert(bridge != NULL);
    int known = nlwksbr_message_prefix(protocol_id);
    if (known < 0)
        return -1;
    size_t head = (size_t)known;
    *prefix = head;
    size_t held = iobuf_size(bridge->out);
    if (offset >= held)
        return 0;
    size_t n = held - offset;
    if (n > NLWKS_MESSAGE_MAX)
        n = NLWKS_MESSAGE_MAX;
    memset(message, 0, head);
    memcpy(message + head, iobuf_rptr(bridge->out) + offset, n);
    return (int)(head + n);
}

void nlwksbr_output_done(nlwksbr *bridge, size_t n)
{
    vq_assert(bridge != NULL);
    size_t held = iobuf_size(bridge->out);
    iobuf_mark_read(bridge->out, n < held ? n : held);
    if (bridge->paused != 0 && iobuf_size(bridge->out) < NLWKS_OUT_LOW)
        nlwks_app_resume(bridge);
}

} // extern "C"
