// The channel's jobs: receive and parse on the receive worker, send on the transmit worker,
// client teardown on the control worker; the packet handlers of both roles and the transit
// buffers that reassemble TRANSIT streams.
#include <sched.h>
#include <string.h>
#include <time.h>

#include "alloc.h"
#include "assert-log.h"
#include "lock-guard.h"
#include "nlwire.h"
#include "pcoip-plugin.h"

static const char VQ_SRC[] = "vqpcoipbr";
#define LG (&pcoip_logger)

static bool tearing_down(const pcoip_ctx *ctx) { return __atomic_load_n(&ctx->tearing_down, __ATOMIC_ACQUIRE); }

// The receive worker's own answers (INIT, ACK, CLOSE) never wait for the transmit worker:
// back to back, that worker waits on a busy channel that only the peer's receive worker
// drains, and the peer's receive worker may be waiting the same way for ours. Each answer
// answers one packet of the peer's, so what queues up is bounded by what the peer sent; the
// bulk of the traffic, DATA, still waits in its I/O threads.
static int32_t queue_answer(pcoip_ctx *ctx, const uint8_t *packet, uint32_t size, const char *function)
{
    if (worker_submit_nowait(&ctx->tx_worker, packet, size) != 0) {
        vq_log_as(LG, LOG_LEVEL_ERROR, function, "worker_submit() to tx worker error");
        return -1;
    }
    return 0;
}

static void answer_close(pcoip_ctx *ctx, uint32_t app, uint32_t conn, const char *function)
{
    uint8_t packet[NL_CHANNEL_PACKET_SIZE];
    nl_put_close(packet, app, conn);
    queue_answer(ctx, packet, sizeof packet, function);
}

// ---- transit buffers ----

static transit_buf *transit_buf_create(pcoip_ctx *ctx, uint32_t conn, uint32_t parsing)
{
    transit_buf *tb = static_cast<transit_buf *>(vq_calloc(1, sizeof *tb));
    if (!tb) {
        vq_log_as(LG, LOG_LEVEL_ERROR, "alloc_transit_buf", "memory allocation error");
        return nullptr;
    }
    tb->conn = conn;
    vpool_init(&tb->pool, 0, 0);
    tb->next = nullptr;
    tb->parsing = parsing;
    vq::lock_guard g(&ctx->list_mutex);
    transit_buf **tail = &ctx->transit_bufs;
    while (*tail)
        tail = &(*tail)->next;
    *tail = tb;
    return tb;
}

static transit_buf *transit_buf_lookup_locked(pcoip_ctx *ctx, uint32_t conn)
{
    for (transit_buf *tb = ctx->transit_bufs; tb; tb = tb->next)
        if (tb->conn == conn)
            return tb;
    return nullptr;
}

static bool conn_has_client_locked(pcoip_ctx *ctx, uint32_t conn)
{
    for (pcoip_client *c = ctx->clients; c; c = c->next)
        if (__atomic_load_n(&c->conn, __ATOMIC_RELAXED) == conn)
            return true;
    return false;
}

static void transit_buf_unlink_locked(pcoip_ctx *ctx, transit_buf *tb)
{
    for (transit_buf **p = &ctx->transit_bufs; *p; p = &(*p)->next)
        if (*p == tb) {
            *p = tb->next;
            return;
        }
}

static void transit_buf_destroy(transit_buf *tb)
{
    vpool_final(&tb->pool);
    vq_free(tb);
}

// The buffer of conn, created when missing, held for a parse: its release waits until the
// parse is over (an embedded CLOSE or INIT, or the control worker, may ask for it meanwhile).
static transit_buf *transit_buf_hold(pcoip_ctx *ctx, uint32_t conn)
{
    {
        vq::lock_guard g(&ctx->list_mutex);
        transit_buf *tb = transit_buf_lookup_locked(ctx, conn);
        if (tb) {
            tb->parsing = 1;
            return tb;
        }
    }
    return transit_buf_create(ctx, conn, 1);
}

static void transit_buf_unhold(pcoip_ctx *ctx, transit_buf *tb)
{
    bool release = false;
    {
        vq::lock_guard g(&ctx->list_mutex);
        tb->parsing = 0;
        if (tb->release_pending) {
            tb->release_pending = 0;
            if (!conn_has_client_locked(ctx, tb->conn)) {
                transit_buf_unlink_locked(ctx, tb);
                release = true;
            }
        }
    }
    if (release)
        transit_buf_destroy(tb);
}

extern "C" {

transit_buf *alloc_transit_buf(pcoip_ctx *ctx, uint32_t conn) { return transit_buf_create(ctx, conn, 0); }

transit_buf *find_transit_buf(pcoip_ctx *ctx, uint32_t conn)
{
    vq::lock_guard g(&ctx->list_mutex);
    return transit_buf_lookup_locked(ctx, conn);
}

void free_transit_buf(pcoip_ctx *ctx, uint32_t conn)
{
    transit_buf *tb;
    {
        vq::lock_guard g(&ctx->list_mutex);
        if (conn_has_client_locked(ctx, conn))
            return;
        tb = transit_buf_lookup_locked(ctx, conn);
        if (!tb)
            return;
        if (tb->parsing) {
            tb->release_pending = 1;
            return;
        }
        transit_buf_unlink_locked(ctx, tb);
    }
    transit_buf_destroy(tb);
}

void free_all_transit_bufs(pcoip_ctx *ctx)
{
    transit_buf *tb;
    {
        vq::lock_guard g(&ctx->list_mutex);
        tb = ctx->transit_bufs;
        ctx->transit_bufs = nullptr;
    }
    while (tb) {
        transit_buf *next = tb->next;
        transit_buf_destroy(tb);
        tb = next;
    }
}

int32_t pcoip_send_close(pcoip_ctx *ctx, uint32_t app, uint32_t conn)
{
    uint8_t packet[NL_CHANNEL_PACKET_SIZE];
    nl_put_close(packet, app, conn);
    if (worker_submit(&ctx->tx_worker, packet, sizeof packet) != 0) {
        vq_log_error(LG, "worker_submit() to tx worker error");
        return -1;
    }
    return 0;
}

} // extern "C"

// ---- packets ----

// The transit rule: while the transit buffer of conn holds a partial embedded packet, the
// connection's packets must come inside TRANSIT.
static bool transit_unfinished(pcoip_ctx *ctx, uint32_t conn)
{
    vq::lock_guard g(&ctx->list_mutex);
    transit_buf *tb = transit_buf_lookup_locked(ctx, conn);
    return tb && tb->pool.size > 0;
}

static void handle_init(pcoip_ctx *ctx, const uint8_t *p, uint32_t length)
{
    if (ctx->role == PCOIP_ROLE_CLIENT)
        remove_all_clients(ctx);
    if (length < NL_MIN_INIT) {
        vq_log_warning(LG, "size mismatch in INIT command");
        return;
    }
    uint32_t version = nl_get_le32(p + NL_OFFSET_VERSION);
    if (version != NL_PROTOCOL_VERSION) {
        vq_log_warning(LG, "verion incompatible (%u)", version);
        return;
    }
    uint32_t options = length >= 8 ? nl_get_le32(p + NL_OFFSET_OPTIONS) : 0;
    vq_log_debug(LG, "INIT. Version %u", version);
    vq_log_debug(LG, "INIT. Options 0x%x", options);
    if (ctx->role == PCOIP_ROLE_SERVER) {
        __atomic_store_n(&ctx->init_answered, 1, __ATOMIC_RELEASE);
        return;
    }
    uint8_t answer[NL_INIT_OPTIONS_SIZE];
    nl_put_init(answer, options & NL_OPTION_TRANSIT, 1);
    queue_answer(ctx, answer, sizeof answer, __func__);
}

static void handle_data(pcoip_ctx *ctx, bool transit_rule, const uint8_t *p, uint32_t length)
{
    if (length < NL_MIN_DATA) {
        vq_log_warning(LG, "size mismatch in DATA command");
        return;
    }
    uint32_t app = nl_get_le32(p + NL_OFFSET_APP);
    uint32_t conn = nl_get_le32(p + NL_OFFSET_CONN);
    if (transit_rule && transit_unfinished(ctx, conn)) {
        vq_log_error(LG, "DATA packet before end of transit");
        return;
    }
    pcoip_client *c = find_client(ctx, app, &conn);
    if (!c) {
        vq_log_debug(LG, "DATA command for unknown client");
        return;
    }
    uint32_t n = length - 8;
    bool ok = n == 0 || client_append_output(c, p + NL_OFFSET_PAYLOAD, n) == 0;
    free_client(ctx, c, 0);
    if (!ok)
        vq_log_error(LG, "memory allocation error");
    else
        vq_log_debug(LG, "DATA. Client %u:%u. Size %u", app, conn, n);
}

static void handle_open(pcoip_ctx *ctx, bool transit_rule, const uint8_t *p, uint32_t length)
{
    if (ctx->role == PCOIP_ROLE_SERVER) {
        vq_log_warning(LG, "inapropriate OPEN command for agent");
        return;
    }
    if (length != 8) {
        vq_log_warning(LG, "size mismatch in OPEN command");
        return;
    }
    uint32_t app = nl_get_le32(p + NL_OFFSET_APP);
    uint32_t conn = nl_get_le32(p + NL_OFFSET_CONN);
    if (transit_rule && transit_unfinished(ctx, conn)) {
        vq_log_error(LG, "OPEN packet before end of transit");
        return;
    }
    uint32_t status;
    pcoip_client *created = nullptr;
    pcoip_client *c = find_client(ctx, app, &conn);
    if (c) {
        status = NL_ACK_ALREADY_OPENED;
        free_client(ctx, c, 0);
    } else {
        created = alloc_client(ctx, app, conn, 0);
        status = created ? NL_ACK_OPENED : NL_ACK_REFUSED;
    }
    vq_log_debug(LG, "OPEN. Client %u:%u. Status %u", app, conn, status);
    // Queued before the client's I/O thread starts: the ACK leaves ahead of its DATA.
    uint8_t ack[NL_ACK_SIZE];
    nl_put_ack(ack, app, conn, status);
    if (queue_answer(ctx, ack, sizeof ack, __func__) != 0) {
        if (created)
            free_client(ctx, created, 1);
        return;
    }
    if (!created)
        return;
    if (start_client(created) != 0) {
        vq_log_error(LG, "cannot start client");
        free_client(ctx, created, 1);
        // The peer has the ACK 0 already: tell it the channel is gone.
        answer_close(ctx, app, conn, "pcoip_send_close");
        return;
    }
    free_client(ctx, created, 0);
}

static void handle_ack(pcoip_ctx *ctx, const uint8_t *p, uint32_t length)
{
    if (ctx->role == PCOIP_ROLE_CLIENT) {
        vq_log_warning(LG, "inapropriate ACK command for client");
        return;
    }
    if (length != 12) {
        vq_log_warning(LG, "size mismatch in ACK command");
        return;
    }
    uint32_t app = nl_get_le32(p + NL_OFFSET_APP);
    uint32_t conn = nl_get_le32(p + NL_OFFSET_CONN);
    uint32_t status = nl_get_le32(p + NL_OFFSET_STATUS);
    if (status != NL_ACK_OPENED) {
        vq_log_info(LG, "got ACK with status %lu", (unsigned long)status);
        return;
    }
    pcoip_client *c = find_client(ctx, app, &conn);
    if (!c) {
        vq_log_error(LG, "ACK for unknown client");
        answer_close(ctx, app, conn, "pcoip_send_close");
        return;
    }
    int32_t r = connect_agent_client(c);
    free_client(ctx, c, 0);
    // The peer holds the channel open: tell it the local socket could not be reached.
    if (r != 0)
        answer_close(ctx, app, conn, "pcoip_send_close");
}

static void handle_close(pcoip_ctx *ctx, bool transit_rule, const uint8_t *p, uint32_t length)
{
    if (length != 8) {
        vq_log_warning(LG, "size mismatch in CLOSE command");
        return;
    }
    uint32_t app = nl_get_le32(p + NL_OFFSET_APP);
    uint32_t conn = nl_get_le32(p + NL_OFFSET_CONN);
    if (transit_rule && transit_unfinished(ctx, conn)) {
        vq_log_error(LG, "CLOSE packet before end of transit");
        return;
    }
    vq_log_debug(LG, "CLOSE. Client %u:%u", app, conn);
    pcoip_client *c = find_client(ctx, app, &conn);
    if (!c)
        return;
    if (ctx->role == PCOIP_ROLE_SERVER) {
        disconnect_agent_client(c);
        free_client(ctx, c, 0);
    } else {
        free_client(ctx, c, 1);
    }
}

static void handle_transit(pcoip_ctx *ctx, uint32_t transit_allowed, const uint8_t *p, uint32_t length)
{
    if (!transit_allowed) {
        vq_log_error(LG, "TRANSIT command not allowed");
        return;
    }
    if (length < NL_MIN_TRANSIT) {
        vq_log_warning(LG, "size mismatch in TRANSIT command");
        return;
    }
    uint32_t conn = nl_get_le32(p + NL_OFFSET_TRANSIT_CONN);
    transit_buf *tb = transit_buf_hold(ctx, conn);
    if (!tb) {
        vq_log_error(LG, "unable to allocate transit buffer");
        return;
    }
    uint32_t n = length - 4;
    if (n > 0 && !vpool_insert(&tb->pool, VPOOL_APPEND, p + NL_OFFSET_TRANSIT_BYTES, n)) {
        vq_log_error(LG, "memory allocation error");
    } else if (tb->pool.size > 0) {
        uint64_t inner = pcoip_process_rx(ctx, 0, tb->pool.data, tb->pool.size);
        if (inner > 0)
            vpool_truncate(&tb->pool, 0, inner, 0);
    }
    transit_buf_unhold(ctx, tb);
}

extern "C" {

uint64_t pcoip_process_rx(pcoip_ctx *ctx, uint32_t transit_allowed, const uint8_t *data, uint64_t count)
{
    uint64_t offset = 0;
    while (offset < count) {
        if (count - offset < NL_HEADER_SIZE)
            break;
        const uint8_t *p = data + offset;
        uint64_t size = nl_packet_size(p); // 64 bits: a length near 2^32 never wraps
        if (count - offset < size)
            break;
        uint32_t length = nl_packet_length(p);
        bool transit_rule = transit_allowed != 0;
        switch (nl_packet_type(p)) {
        case NL_PACKET_INIT:
            handle_init(ctx, p, length);
            break;
        case NL_PACKET_DATA:
            handle_data(ctx, transit_rule, p, length);
            break;
        case NL_PACKET_OPEN:
            handle_open(ctx, transit_rule, p, length);
            break;
        case NL_PACKET_ACK:
            handle_ack(ctx, p, length);
            break;
        case NL_PACKET_CLOSE:
            handle_close(ctx, transit_rule, p, length);
            break;
        case NL_PACKET_TRANSIT:
            handle_transit(ctx, transit_allowed, p, length);
            break;
        default: // undefined types are skipped unread
            break;
        }
        offset += size;
    }
    return offset;
}

int32_t pcoip_rx_cb(dynqueue_item *job, void *context, void *, worker *)
{
    pcoip_ctx *ctx = static_cast<pcoip_ctx *>(context);
    if (job->size == 0 || job->data[0] != PCOIP_EVENT_RX_DATA)
        return 0;
    vchan_api *api = ctx->api;
    uint32_t pending = 0;
    if (api->vchan_rx_size(ctx->session_chan, &pending) != 0 || pending == 0)
        return 0;
    vpool *pool = &ctx->rx_pool;
    uint64_t old = pool->size;
    // Channel bytes land straight behind the unparsed ones: copied once on the way in.
    uint8_t *room = vpool_expand(pool, VPOOL_APPEND, pending);
    if (!room)
        return 0; // the bytes stay with the host until a later receive job
    uint32_t received = 0;
    if (api->vchan_receive(ctx->session_chan, room, pending, &received, 0) != 0 || received == 0) {
        vpool_truncate(pool, 0, old, 1);
        return 0;
    }
    if (received < pending)
        vpool_truncate(pool, 0, old + received, 1);
    uint64_t consumed = pcoip_process_rx(ctx, ctx->role == PCOIP_ROLE_CLIENT, pool->data, pool->size);
    if (consumed > 0)
        vpool_truncate(pool, 0, consumed, 0);
    return 0;
}

} // extern "C"

// A channel that takes nothing is retried after a pause that grows from a yield to short
// sleeps, capped well under a millisecond: no core spins on a busy channel, and a channel
// that frees up soon is served soon. Bytes are never reordered or dropped.
static void busy_backoff(unsigned *round)
{
    if (*round < 3) {
        sched_yield();
    } else {
        unsigned shift = *round - 3 < 5 ? *round - 3 : 5;
        struct timespec ts = {0, (long)(5000u << shift)}; // 5 us up to 160 us
        nanosleep(&ts, nullptr);
    }
    (*round)++;
}

extern "C" {

int32_t pcoip_tx_cb(dynqueue_item *job, void *context, void *, worker *w)
{
    pcoip_ctx *ctx = static_cast<pcoip_ctx *>(context);
    const uint8_t *p = job->data;
    uint64_t left = job->size;
    unsigned round = 0;
    vq_log_debug(LG, "sending %u bytes", (unsigned)left);
    while (left > 0 && !__atomic_load_n(&w->stop, __ATOMIC_ACQUIRE)) {
        uint32_t offer = left > UINT32_MAX ? UINT32_MAX : (uint32_t)left;
        uint32_t sent = 0;
        int32_t r = ctx->api->pcoip_vchan_send(ctx->session_chan, p, offer, &sent, 0);
        if (r != 0 && r != PCOIP_SEND_BUSY) {
            vq_log_error(LG, "pcoip_vchan_send() error");
            return 0;
        }
        __logdump(LG, LOG_LEVEL_DUMP, VQ_SRC, __LINE__, __func__, p, left, "tx packet");
        if (sent > offer)
            sent = offer;
        p += sent;
        left -= sent;
        if (sent > 0) {
            round = 0;
            continue;
        }
        if (tearing_down(ctx))
            return 0;
        busy_backoff(&round);
    }
    return 0;
}

int32_t pcoip_ctrl_cb(dynqueue_item *job, void *context, void *, worker *)
{
    pcoip_ctx *ctx = static_cast<pcoip_ctx *>(context);
    if (job->size != 8) {
        vq_log_debug(LG, "size (%u) mismatch in request", (unsigned)job->size);
        return 0;
    }
    uint32_t app, conn;
    memcpy(&app, job->data, 4);
    memcpy(&conn, job->data + 4, 4);
    pcoip_client *c = find_client(ctx, app, &conn);
    if (!c) {
        vq_log_debug(LG, "unknown client %u:%u", app, conn);
        return 0;
    }
    if (ctx->role == PCOIP_ROLE_SERVER) {
        vq_log_debug(LG, "disconnecting client %u:%u", app, conn);
        disconnect_agent_client(c);
        free_client(ctx, c, 0);
    } else {
        vq_log_debug(LG, "destroying client %u:%u", app, conn);
        free_client(ctx, c, 1);
    }
    pcoip_send_close(ctx, app, conn);
    return 0;
}

} // extern "C"
