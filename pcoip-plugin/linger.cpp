// Closed channels' sockets: when the peer closes a channel, the bytes it sent ahead of its
// CLOSE may still wait in the client's output pool. The channel leaves the tables at once
// (the same app:conn can be opened again), and its socket and those bytes go to one thread
// of the session that ends it as a TCP close ends a connection: it writes the bytes out
// without blocking, then shuts its writing down so the application reads its end of stream,
// and closes once the application closes its end. Meanwhile what the application sends is
// read and thrown away: an application that answers what it reads never blocks in its write,
// and nothing it wrote is left unread at the close, which would turn its end of stream into a
// reset. An application that stops reading is given up on after ctx->linger_limit_ms without
// progress, one that fails at once, one that keeps its end open after ctx->linger_shut_ms;
// each is logged. An application that ended its writing before the channel closed gets what
// was queued for it the same way, then its end of stream, and its socket closes at once.
//
// The budget: a lingering socket holds its own descriptor and nothing else (one thread and one
// wake-up descriptor serve them all). Those that only wait for the application's close are
// closed oldest first when the session's lingering sockets pass ctx->linger_budget, or when any
// part of the process lacks a descriptor (linger_reclaim_one); nothing of ours is lost then.
// Lines are logged once linger_mutex is released: the log writer may come here for a
// descriptor.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "alloc.h"
#include "assert-log.h"
#include "lock-guard.h"
#include "pcoip-plugin.h"

static const char VQ_SRC[] = "vqpcoipbr";
#define LG (&pcoip_logger)

static uint64_t monotonic_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

// Atomic: a test may shorten them while the session runs.
static uint64_t linger_limit(const pcoip_ctx *ctx) { return __atomic_load_n(&ctx->linger_limit_ms, __ATOMIC_RELAXED); }
static uint64_t linger_shut_limit(const pcoip_ctx *ctx)
{
    return __atomic_load_n(&ctx->linger_shut_ms, __ATOMIC_RELAXED);
}

// The sessions of the process whose lingering sockets may be closed for a descriptor: taken
// before a session's linger_mutex.
static pthread_mutex_t sessions_mutex = PTHREAD_MUTEX_INITIALIZER;
static pcoip_ctx *sessions;

static void linger_wake(pcoip_ctx *ctx)
{
    uint64_t one = 1;
    ssize_t n = write(ctx->linger_wake_fd, &one, sizeof one);
    (void)n; // a full counter still wakes the thread
}

// Closes a record taken off the list, with the line for why (null: it ended cleanly). A
// socket closed for the budget already leaves no line. Never under linger_mutex.
static void linger_finish(pcoip_linger *l)
{
    if (l->fd >= 0) {
        if (!l->why)
            vq_log_as(LG, LOG_LEVEL_DEBUG, "linger_thread", "closed %u:%u once written out and ended", l->app,
                      l->conn);
        // Once shut, every byte of ours went out: only the application's close was missing.
        else if (l->shut)
            vq_log_as(LG, LOG_LEVEL_ERROR, "linger_thread", "closed %u:%u %s, still open after its end of stream",
                      l->app, l->conn, l->why);
        // It ended first and is gone now: the bytes the peer sent it found nobody.
        else if (l->app_first && l->failed)
            vq_log_as(LG, LOG_LEVEL_ERROR, "linger_thread",
                      "channel %u:%u: application gone, %llu bytes of DATA dropped", l->app, l->conn,
                      (unsigned long long)l->pool.size);
        else
            vq_log_as(LG, LOG_LEVEL_ERROR, "linger_thread", "closed %u:%u %s: %llu bytes dropped", l->app, l->conn,
                      l->why, (unsigned long long)l->pool.size);
        close(l->fd);
    }
    vpool_final(&l->pool);
    vq_free(l);
}

// Closes a list of records taken off the session, each for the same reason.
static void linger_drop_list(pcoip_linger *l, const char *why)
{
    while (l) {
        pcoip_linger *next = l->next;
        l->why = why;
        linger_finish(l);
        l = next;
    }
}

// Writes what the socket takes now. 1: bytes remain; 0: all written; -1: the socket failed
// or the application closed it.
static int linger_write(pcoip_linger *l)
{
    while (l->pool.size > 0) {
        ssize_t n = send(l->fd, l->pool.data, l->pool.size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            vpool_truncate(&l->pool, 0, (uint64_t)n, 0);
            l->since_ms = monotonic_ms();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 1;
        return -1;
    }
    return 0;
}

// Reads and discards what the application sends, a bounded amount per pass so that one
// socket does not hold the others up. 1: it may send more; 0: it ended its writing or its
// socket failed (nothing more to read either way).
static int linger_discard(pcoip_linger *l)
{
    char buf[16384];
    for (int i = 0; i < 4; i++) {
        ssize_t n = recv(l->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 1;
        return 0;
    }
    return 1;
}

// Under linger_mutex: closes the socket that has waited longest for its application's close
// after its end of stream; its record goes at the thread's next pass. False when none waits.
static bool linger_reclaim_locked(pcoip_ctx *ctx)
{
    pcoip_linger *oldest = NULL;
    for (pcoip_linger *l = ctx->lingering; l; l = l->next)
        if (l->fd >= 0 && l->shut && (!oldest || l->shut_ms < oldest->shut_ms))
            oldest = l;
    if (!oldest)
        return false;
    // What it sent is read first (as much as a socket holds): unread bytes at the close
    // would turn its end of stream into a reset.
    char buf[16384];
    for (int i = 0; i < 64; i++) {
        ssize_t n = recv(oldest->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0 && !(n < 0 && errno == EINTR))
            break;
    }
    close(oldest->fd);
    oldest->fd = -1;
    vpool_final(&oldest->pool);
    vpool_init(&oldest->pool, 0, 0); // empty, for a reset that finishes the record first
    ctx->linger_count--;
    __atomic_add_fetch(&ctx->linger_reclaimed, 1, __ATOMIC_RELAXED);
    // A poll that watches it still holds the socket until it returns.
    linger_wake(ctx);
    return true;
}

// Everything is written: the application reads its end of stream.
static void linger_shut(pcoip_linger *l, uint64_t now)
{
    shutdown(l->fd, SHUT_WR);
    l->shut = 1;
    l->shut_ms = now;
}

// What a pass does with a lingering socket.
enum linger_step { LINGER_KEEP, LINGER_DONE, LINGER_FAILED };

// Serves one socket after poll reported revents for it (0: nothing, or a time-out).
static linger_step linger_serve(pcoip_linger *l, short revents, uint64_t now)
{
    if (!l->app_ended && (revents & (POLLIN | POLLHUP | POLLERR)) && linger_discard(l) == 0)
        l->app_ended = 1;
    // With nothing left in the pool the shutdown needs no room in the socket: waiting for
    // it to become writable would let the write bound close a socket that lost nothing while
    // a slow application still reads what the kernel holds.
    if (!l->shut && (l->pool.size == 0 || (revents & (POLLOUT | POLLHUP | POLLERR)))) {
        int state = linger_write(l);
        if (state < 0)
            return LINGER_FAILED;
        if (state == 0)
            linger_shut(l, now);
    }
    // Shut and the application's end seen, or the application ended its writing and has now
    // read every byte: nothing is left unread on either side.
    return l->shut && l->app_ended ? LINGER_DONE : LINGER_KEEP;
}

// The events a lingering socket waits for, and when its bound runs out.
static short linger_events(const pcoip_linger *l)
{
    if (l->shut)
        return POLLIN;
    return (short)(POLLOUT | (l->app_ended ? 0 : POLLIN));
}
static uint64_t linger_deadline(const pcoip_ctx *ctx, const pcoip_linger *l)
{
    // Discarded input extends neither: an application that keeps sending cannot hold us.
    return l->shut ? l->shut_ms + linger_shut_limit(ctx) : l->since_ms + linger_limit(ctx);
}

static void *linger_thread(void *arg)
{
    pcoip_ctx *ctx = static_cast<pcoip_ctx *>(arg);
    struct pollfd *fds = NULL;
    size_t room = 0;
    for (;;) {
        size_t n = 0;
        int timeout = -1;
        {
            vq::lock_guard g(&ctx->linger_mutex);
            if (ctx->linger_stop)
                break;
            size_t count = 0;
            for (pcoip_linger *l = ctx->lingering; l; l = l->next)
                count++;
            if (count + 1 > room) {
                struct pollfd *grown = static_cast<struct pollfd *>(vq_realloc(fds, (count + 1) * sizeof *fds));
                if (grown) {
                    fds = grown;
                    room = count + 1;
                }
            }
            // Without room for every socket the first ones are served; the rest wait their turn.
            uint64_t now = monotonic_ms();
            for (pcoip_linger *l = ctx->lingering; l && n + 1 < room; l = l->next) {
                // Closed for the budget (poll skips -1): the record goes at once.
                fds[n] = {l->fd, linger_events(l), 0};
                n++;
                uint64_t end = l->fd < 0 ? now : linger_deadline(ctx, l);
                int left = end > now ? (int)(end - now) : 0;
                if (timeout < 0 || left < timeout)
                    timeout = left;
            }
        }
        struct pollfd wake = {ctx->linger_wake_fd, POLLIN, 0};
        // Nothing could be allocated: only the wake-up is watched, until the stop.
        struct pollfd *set = room > 0 ? fds : &wake;
        set[n] = wake;
        int r = poll(set, n + 1, timeout);
        if (r < 0 && errno != EINTR) {
            vq_log_error(LG, "poll() error");
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, NULL);
        }
        if (r > 0 && (set[n].revents & POLLIN)) {
            uint64_t count;
            ssize_t got = read(ctx->linger_wake_fd, &count, sizeof count);
            (void)got;
        }
        // Records are added only at the tail and unlinked only here (or all at once by a
        // reset, after which a few sockets are merely tried once too often), so the first n
        // are the ones polled, in order. Those that end are closed and logged once the lock
        // is released.
        pcoip_linger *ended = NULL, **ended_tail = &ended;
        {
            vq::lock_guard g(&ctx->linger_mutex);
            uint64_t now = monotonic_ms();
            size_t i = 0;
            for (pcoip_linger **p = &ctx->lingering; *p && i < n; i++) {
                pcoip_linger *l = *p;
                if (l->fd < 0) {
                    *p = l->next;
                    vq_free(l);
                    continue;
                }
                linger_step step = linger_serve(l, r > 0 ? set[i].revents : 0, now);
                if (step == LINGER_DONE)
                    l->why = NULL;
                else if (step == LINGER_FAILED)
                    l->why = "by the application";
                else if (now >= linger_deadline(ctx, l))
                    l->why = "after the linger limit";
                else {
                    p = &l->next;
                    continue;
                }
                l->failed = step == LINGER_FAILED;
                *p = l->next;
                ctx->linger_count--;
                l->next = NULL;
                *ended_tail = l;
                ended_tail = &l->next;
            }
        }
        while (ended) {
            pcoip_linger *next = ended->next;
            linger_finish(ended);
            ended = next;
        }
    }
    vq_free(fds);
    return NULL;
}

extern "C" {

int32_t linger_init(pcoip_ctx *ctx)
{
    ctx->lingering = NULL;
    ctx->linger_stop = 0;
    ctx->linger_started = 0;
    ctx->linger_wake_fd = -1;
    ctx->linger_count = 0;
    if (linger_limit(ctx) == 0)
        __atomic_store_n(&ctx->linger_limit_ms, PCOIP_LINGER_LIMIT_MS, __ATOMIC_RELAXED);
    if (linger_shut_limit(ctx) == 0)
        __atomic_store_n(&ctx->linger_shut_ms, PCOIP_LINGER_SHUT_LIMIT_MS, __ATOMIC_RELAXED);
    struct rlimit nofile;
    rlim_t limit = 1024; // when the limit cannot be read: the usual one
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0)
        limit = nofile.rlim_cur == RLIM_INFINITY ? (rlim_t)1 << 20 : nofile.rlim_cur;
    rlim_t budget = limit / PCOIP_LINGER_SHARE;
    if (budget > UINT32_MAX)
        budget = UINT32_MAX;
    ctx->linger_budget = budget > 0 ? (uint32_t)budget : 1;
    if (pthread_mutex_init(&ctx->linger_mutex, NULL) != 0)
        return -1;
    {
        vq::lock_guard g(&sessions_mutex);
        ctx->linger_next_ctx = sessions;
        sessions = ctx;
    }
    __atomic_store_n(&ctx->linger_running, 1, __ATOMIC_RELEASE);
    return 0;
}

// The thread and its wake-up descriptor are made for the session's first lingering socket:
// most sessions never need them. Under linger_mutex. False when they cannot be made.
static bool linger_start_locked(pcoip_ctx *ctx)
{
    if (ctx->linger_started)
        return true;
    ctx->linger_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ctx->linger_wake_fd < 0)
        return false;
    if (pthread_create(&ctx->linger_tid, NULL, linger_thread, ctx) != 0) {
        close(ctx->linger_wake_fd);
        ctx->linger_wake_fd = -1;
        return false;
    }
    ctx->linger_started = 1;
    return true;
}

// Takes every record off the session (a reset or its end).
static pcoip_linger *linger_take_all_locked(pcoip_ctx *ctx)
{
    pcoip_linger *l = ctx->lingering;
    ctx->lingering = NULL;
    ctx->linger_count = 0;
    return l;
}

void linger_drop_all(pcoip_ctx *ctx)
{
    if (!__atomic_load_n(&ctx->linger_running, __ATOMIC_ACQUIRE))
        return;
    pcoip_linger *l;
    {
        vq::lock_guard g(&ctx->linger_mutex);
        l = linger_take_all_locked(ctx);
        if (ctx->linger_started)
            linger_wake(ctx); // the thread forgets what it polled
    }
    linger_drop_list(l, "by a reset");
}

void linger_deinit(pcoip_ctx *ctx)
{
    if (!__atomic_load_n(&ctx->linger_running, __ATOMIC_ACQUIRE))
        return;
    {
        vq::lock_guard s(&sessions_mutex);
        for (pcoip_ctx **p = &sessions; *p; p = &(*p)->linger_next_ctx)
            if (*p == ctx) {
                *p = ctx->linger_next_ctx;
                break;
            }
    }
    {
        vq::lock_guard g(&ctx->linger_mutex);
        ctx->linger_stop = 1;
        __atomic_store_n(&ctx->linger_running, 0, __ATOMIC_RELEASE);
    }
    if (ctx->linger_started) {
        linger_wake(ctx);
        pthread_join(ctx->linger_tid, NULL);
        close(ctx->linger_wake_fd);
        ctx->linger_wake_fd = -1;
        ctx->linger_started = 0;
    }
    pcoip_linger *l = linger_take_all_locked(ctx);
    linger_drop_list(l, "at the session's end");
    pthread_mutex_destroy(&ctx->linger_mutex);
}

int32_t linger_hand_over(pcoip_ctx *ctx, pcoip_client *c)
{
    if (!__atomic_load_n(&ctx->linger_running, __ATOMIC_ACQUIRE))
        return 0;
    pcoip_linger *l = static_cast<pcoip_linger *>(vq_calloc(1, sizeof *l));
    if (!l)
        return 0;
    l->app = c->app;
    l->conn = __atomic_load_n(&c->conn, __ATOMIC_RELAXED);
    l->since_ms = monotonic_ms();
    l->next = NULL;
    // Nothing more comes from an application that ended its writing: only our bytes go.
    l->app_first = __atomic_load_n(&c->app_eos, __ATOMIC_ACQUIRE);
    l->app_ended = l->app_first;
    // out_mutex first: a thread that logs under it may come to linger_mutex through the log
    // writer's linger_reclaim_one.
    vq::lock_guard o(&c->out_mutex);
    vq::lock_guard g(&ctx->linger_mutex);
    if (ctx->linger_stop || !linger_start_locked(ctx)) {
        vq_free(l);
        return 0;
    }
    l->fd = c->fd;
    l->pool = c->out_pool; // the block moves over with its bytes
    vpool_init(&c->out_pool, 0, 0);
    c->fd = -1;
    if (l->pool.size == 0)
        linger_shut(l, l->since_ms);
    pcoip_linger **tail = &ctx->lingering;
    while (*tail)
        tail = &(*tail)->next;
    *tail = l;
    ctx->linger_count++;
    // Past the budget the oldest that only wait for their application's close go first.
    while (ctx->linger_count > ctx->linger_budget && linger_reclaim_locked(ctx)) {
    }
    linger_wake(ctx);
    return 1;
}

int32_t linger_reclaim_one(void)
{
    vq::lock_guard s(&sessions_mutex);
    for (pcoip_ctx *ctx = sessions; ctx; ctx = ctx->linger_next_ctx) {
        vq::lock_guard g(&ctx->linger_mutex);
        if (linger_reclaim_locked(ctx))
            return 1;
    }
    return 0;
}

} // extern "C"
