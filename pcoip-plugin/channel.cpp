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
// drains, and the peer's receive worker may be waiting the same way for ours. They wait in a
// list of blocks, and one empty job on the transmit queue stands for all those queued before
// the transmit worker takes it, so a flood of answers costs no job items and no copying as
// it grows. Once they fill the context's limit the receive worker takes no input
// (pcoip_process_rx stops) and the peer's bytes stay with the host. The limit is large: two
// plug-ins back to back, both flooded, each hold their answers while their channels are full
// of each other's bytes, and each drains its channel only once it has answered what it took.
static uint64_t answers_limit(const pcoip_ctx *ctx)
{
    uint64_t limit = __atomic_load_n(&ctx->answers_limit, __ATOMIC_RELAXED);
    return limit != 0 ? limit : PCOIP_ANSWERS_LIMIT;
}

// One block of the answers list: answers from begin to end, whole.
struct pcoip_answer_block {
    pcoip_answer_block *next;
    uint32_t begin;
    uint32_t end;
    uint8_t data[16384 - 16];
};

static int32_t queue_answer(pcoip_ctx *ctx, const uint8_t *packet, uint32_t size, const char *function)
{
    bool queued = true, mark = false;
    {
        vq::lock_guard g(&ctx->answers_mutex);
        pcoip_answer_block *b = ctx->answers_last;
        if (!b || b->end + size > sizeof b->data) {
            pcoip_answer_block *fresh = static_cast<pcoip_answer_block *>(vq_malloc(sizeof *fresh));
            if (fresh) {
                fresh->next = NULL;
                fresh->begin = fresh->end = 0;
                if (b)
                    b->next = fresh;
                else
                    ctx->answers_first = fresh;
                ctx->answers_last = b = fresh;
            }
            b = fresh;
        }
        if (b) {
            memcpy(b->data + b->end, packet, size);
            b->end += size;
            ctx->answers_bytes += size;
            mark = !ctx->answers_marked;
            ctx->answers_marked = 1;
        } else {
            queued = false;
        }
    }
    if (mark && worker_submit_nowait(&ctx->tx_worker, NULL, 0) != 0) {
        // No job stands for it, so the transmit worker never sends it: take it back. The
        // receive worker alone appends, so it is still the last.
        vq::lock_guard g(&ctx->answers_mutex);
        ctx->answers_last->end -= size;
        ctx->answers_bytes -= size;
        ctx->answers_marked = 0;
        queued = false;
    }
    if (!queued) {
        vq_log_as(LG, LOG_LEVEL_ERROR, function, "worker_submit() to tx worker error");
        return -1;
    }
    return 0;
}

// Whether the receive worker may act on one more packet: room for two more answers (an
// OPEN may need an ACK and a CLOSE). Otherwise it holds: the transmit worker, which tests
// the flag under the same lock as it takes answers, queues a receive job later.
static bool answers_room(pcoip_ctx *ctx)
{
    vq::lock_guard g(&ctx->answers_mutex);
    uint64_t size = ctx->answers_bytes;
    if (size == 0 || size + 2 * PCOIP_ANSWER_SIZE <= answers_limit(ctx))
        return true;
    __atomic_store_n(&ctx->rx_held, 1, __ATOMIC_RELEASE);
    return false;
}

static bool rx_holding(const pcoip_ctx *ctx) { return __atomic_load_n(&ctx->rx_held, __ATOMIC_ACQUIRE); }

// A CLOSE the receive worker answers with; a failure is logged as pcoip_send_close's.
static void answer_close(pcoip_ctx *ctx, uint32_t app, uint32_t conn)
{
    uint8_t packet[NL_CHANNEL_PACKET_SIZE];
    nl_put_close(packet, app, conn);
    queue_answer(ctx, packet, sizeof packet, "pcoip_send_close");
}

// ---- transit buffers ----

// Whether a whole packet waits at the front of the pool: what a parse leaves there when it
// stops for want of answer slots (or at teardown); otherwise at most the start of one.
static bool whole_packet_waits(const vpool *pool)
{
    return pool->size >= NL_HEADER_SIZE && pool->size >= nl_packet_size(pool->data);
}

static uint64_t transit_bytes_limit(const pcoip_ctx *ctx)
{
    uint64_t limit = __atomic_load_n(&ctx->transit_bytes_limit, __ATOMIC_RELAXED);
    return limit != 0 ? limit : PCOIP_TRANSIT_BYTES_MAX;
}

static uint64_t monotonic_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

// A partial packet dropped past the bounds: one line per burst, the first; a burst ends
// after a second without a drop, and the next line counts the drops it did not show.
// Receive worker only.
static void transit_dropped(pcoip_ctx *ctx, uint32_t conn, uint64_t bytes, const char *bound)
{
    uint64_t now = monotonic_ms(), last = ctx->transit_drop_ms;
    ctx->transit_drop_ms = now;
    if (last != 0 && now - last < 1000) {
        ctx->transit_drops_unshown++;
        return;
    }
    vq_log_as(LG, LOG_LEVEL_ERROR, "pcoip_process_rx",
              "partial TRANSIT packet of %u dropped (%llu bytes): over %s (%llu more since the last such line)",
              conn, (unsigned long long)bytes, bound, (unsigned long long)ctx->transit_drops_unshown);
    ctx->transit_drops_unshown = 0;
}

static void transit_buf_list_remove_locked(pcoip_ctx *ctx, transit_buf *tb)
{
    if (tb->prev)
        tb->prev->next = tb->next;
    else
        ctx->transit_bufs = tb->next;
    if (tb->next)
        tb->next->prev = tb->prev;
    else
        ctx->transit_tail = tb->prev;
    tb->next = tb->prev = NULL;
}

static void transit_buf_unlink_locked(pcoip_ctx *ctx, transit_buf *tb)
{
    idtable_remove(&ctx->transit_ids, tb->conn);
    transit_buf_list_remove_locked(ctx, tb);
    ctx->transit_held -= tb->pool.capacity;
}

static void transit_buf_link_tail_locked(pcoip_ctx *ctx, transit_buf *tb)
{
    tb->next = NULL;
    tb->prev = ctx->transit_tail;
    if (ctx->transit_tail)
        ctx->transit_tail->next = tb;
    else
        ctx->transit_bufs = tb;
    ctx->transit_tail = tb;
}

static void transit_buf_destroy(transit_buf *tb)
{
    vpool_final(&tb->pool);
    vq_free(tb);
}

// A new id when the table is full takes the place of the id used least recently, with any
// partial packet it holds; never one held for a parse. The record comes back unlinked, for
// the caller to destroy without the lock (and the receive worker to log), or null.
static transit_buf *transit_buf_evict_locked(pcoip_ctx *ctx)
{
    for (transit_buf *tb = ctx->transit_bufs; tb; tb = tb->next)
        if (!tb->parsing) {
            transit_buf_unlink_locked(ctx, tb);
            return tb;
        }
    return NULL;
}

static transit_buf *transit_buf_create(pcoip_ctx *ctx, uint32_t conn, uint32_t parsing)
{
    transit_buf *tb = static_cast<transit_buf *>(vq_calloc(1, sizeof *tb));
    if (!tb) {
        vq_log_as(LG, LOG_LEVEL_ERROR, "alloc_transit_buf", "memory allocation error");
        return NULL;
    }
    tb->conn = conn;
    vpool_init(&tb->pool, 0, 0);
    // An id costs about what it holds: a 5-byte partial packet takes a 5-byte block.
    vpool_set_doubling(&tb->pool);
    tb->next = NULL;
    tb->parsing = parsing;
    transit_buf *evicted = NULL;
    {
        vq::lock_guard g(&ctx->list_mutex);
        if (idtable_full(&ctx->transit_ids))
            evicted = transit_buf_evict_locked(ctx);
        if (idtable_add(&ctx->transit_ids, conn, tb) != 0) {
            vq_log_as(LG, LOG_LEVEL_ERROR, "alloc_transit_buf", "memory allocation error");
            vq_free(tb);
            tb = NULL;
        } else {
            transit_buf_link_tail_locked(ctx, tb);
        }
    }
    if (evicted) {
        if (evicted->pool.size > 0)
            transit_dropped(ctx, evicted->conn, evicted->pool.size, "the limit of ids");
        transit_buf_destroy(evicted);
    }
    return tb;
}

static transit_buf *transit_buf_lookup_locked(pcoip_ctx *ctx, uint32_t conn)
{
    return static_cast<transit_buf *>(idtable_find(&ctx->transit_ids, conn));
}

static bool conn_has_client_locked(pcoip_ctx *ctx, uint32_t conn)
{
    for (pcoip_client *c = ctx->clients; c; c = c->next)
        if (__atomic_load_n(&c->conn, __ATOMIC_RELAXED) == conn)
            return true;
    return false;
}

// The buffer of conn, created when missing, held for a parse: its release waits until the
// parse is over (an embedded CLOSE or INIT, or the control worker, may ask for it meanwhile).
// It becomes the id used last.
static transit_buf *transit_buf_hold(pcoip_ctx *ctx, uint32_t conn)
{
    {
        vq::lock_guard g(&ctx->list_mutex);
        transit_buf *tb = transit_buf_lookup_locked(ctx, conn);
        if (tb) {
            tb->parsing = 1;
            if (tb != ctx->transit_tail) {
                transit_buf_list_remove_locked(ctx, tb);
                transit_buf_link_tail_locked(ctx, tb);
            }
            return tb;
        }
    }
    return transit_buf_create(ctx, conn, 1);
}

// After a parse the pool holds at most the start of one packet (or whole packets held for
// answer room): an empty pool gives its block back and a roomy one shrinks to what it holds,
// so an id costs about its partial packet between TRANSITs. Receive worker only.
// before: the block's size when the TRANSIT came.
static void transit_buf_settle(pcoip_ctx *ctx, transit_buf *tb, uint64_t before)
{
    if (tb->pool.size == 0) {
        vpool_reset(&tb->pool);
    } else if (tb->pool.capacity > 2 * tb->pool.size + VPOOL_DEFAULT_STEP) {
        vpool fresh;
        vpool_init(&fresh, 0, 0);
        vpool_set_doubling(&fresh);
        if (vpool_insert(&fresh, VPOOL_APPEND, tb->pool.data, tb->pool.size)) {
            vpool_final(&tb->pool);
            tb->pool = fresh;
        } else {
            vpool_final(&fresh); // kept as it is; it shrinks after a later TRANSIT
        }
    }
    vq::lock_guard g(&ctx->list_mutex);
    ctx->transit_held = ctx->transit_held - before + tb->pool.capacity;
}

// The size of the packet whose start a pool holds, or 0 while its header is incomplete.
static uint64_t partial_packet_size(const vpool *pool)
{
    return pool->size >= NL_HEADER_SIZE ? nl_packet_size(pool->data) : 0;
}

// Drops tb's partial packet: the rest of it is passed over as it comes. Receive worker
// only, on a buffer not held for a parse or held by this parse.
static void transit_buf_drop_partial(pcoip_ctx *ctx, transit_buf *tb, const char *bound)
{
    uint64_t total = partial_packet_size(&tb->pool), held = tb->pool.size;
    tb->skip = total > held ? total - held : 0;
    transit_dropped(ctx, tb->conn, held, bound);
    uint64_t before = tb->pool.capacity;
    vpool_reset(&tb->pool);
    vq::lock_guard g(&ctx->list_mutex);
    ctx->transit_held -= before;
}

// Ends the receive worker's hold of a buffer taken by transit_buf_hold; keep: whole packets
// still wait in it (the parse stopped for want of answer slots), so it stays held, and a
// release asked for meanwhile waits until they are acted on.
static void transit_buf_unhold(pcoip_ctx *ctx, transit_buf *tb, bool keep)
{
    bool release = false;
    {
        vq::lock_guard g(&ctx->list_mutex);
        if (keep)
            return;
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

// Past the byte bound the partial packets of the ids used least recently go first, the one
// just parsed (tb, the last used) only when it alone is over the bound. Never whole packets
// waiting for answer room. Receive worker only.
static void transit_enforce_bytes(pcoip_ctx *ctx, transit_buf *tb)
{
    uint64_t limit = transit_bytes_limit(ctx);
    for (;;) {
        transit_buf *victim = NULL;
        {
            vq::lock_guard g(&ctx->list_mutex);
            if (ctx->transit_held <= limit)
                return;
            // A partial packet shorter than its header stays: its length is not in, so the
            // rest could not be passed over (and it holds 4 bytes at most, its ids bounded).
            for (transit_buf *t = ctx->transit_bufs; t && !victim; t = t->next)
                if (t != tb && !t->parsing && t->pool.size >= NL_HEADER_SIZE)
                    victim = t;
            if (!victim && !whole_packet_waits(&tb->pool) && tb->pool.size >= NL_HEADER_SIZE)
                victim = tb;
            if (!victim)
                return;
            // Held for this drop: no other thread releases it meanwhile.
            if (victim != tb)
                victim->parsing = 1;
        }
        transit_buf_drop_partial(ctx, victim, "the limit of bytes");
        if (victim != tb)
            transit_buf_unhold(ctx, victim, false);
    }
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
        ctx->transit_bufs = NULL;
        ctx->transit_tail = NULL;
        idtable_final(&ctx->transit_ids);
        ctx->transit_held = 0;
    }
    ctx->transit_drop_ms = 0;
    ctx->transit_drops_unshown = 0;
    while (tb) {
        transit_buf *next = tb->next;
        transit_buf_destroy(tb);
        tb = next;
    }
}

uint64_t pcoip_unmark_answers(pcoip_ctx *ctx)
{
    vq::lock_guard g(&ctx->answers_mutex);
    ctx->answers_marked = 0;
    return ctx->answers_bytes;
}

uint32_t pcoip_take_answers(pcoip_ctx *ctx, uint8_t *buf, uint32_t cap, uint64_t *left)
{
    uint32_t n = 0;
    bool wake = false;
    {
        vq::lock_guard g(&ctx->answers_mutex);
        while (pcoip_answer_block *b = ctx->answers_first) {
            while (b->begin < b->end) {
                uint32_t size = (uint32_t)nl_packet_size(b->data + b->begin);
                if (n + size > cap || n + size > *left)
                    break;
                memcpy(buf + n, b->data + b->begin, size);
                n += size;
                b->begin += size;
            }
            if (b->begin < b->end)
                break;
            if (b == ctx->answers_last) { // emptied: filled again from its start
                b->begin = b->end = 0;
                break;
            }
            ctx->answers_first = b->next;
            vq_free(b);
        }
        ctx->answers_bytes -= n;
        if (__atomic_load_n(&ctx->rx_held, __ATOMIC_RELAXED) && ctx->answers_bytes <= answers_limit(ctx) / 2) {
            __atomic_store_n(&ctx->rx_held, 0, __ATOMIC_RELEASE);
            wake = true;
        }
    }
    *left -= n;
    if (wake) {
        // Never waits: the receive worker may be the one this worker's channel waits for.
        uint32_t event = PCOIP_EVENT_RX_DATA;
        worker_submit_nowait(&ctx->rx_worker, &event, sizeof event);
    }
    return n;
}

void pcoip_drop_answers(pcoip_ctx *ctx)
{
    vq::lock_guard g(&ctx->answers_mutex);
    while (pcoip_answer_block *b = ctx->answers_first) {
        ctx->answers_first = b->next;
        vq_free(b);
    }
    ctx->answers_last = NULL;
    ctx->answers_bytes = 0;
    ctx->answers_marked = 0;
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

// The packet handlers are steps of pcoip_process_rx and log under its name.
#define RX_FUNCTION "pcoip_process_rx"
#define RX_LOG(level, ...) vq_log_as(LG, level, RX_FUNCTION, __VA_ARGS__)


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
    if (ctx->role == PCOIP_ROLE_CLIENT) {
        remove_all_clients(ctx);
        linger_drop_all(ctx); // a reset: closed channels' last bytes go too
    }
    if (length < NL_MIN_INIT) {
        RX_LOG(LOG_LEVEL_WARNING, "size mismatch in INIT command");
        return;
    }
    uint32_t version = nl_get_le32(p + NL_OFFSET_VERSION);
    if (version != NL_PROTOCOL_VERSION) {
        RX_LOG(LOG_LEVEL_WARNING, "verion incompatible (%u)", version);
        return;
    }
    uint32_t options = length >= 8 ? nl_get_le32(p + NL_OFFSET_OPTIONS) : 0;
    RX_LOG(LOG_LEVEL_DEBUG, "INIT. Version %u", version);
    RX_LOG(LOG_LEVEL_DEBUG, "INIT. Options 0x%x", options);
    if (ctx->role == PCOIP_ROLE_SERVER) {
        __atomic_store_n(&ctx->init_answered, 1, __ATOMIC_RELEASE);
        return;
    }
    uint8_t answer[NL_INIT_OPTIONS_SIZE];
    nl_put_init(answer, options & NL_OPTION_TRANSIT, 1);
    queue_answer(ctx, answer, sizeof answer, RX_FUNCTION);
}

static void handle_data(pcoip_ctx *ctx, bool transit_rule, const uint8_t *p, uint32_t length)
{
    if (length < NL_MIN_DATA) {
        RX_LOG(LOG_LEVEL_WARNING, "size mismatch in DATA command");
        return;
    }
    uint32_t app = nl_get_le32(p + NL_OFFSET_APP);
    uint32_t conn = nl_get_le32(p + NL_OFFSET_CONN);
    if (transit_rule && transit_unfinished(ctx, conn)) {
        RX_LOG(LOG_LEVEL_ERROR, "DATA packet before end of transit");
        return;
    }
    pcoip_client *c = find_client(ctx, app, &conn);
    if (!c) {
        RX_LOG(LOG_LEVEL_DEBUG, "DATA command for unknown client");
        return;
    }
    uint32_t n = length - 8;
    bool ok = n == 0 || client_append_output(c, p + NL_OFFSET_PAYLOAD, n) == 0;
    free_client(ctx, c, 0);
    if (!ok)
        RX_LOG(LOG_LEVEL_ERROR, "memory allocation error");
    else
        RX_LOG(LOG_LEVEL_DEBUG, "DATA. Client %u:%u. Size %u", app, conn, n);
}

static void handle_open(pcoip_ctx *ctx, bool transit_rule, const uint8_t *p, uint32_t length)
{
    if (ctx->role == PCOIP_ROLE_SERVER) {
        RX_LOG(LOG_LEVEL_WARNING, "inapropriate OPEN command for agent");
        return;
    }
    if (length != 8) {
        RX_LOG(LOG_LEVEL_WARNING, "size mismatch in OPEN command");
        return;
    }
    uint32_t app = nl_get_le32(p + NL_OFFSET_APP);
    uint32_t conn = nl_get_le32(p + NL_OFFSET_CONN);
    if (transit_rule && transit_unfinished(ctx, conn)) {
        RX_LOG(LOG_LEVEL_ERROR, "OPEN packet before end of transit");
        return;
    }
    uint32_t status;
    pcoip_client *created = NULL;
    pcoip_client *c = find_client(ctx, app, &conn);
    if (c) {
        status = NL_ACK_ALREADY_OPENED;
        free_client(ctx, c, 0);
    } else {
        created = alloc_client(ctx, app, conn, 0);
        status = created ? NL_ACK_OPENED : NL_ACK_REFUSED;
    }
    RX_LOG(LOG_LEVEL_DEBUG, "OPEN. Client %u:%u. Status %u", app, conn, status);
    // Queued before the client's I/O thread starts: the ACK leaves ahead of its DATA.
    uint8_t ack[NL_ACK_SIZE];
    nl_put_ack(ack, app, conn, status);
    if (queue_answer(ctx, ack, sizeof ack, RX_FUNCTION) != 0) {
        if (created)
            free_client(ctx, created, 1);
        return;
    }
    if (!created)
        return;
    if (start_client(created) != 0) {
        RX_LOG(LOG_LEVEL_ERROR, "cannot start client");
        free_client(ctx, created, 1);
        // The peer has the ACK 0 already: tell it the channel is gone.
        answer_close(ctx, app, conn);
        return;
    }
    free_client(ctx, created, 0);
}

static void handle_ack(pcoip_ctx *ctx, const uint8_t *p, uint32_t length)
{
    if (ctx->role == PCOIP_ROLE_CLIENT) {
        RX_LOG(LOG_LEVEL_WARNING, "inapropriate ACK command for client");
        return;
    }
    if (length != 12) {
        RX_LOG(LOG_LEVEL_WARNING, "size mismatch in ACK command");
        return;
    }
    uint32_t app = nl_get_le32(p + NL_OFFSET_APP);
    uint32_t conn = nl_get_le32(p + NL_OFFSET_CONN);
    uint32_t status = nl_get_le32(p + NL_OFFSET_STATUS);
    if (status != NL_ACK_OPENED) {
        RX_LOG(LOG_LEVEL_INFO, "got ACK with status %lu", (unsigned long)status);
        return;
    }
    pcoip_client *c = find_client(ctx, app, &conn);
    int32_t r = PCOIP_CONN_SPENT;
    if (c) {
        r = connect_agent_client(c, conn);
        free_client(ctx, c, 0);
    }
    // An id that is not on offer is as unknown as one never offered.
    if (r == PCOIP_CONN_SPENT)
        RX_LOG(LOG_LEVEL_ERROR, "ACK for unknown client");
    // The peer holds the channel open: tell it there is none, or that the local socket
    // could not be reached.
    if (r != 0)
        answer_close(ctx, app, conn);
}

static void handle_close(pcoip_ctx *ctx, bool transit_rule, const uint8_t *p, uint32_t length)
{
    if (length != 8) {
        RX_LOG(LOG_LEVEL_WARNING, "size mismatch in CLOSE command");
        return;
    }
    uint32_t app = nl_get_le32(p + NL_OFFSET_APP);
    uint32_t conn = nl_get_le32(p + NL_OFFSET_CONN);
    if (transit_rule && transit_unfinished(ctx, conn)) {
        RX_LOG(LOG_LEVEL_ERROR, "CLOSE packet before end of transit");
        return;
    }
    RX_LOG(LOG_LEVEL_DEBUG, "CLOSE. Client %u:%u", app, conn);
    pcoip_client *c = find_client(ctx, app, &conn);
    if (!c)
        return;
    // The channel ends here; its socket first writes out what came ahead of the CLOSE.
    client_end_channel(ctx, c, conn, 1);
}

static void handle_transit(pcoip_ctx *ctx, uint32_t transit_allowed, const uint8_t *p, uint32_t length)
{
    if (!transit_allowed) {
        RX_LOG(LOG_LEVEL_ERROR, "TRANSIT command not allowed");
        return;
    }
    if (length < NL_MIN_TRANSIT) {
        RX_LOG(LOG_LEVEL_WARNING, "size mismatch in TRANSIT command");
        return;
    }
    uint32_t conn = nl_get_le32(p + NL_OFFSET_TRANSIT_CONN);
    transit_buf *tb = transit_buf_hold(ctx, conn);
    if (!tb) {
        RX_LOG(LOG_LEVEL_ERROR, "unable to allocate transit buffer");
        return;
    }
    const uint8_t *bytes = p + NL_OFFSET_TRANSIT_BYTES;
    uint32_t n = length - 4;
    // The rest of a packet dropped past the bounds is passed over.
    uint32_t skipped = tb->skip < n ? (uint32_t)tb->skip : n;
    tb->skip -= skipped;
    bytes += skipped;
    n -= skipped;
    bool held = false;
    uint64_t before = tb->pool.capacity;
    if (n > 0 && !vpool_insert(&tb->pool, VPOOL_APPEND, bytes, n)) {
        RX_LOG(LOG_LEVEL_ERROR, "memory allocation error");
    } else if (tb->pool.size > 0) {
        uint64_t inner = pcoip_process_rx(ctx, 0, tb->pool.data, tb->pool.size);
        if (inner > 0)
            vpool_truncate(&tb->pool, 0, inner, 0);
        // Stopped for want of answer slots: the rest is parsed first when input is taken
        // again, before any later packet, and the buffer stays until then.
        held = whole_packet_waits(&tb->pool);
        if (held) {
            ctx->held_transit = 1;
            ctx->held_transit_conn = conn;
        }
    }
    transit_buf_settle(ctx, tb, before);
    transit_enforce_bytes(ctx, tb);
    transit_buf_unhold(ctx, tb, held);
}

// Parses what a held transit buffer still holds; false while whole packets still wait there.
static bool resume_held_transit(pcoip_ctx *ctx)
{
    if (!ctx->held_transit)
        return true;
    ctx->held_transit = 0;
    transit_buf *tb;
    {
        // Still listed: a held buffer is released only once its packets are acted on.
        vq::lock_guard g(&ctx->list_mutex);
        tb = transit_buf_lookup_locked(ctx, ctx->held_transit_conn);
    }
    if (!tb)
        return true;
    uint64_t before = tb->pool.capacity;
    uint64_t inner = pcoip_process_rx(ctx, 0, tb->pool.data, tb->pool.size);
    if (inner > 0)
        vpool_truncate(&tb->pool, 0, inner, 0);
    bool held = whole_packet_waits(&tb->pool);
    ctx->held_transit = held;
    transit_buf_settle(ctx, tb, before);
    transit_buf_unhold(ctx, tb, held);
    return !held;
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
        if (!answers_room(ctx))
            break; // the packet stays for when the transmit worker has sent some answers
        // The session is ending: what is left goes with it, and the exit does not wait for
        // the receive worker to act on it.
        if (tearing_down(ctx))
            break;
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
        if (ctx->held_transit)
            break; // a TRANSIT's embedded packets ran out of answer slots
    }
    return offset;
}

int32_t pcoip_rx_cb(dynqueue_item *job, void *context, void *, worker *)
{
    pcoip_ctx *ctx = static_cast<pcoip_ctx *>(context);
    if (job->size == 0 || job->data[0] != PCOIP_EVENT_RX_DATA)
        return 0;
    // While held the bytes stay with the host; the job that ends the hold comes later.
    if (rx_holding(ctx) || !resume_held_transit(ctx))
        return 0;
    vpool *pool = &ctx->rx_pool;
    // Whole packets that a hold left in the pool come first; while any still wait, the
    // bytes stay with the host: the pool holds no more than one take from the host.
    if (whole_packet_waits(pool)) {
        uint64_t consumed = pcoip_process_rx(ctx, ctx->role == PCOIP_ROLE_CLIENT, pool->data, pool->size);
        if (consumed > 0)
            vpool_truncate(pool, 0, consumed, 0);
        // Held again, in the pool or in a TRANSIT it ended with: the job that ends the hold
        // comes later.
        if (whole_packet_waits(pool) || ctx->held_transit)
            return 0;
    }
    vchan_api *api = ctx->api;
    uint32_t pending = 0;
    if (api->vchan_rx_size(ctx->session_chan, &pending) != 0 || pending == 0)
        return 0;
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
        nanosleep(&ts, NULL);
    }
    (*round)++;
}

extern "C" {

// Sends one packet, or whole packets back to back, retrying while the channel is busy, until
// the worker stops. Returns the bytes sent: fewer than left after a failed send (logged) or
// when the worker stops.
static uint64_t send_packet(pcoip_ctx *ctx, const uint8_t *p, uint64_t left, worker *w)
{
    unsigned round = 0;
    uint64_t done = 0;
    vq_log_as(LG, LOG_LEVEL_DEBUG, "pcoip_tx_cb", "sending %u bytes", (unsigned)left);
    while (left > 0 && !__atomic_load_n(&w->stop, __ATOMIC_ACQUIRE)) {
        uint32_t offer = left > UINT32_MAX ? UINT32_MAX : (uint32_t)left;
        uint32_t sent = 0;
        int32_t r = ctx->api->pcoip_vchan_send(ctx->session_chan, p, offer, &sent, 0);
        if (r != 0 && r != PCOIP_SEND_BUSY) {
            vq_log_as(LG, LOG_LEVEL_ERROR, "pcoip_tx_cb", "pcoip_vchan_send() error");
            return done;
        }
        __logdump(LG, LOG_LEVEL_DUMP, VQ_SRC, __LINE__, "pcoip_tx_cb", p, left, "tx packet");
        if (sent > offer)
            sent = offer;
        p += sent;
        left -= sent;
        done += sent;
        if (sent > 0) {
            round = 0;
            continue;
        }
        if (tearing_down(ctx))
            return done;
        busy_backoff(&round);
    }
    return done;
}

// Sends answers taken together; a failed send drops the rest of that answer only, as it
// would drop the rest of a packet of its own.
static void send_answers(pcoip_ctx *ctx, const uint8_t *p, uint64_t size, worker *w)
{
    uint64_t at = 0;
    while (at < size && !__atomic_load_n(&w->stop, __ATOMIC_ACQUIRE)) {
        uint64_t end = at + send_packet(ctx, p + at, size - at, w);
        if (end == size)
            return;
        // Past the answer the send stopped in.
        at = 0;
        while (at <= end)
            at += nl_packet_size(p + at);
    }
}

int32_t pcoip_tx_cb(dynqueue_item *job, void *context, void *, worker *w)
{
    pcoip_ctx *ctx = static_cast<pcoip_ctx *>(context);
    if (job->size > 0) {
        send_packet(ctx, job->data, job->size, w);
        return 0;
    }
    // An empty job stands for the receive worker's answers queued before it was taken.
    uint64_t left = pcoip_unmark_answers(ctx);
    uint8_t answers[4096];
    while (left > 0 && !__atomic_load_n(&w->stop, __ATOMIC_ACQUIRE)) {
        uint32_t n = pcoip_take_answers(ctx, answers, sizeof answers, &left);
        if (n == 0)
            break;
        send_answers(ctx, answers, n, w);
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
    if (ctx->role == PCOIP_ROLE_SERVER)
        vq_log_debug(LG, "disconnecting client %u:%u", app, conn);
    else
        vq_log_debug(LG, "destroying client %u:%u", app, conn);
    if (!client_end_channel(ctx, c, conn, 0)) {
        vq_log_debug(LG, "client %u:%u ended already", app, conn);
        return 0;
    }
    pcoip_send_close(ctx, app, conn);
    return 0;
}

} // extern "C"
