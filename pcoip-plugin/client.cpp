// Application clients: one UNIX stream socket per vqnl channel, an output pool of bytes for
// it, and an I/O thread that turns what the application sends into DATA packets and writes
// the output pool to the socket. Clients are held while used, so a thread may remove one
// that another thread is using; the last holder destroys it.
#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "alloc.h"
#include "assert-log.h"
#include "lock-guard.h"
#include "nlwire.h"
#include "pcoip-plugin.h"

static const char VQ_SRC[] = "vqpcoipbr";
#define LG (&pcoip_logger)
// The I/O thread's steps, and the end of the application's socket, log under the thread's
// name.
#define IO_LOG(level, ...) vq_log_as(LG, level, "client_io_thread", __VA_ARGS__)

static bool client_stopping(const pcoip_client *c) { return __atomic_load_n(&c->stop, __ATOMIC_ACQUIRE); }

static void client_set_stop(pcoip_client *c, uint32_t stop)
{
    __atomic_store_n(&c->stop, stop, __ATOMIC_RELEASE);
    if (stop) {
        client_wake(c);
        // An I/O thread held in its DATA submission ends the wait: whoever stops a client
        // joins its thread next, and may be the very worker the channel waits for.
        worker_wake_submitters(c->tx);
    }
}

static void *client_io_thread(void *arg);

// Under out_mutex: the application is gone (a write or a read found it so). What waits for
// it is dropped and counted, and so is what arrives for it later, for the line at its
// socket's close.
static void client_gone_locked(pcoip_client *c)
{
    c->gone = 1;
    c->gone_dropped += c->out_pool.size;
    vpool_wipe(&c->out_pool);
    if (c->room_waiters > 0)
        pthread_cond_broadcast(&c->out_room);
}

// Before the socket closes (the peer's CLOSE, a new INIT, teardown): the bytes the peer sent
// ahead of its CLOSE are written as far as the socket takes them now, never waiting.
static void client_drain(pcoip_client *c)
{
    vq::lock_guard g(&c->out_mutex);
    while (c->out_pool.size > 0 && !c->gone) {
        ssize_t n = send(c->fd, c->out_pool.data, c->out_pool.size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
            client_gone_locked(c);
        else if (n <= 0 && errno != EINTR)
            break;
        if (n > 0)
            vpool_truncate(&c->out_pool, 0, (uint64_t)n, 0);
    }
}

// Whether a call failed for want of a descriptor.
static bool descriptor_short(int err) { return err == EMFILE || err == ENFILE; }

extern "C" {

// Never blocks: a UNIX connect either completes at once or fails, with EAGAIN when the
// application's accept queue is full, which is a refusal like any other.
static int connect_now(int fd, const struct sockaddr_un *a, socklen_t len)
{
    int r;
    while ((r = connect(fd, reinterpret_cast<const struct sockaddr *>(a), len)) != 0 && errno == EINTR) {
    }
    return r;
}

int32_t open_socket(uint32_t app, uint32_t server)
{
    // Non-blocking: the receive worker connects, and an application that does not accept
    // must not hold every channel (nor the exit) inside connect().
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Short of descriptors: a lingering socket that only waits for its application's close
    // makes room.
    if (fd < 0 && descriptor_short(errno) && linger_reclaim_one())
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        // Logged all the same: the log writer finds itself a descriptor the same way.
        vq_log_error(LG, "cannot create socket");
        return -1;
    }
    struct sockaddr_un a;
    if (!server) {
        socklen_t len = appaddr_sockaddr(&a, 1, APP_ABSTRACT_PREFIX, app);
        if (connect_now(fd, &a, len) == 0)
            return fd;
        if (errno != ENOENT && errno != ECONNREFUSED) {
            vq_log_error(LG, "cannot connect socket");
            goto fail;
        }
    }
    {
        socklen_t len = appaddr_sockaddr(&a, 0, server ? AGENT_SOCKET_DIR : APP_SOCKET_DIR, app);
        if (connect_now(fd, &a, len) == 0)
            return fd;
        vq_log_error(LG, "cannot connect unix socket %s", a.sun_path);
    }
fail:
    close(fd);
    return -1;
}

} // extern "C"

// ---- a client's life: create, start, stop, join, destroy ----

// What a record holds besides its memory, its output pool and its socket, in the order made.
// The record is taken apart by one function, client_unmake, whether its making failed part
// way or its last holder ends it.
enum client_made {
    CLIENT_MADE_OUT_MUTEX = 1,
    CLIENT_MADE_CONNECT_MUTEX,
    CLIENT_MADE_REF_MUTEX,
    CLIENT_MADE_OUT_ROOM,
    CLIENT_MADE_WAKE_FD,
    CLIENT_MADE_ALL = CLIENT_MADE_WAKE_FD,
};

// Makes the record's locks, its room signal and its wake-up descriptor, in the client_made
// order; returns how many of them exist, CLIENT_MADE_ALL on success. A failure is logged.
static int client_make_sync(pcoip_client *c)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        vq_log_error(LG, "pthread_mutexattr_init() error");
        return 0;
    }
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t *mutexes[] = {&c->out_mutex, &c->connect_mutex, &c->ref_mutex};
    int made = 0;
    while (made < CLIENT_MADE_REF_MUTEX && pthread_mutex_init(mutexes[made], &attr) == 0)
        made++;
    pthread_mutexattr_destroy(&attr);
    if (made < CLIENT_MADE_REF_MUTEX) {
        vq_log_error(LG, "pthread_mutex_init() error");
        return made;
    }
    // Appends wait for room on the monotonic clock (client_append_output).
    if (pcoip_cond_init_monotonic(&c->out_room) != 0) {
        vq_log_error(LG, "pthread_cond_init() error");
        return made;
    }
    c->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->wake_fd < 0 && descriptor_short(errno) && linger_reclaim_one())
        c->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->wake_fd < 0) {
        vq_log_error(LG, "eventfd() error");
        return CLIENT_MADE_OUT_ROOM;
    }
    return CLIENT_MADE_WAKE_FD;
}

// Takes apart the first `made` client_made parts, the output pool and the socket if still
// open; the memory stays for the caller to release.
static void client_unmake(pcoip_client *c, int made)
{
    if (made >= CLIENT_MADE_OUT_ROOM)
        pthread_cond_destroy(&c->out_room);
    pthread_mutex_t *mutexes[] = {&c->out_mutex, &c->connect_mutex, &c->ref_mutex};
    for (int i = made < CLIENT_MADE_REF_MUTEX ? made : CLIENT_MADE_REF_MUTEX; i > 0;)
        pthread_mutex_destroy(mutexes[--i]);
    vpool_final(&c->out_pool);
    if (c->fd >= 0)
        close(c->fd);
    if (made >= CLIENT_MADE_WAKE_FD)
        close(c->wake_fd);
}

// The record of a new client, unlisted, with a hold for its creator; agent zero connects its
// application socket first. Null on any failure (logged), with nothing left behind.
static pcoip_client *client_create(pcoip_ctx *ctx, uint32_t app, uint32_t conn, uint32_t agent)
{
    pcoip_client *c = static_cast<pcoip_client *>(vq_calloc(1, sizeof *c));
    if (!c) {
        vq_log_error(LG, "memory allocation error");
        return NULL;
    }
    c->fd = -1;
    c->wake_fd = -1;
    vpool_init(&c->out_pool, 0, 0);
    int made = 0;
    if (!agent) {
        c->fd = open_socket(app, 0);
        if (c->fd < 0) {
            vq_log_error(LG, "open_socket() error");
            goto fail;
        }
    }
    c->next = NULL;
    c->app = app;
    c->conn = conn;
    c->stop = 0;
    c->tx = &ctx->tx_worker;
    c->ctrl = &ctx->ctrl_worker;
    c->ctx = ctx;
    c->refs = 1;
    c->destroy_pending = 0;
    c->open_counter = PCOIP_OFFER_COUNTER_START;
    made = client_make_sync(c);
    if (made == CLIENT_MADE_ALL)
        return c;
fail:
    client_unmake(c, made);
    vq_free(c);
    return NULL;
}

// Starts the client's I/O thread; false when it cannot (the caller logs in its own words).
static bool client_start_thread(pcoip_client *c)
{
    // The thread writes out_pool from now on, however late it first runs: appends wait for
    // room from the first byte, never piling up what a slow application has not taken.
    {
        vq::lock_guard g(&c->out_mutex);
        c->writing = 1;
    }
    if (pthread_create(&c->io_thread, NULL, client_io_thread, c) != 0) {
        vq::lock_guard g(&c->out_mutex);
        c->writing = 0;
        return false;
    }
    c->has_thread = 1;
    return true;
}

// Joins the client's I/O thread, if one runs (stop set by the caller).
static void client_join(pcoip_client *c)
{
    if (c->has_thread) {
        pthread_join(c->io_thread, NULL);
        c->has_thread = 0;
    }
}

// Ends the client's socket once no I/O thread uses it: what its output pool holds is written
// as far as the socket takes it now; with linger (the peer's CLOSE, or the application's end
// of stream), socket and what is left go to the lingering sockets, unless the session is
// tearing down: even with nothing left, the application's end of stream waits there for what
// it still sends, which a close now would leave unread and so turn into a reset. An
// application that ended its writing sends nothing more: with nothing left for it, it closes
// at once. Otherwise (a reset) the socket closes and what it did not take is dropped. An
// application found gone has the DATA that found nobody counted in the log. The record
// stays, with fd -1.
static void client_close_socket(pcoip_client *c, bool linger)
{
    if (c->fd < 0)
        return;
    client_drain(c);
    bool gone, left;
    uint64_t dropped;
    {
        vq::lock_guard o(&c->out_mutex);
        gone = c->gone != 0;
        dropped = c->gone_dropped;
        left = c->out_pool.size > 0;
    }
    if (gone) {
        if (dropped > 0)
            IO_LOG(LOG_LEVEL_ERROR, "channel %u:%u: application gone, %llu bytes of DATA dropped", c->app,
                   __atomic_load_n(&c->conn, __ATOMIC_RELAXED), (unsigned long long)dropped);
    } else if (linger && !__atomic_load_n(&c->ctx->tearing_down, __ATOMIC_ACQUIRE) &&
               (left || !__atomic_load_n(&c->app_eos, __ATOMIC_ACQUIRE)) && linger_hand_over(c->ctx, c)) {
        return;
    }
    // fd changes under out_mutex: appends read it there.
    vq::lock_guard o(&c->out_mutex);
    close(c->fd);
    c->fd = -1;
    vpool_wipe(&c->out_pool);
}

// The last hold is gone and the client is unlisted: no other thread can reach it.
static void client_destroy(pcoip_ctx *ctx, pcoip_client *c)
{
    client_join(c);
    client_close_socket(c, __atomic_load_n(&c->closing, __ATOMIC_ACQUIRE));
    client_unmake(c, CLIENT_MADE_ALL);
    uint32_t app = c->app, conn = c->conn;
    free_transit_buf(ctx, conn);
    vq_log_debug(LG, "client (%u:%u) destroyed", app, conn);
    vq_free(c);
}

// The receive worker's wait, under out_mutex, while the pool holds the high mark: until it is
// down to the low mark, the socket is gone, or teardown or the client's stop begins. The I/O
// thread writes the pool and signals out_room as it drains it. While that thread is held in
// its DATA submission (waiting for the transmit worker, which back to back may wait for this
// very worker) or has none, this worker writes for it what the socket takes, without
// blocking: the wait then rests on the application reading alone, never on the channel, and
// the pool stays within its bound whatever the channel does.
static void client_wait_room(pcoip_client *c)
{
    while (c->out_pool.size > PCOIP_CLIENT_OUT_LOW_WATER && c->fd != -1 && !c->gone && !client_stopping(c) &&
           !__atomic_load_n(&c->ctx->tearing_down, __ATOMIC_ACQUIRE)) {
        bool thread_writes = c->writing && !__atomic_load_n(&c->submitting, __ATOMIC_ACQUIRE);
        if (!thread_writes) {
            ssize_t w = send(c->fd, c->out_pool.data, c->out_pool.size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w > 0) {
                vpool_truncate(&c->out_pool, 0, (uint64_t)w, 0);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                // The application is gone: as the I/O thread's own write would find it,
                // its output dropped and counted; the thread reports it at its end.
                c->gone = 1;
                c->gone_dropped = c->out_pool.size;
                vpool_wipe(&c->out_pool);
                return;
            }
        }
        // Signalled by the I/O thread as it drains the pool, enters its DATA submission or
        // ends, and by the teardown; timed as well, on the monotonic clock, so that no step
        // of the wall clock stretches it. Writing for a held thread, the socket is tried
        // again soon: the application reads on its own.
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += (thread_writes ? 50 : 2) * 1000 * 1000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000;
        }
        c->room_waiters++;
        pthread_cond_timedwait(&c->out_room, &c->out_mutex, &until);
        c->room_waiters--;
    }
}

extern "C" {

void client_wake(pcoip_client *c)
{
    uint64_t one = 1;
    ssize_t n = write(c->wake_fd, &one, sizeof one);
    (void)n; // a full counter still wakes the thread
}

int32_t client_append_output(pcoip_client *c, const uint8_t *data, uint32_t n)
{
    bool was_empty;
    {
        vq::lock_guard g(&c->out_mutex);
        if (c->out_pool.size >= PCOIP_CLIENT_OUT_HIGH_WATER)
            client_wait_room(c);
        // A disconnected agent client keeps its conn until the next offer: DATA that
        // crossed the CLOSE is dropped, never kept for the next connection's application.
        if (c->fd == -1)
            return 0;
        // Nobody is left to read it: counted, for the line at the channel's end.
        if (c->gone) {
            c->gone_dropped += n;
            return 0;
        }
        was_empty = c->out_pool.size == 0;
        // Whoever set the pool up (creation, a hand-over) gave it steps: it doubles, so a
        // full pool costs a few copies of itself, not one per 4 KiB appended.
        vpool_set_doubling(&c->out_pool);
        if (!vpool_insert(&c->out_pool, VPOOL_APPEND, data, n))
            return -1;
    }
    // Woken after unlocking: the I/O thread's first step is to take out_mutex, and a wake-up
    // under it costs a second switch. The caller's reference keeps wake_fd open.
    if (was_empty)
        client_wake(c);
    return 0;
}

pcoip_client *alloc_client(pcoip_ctx *ctx, uint32_t app, uint32_t conn, uint32_t agent)
{
    pcoip_client *c = client_create(ctx, app, conn, agent);
    if (!c)
        return NULL;
    {
        vq::lock_guard g(&ctx->list_mutex);
        pcoip_client **tail = &ctx->clients;
        while (*tail)
            tail = &(*tail)->next;
        *tail = c;
    }
    vq_log_debug(LG, "client (%u:%u) allocated", app, conn);
    return c;
}

pcoip_client *find_client(pcoip_ctx *ctx, uint32_t app, const uint32_t *conn)
{
    vq::lock_guard g(&ctx->list_mutex);
    for (pcoip_client *c = ctx->clients; c; c = c->next) {
        if (c->app != app || (conn && __atomic_load_n(&c->conn, __ATOMIC_RELAXED) != *conn))
            continue;
        vq::lock_guard r(&c->ref_mutex);
        c->refs++;
        return c;
    }
    return NULL;
}

void free_client(pcoip_ctx *ctx, pcoip_client *c, uint32_t remove)
{
    if (remove) {
        {
            vq::lock_guard g(&ctx->list_mutex);
            if (!ctx->clients)
                vq_log_debug(LG, "unknown client");
            for (pcoip_client **p = &ctx->clients; *p; p = &(*p)->next)
                if (*p == c) {
                    *p = c->next;
                    c->next = NULL;
                    break;
                }
        }
        client_set_stop(c, 1);
    }
    {
        vq::lock_guard r(&c->ref_mutex);
        if (c->refs > 0)
            c->refs--;
        if (!remove && !c->destroy_pending)
            return;
        if (c->refs > 0) {
            c->destroy_pending = 1;
            return;
        }
    }
    client_destroy(ctx, c);
}

void remove_all_clients(pcoip_ctx *ctx)
{
    for (;;) {
        pcoip_client *c;
        {
            vq::lock_guard g(&ctx->list_mutex);
            c = ctx->clients;
            if (!c)
                return;
            vq::lock_guard r(&c->ref_mutex);
            c->refs++;
        }
        free_client(ctx, c, 1);
    }
}

void kill_client(pcoip_client *c)
{
    if (__atomic_load_n(&c->ctx->tearing_down, __ATOMIC_ACQUIRE))
        return; // the teardown removes the client anyway
    uint32_t job[2] = {c->app, __atomic_load_n(&c->conn, __ATOMIC_RELAXED)};
    // Never waits for the control worker's running job: that job may be joining this very
    // thread.
    if (worker_submit_nowait(c->ctrl, job, sizeof job) != 0)
        vq_log_error(LG, "worker_submit() to ctrl worker error");
}

int32_t start_client(pcoip_client *c)
{
    if (c->fd == -1) {
        vq_log_warning(LG, "cannot start client on disconnected socket");
        return -1;
    }
    if (c->has_thread) {
        vq_log_warning(LG, "client has been already started");
        return -1;
    }
    if (!client_start_thread(c)) {
        vq_log_warning(LG, "cannot create client thread");
        return -1;
    }
    return 0;
}

int32_t connect_agent_client(pcoip_client *c, uint32_t conn)
{
    vq::lock_guard g(&c->connect_mutex);
    if (c->fd != -1) {
        vq_log_warning(LG, "trying to connect already connected client");
        return 0;
    }
    // One connection per offer: a repeated ACK, or one for a channel that has ended, must
    // not connect the application again; and conn is compared here, where the agent cannot
    // move it on to its next offer meanwhile.
    if (!c->offered || c->conn != conn)
        return PCOIP_CONN_SPENT;
    c->offered = 0;
    int fd = open_socket(c->app, 1);
    if (fd == -1) {
        vq_log_error(LG, "open_socket() error");
        return -1;
    }
    // fd changes under out_mutex too: appends read it there.
    {
        vq::lock_guard o(&c->out_mutex);
        c->fd = fd;
        c->gone = 0; // a new application
        c->gone_dropped = 0;
    }
    if (!client_start_thread(c)) {
        vq_log_error(LG, "pthread_create() error");
        client_close_socket(c, false);
        return -1;
    }
    c->open_counter = PCOIP_OFFER_COUNTER_START;
    return 0;
}

void disconnect_agent_client(pcoip_client *c) { client_disconnect(c, 0); }

// The disconnect itself, under the client's connect mutex.
static void client_disconnect_locked(pcoip_client *c, uint32_t linger)
{
    if (c->fd == -1) {
        vq_log_warning(LG, "trying to disconnect already disconnected client");
        return;
    }
    uint32_t stop = __atomic_load_n(&c->stop, __ATOMIC_ACQUIRE);
    client_set_stop(c, 1);
    client_join(c);
    // A later connect starts a thread that runs.
    __atomic_store_n(&c->stop, stop, __ATOMIC_RELEASE);
    client_close_socket(c, linger != 0);
    __atomic_store_n(&c->app_eos, 0, __ATOMIC_RELEASE); // the next connection's application
}

void client_disconnect(pcoip_client *c, uint32_t linger)
{
    vq::lock_guard g(&c->connect_mutex);
    client_disconnect_locked(c, linger);
}

int32_t client_end_channel(pcoip_ctx *ctx, pcoip_client *c, uint32_t conn, uint32_t linger)
{
    // An application that ended its writing still gets what is queued for it.
    if (__atomic_load_n(&c->app_eos, __ATOMIC_ACQUIRE))
        linger = 1;
    if (ctx->role == PCOIP_ROLE_SERVER) {
        bool ours;
        {
            // The record outlives its connections: a job found it under conn, but the agent
            // may have offered it again and the peer connected it since. That later
            // connection is not this job's to end.
            vq::lock_guard g(&c->connect_mutex);
            ours = __atomic_load_n(&c->conn, __ATOMIC_RELAXED) == conn;
            if (ours) {
                // Its channel ended before an ACK 0 came: that offer is spent too.
                c->offered = 0;
                client_disconnect_locked(c, linger);
            }
        }
        free_client(ctx, c, 0);
        return ours ? 1 : 0;
    }
    if (linger)
        __atomic_store_n(&c->closing, 1, __ATOMIC_RELEASE);
    free_client(ctx, c, 1);
    return 1;
}

void client_wake_appends(pcoip_ctx *ctx)
{
    vq::lock_guard g(&ctx->list_mutex);
    for (pcoip_client *c = ctx->clients; c; c = c->next) {
        vq::lock_guard o(&c->out_mutex);
        if (c->room_waiters > 0)
            pthread_cond_broadcast(&c->out_room);
    }
}

} // extern "C"

// Writes as much of the output pool as the socket takes now. 1: go on; 0: the socket has
// ended or failed (reported).
static int client_flush(pcoip_client *c)
{
    ssize_t n;
    int err = 0;
    {
        vq::lock_guard g(&c->out_mutex);
        if (c->out_pool.size == 0)
            return 1;
        // Never blocks (stop is seen at once) and never raises SIGPIPE in the host.
        n = send(c->fd, c->out_pool.data, c->out_pool.size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            vpool_truncate(&c->out_pool, 0, (uint64_t)n, 0);
            if (c->out_pool.size <= PCOIP_CLIENT_OUT_LOW_WATER && c->room_waiters > 0)
                pthread_cond_broadcast(&c->out_room);
        } else {
            err = errno;
        }
        // The application is gone, not what it wrote before it went: its output is dropped
        // (and what arrives for it later), while the loop reads on to its end of stream.
        if (n < 0 && (err == EPIPE || err == ECONNRESET)) {
            client_gone_locked(c);
            return 1;
        }
    }
    if (n > 0) {
        IO_LOG(LOG_LEVEL_DEBUG, "written %d bytes", (int)n);
        return 1;
    }
    if (n == 0) {
        IO_LOG(LOG_LEVEL_DEBUG, "remote peer closed connection");
        kill_client(c);
        return 0;
    }
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)
        return 1;
    IO_LOG(LOG_LEVEL_ERROR, "write() error");
    kill_client(c);
    return 0;
}

// The application's socket has ended: reported to the control worker, which sends CLOSE. A
// clean end of stream (read returned 0) may be an application that only ended its writing
// and still reads: what is queued for it is written out as the channel ends. A failed read
// (a reset) drops it, counted with what arrives later, unless a write found it gone before:
// then the end of what it wrote is the expected end.
static void client_ended(pcoip_client *c, bool failed_read)
{
    if (failed_read) {
        bool was_gone;
        {
            vq::lock_guard g(&c->out_mutex);
            was_gone = c->gone != 0;
            client_gone_locked(c);
        }
        if (!was_gone)
            IO_LOG(LOG_LEVEL_ERROR, "read() error");
    } else {
        IO_LOG(LOG_LEVEL_DEBUG, "remote peer closed connection");
        __atomic_store_n(&c->app_eos, 1, __ATOMIC_RELEASE);
    }
    kill_client(c);
}

// Sleeps in poll until the socket has bytes or room for pending output, or the wake-up
// descriptor reports new output or stop: no timeout, no busy polling.
static void client_io_loop(pcoip_client *c)
{
    uint8_t packet[NL_CHANNEL_PACKET_SIZE + PCOIP_CLIENT_READ_SIZE];
    nl_put_data_header(packet, c->app, __atomic_load_n(&c->conn, __ATOMIC_RELAXED), 0);
    for (;;) {
        // The channel ends from the other side (or a reset) before the application's.
        if (client_stopping(c))
            return;
        bool want_write;
        {
            vq::lock_guard g(&c->out_mutex);
            want_write = c->out_pool.size > 0;
        }
        struct pollfd fds[2] = {
            {c->fd, (short)(POLLIN | (want_write ? POLLOUT : 0)), 0},
            {c->wake_fd, POLLIN, 0},
        };
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            IO_LOG(LOG_LEVEL_ERROR, "poll() error");
            kill_client(c);
            return;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            ssize_t n = read(c->wake_fd, &count, sizeof count);
            (void)n;
        }
        short rev = fds[0].revents;
        if (rev & POLLNVAL) {
            IO_LOG(LOG_LEVEL_ERROR, "poll() error");
            kill_client(c);
            return;
        }
        if (rev & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(c->fd, packet + NL_CHANNEL_PACKET_SIZE, PCOIP_CLIENT_READ_SIZE);
            if (n > 0) {
                IO_LOG(LOG_LEVEL_DEBUG, "read %d bytes", (int)n);
                nl_put_le32(packet + NL_OFFSET_LENGTH, (uint32_t)n + 8);
                {
                    // An append waiting for room stops waiting: nothing is written while
                    // this submission waits for the transmit worker.
                    vq::lock_guard g(&c->out_mutex);
                    __atomic_store_n(&c->submitting, 1, __ATOMIC_RELEASE);
                    if (c->room_waiters > 0)
                        pthread_cond_broadcast(&c->out_room);
                }
                int32_t queued = worker_submit_cancellable(c->tx, packet, (uint64_t)n + NL_CHANNEL_PACKET_SIZE,
                                                           &c->stop);
                __atomic_store_n(&c->submitting, 0, __ATOMIC_RELEASE);
                if (queued != 0) {
                    IO_LOG(LOG_LEVEL_ERROR, "worker_submit() to tx worker error");
                    return;
                }
            } else if (n == 0) {
                client_ended(c, false);
                return;
            } else if (errno != EINTR && errno != EAGAIN) {
                client_ended(c, true);
                return;
            }
        }
        if ((rev & POLLOUT) && !client_flush(c))
            return;
    }
}

static void *client_io_thread(void *arg)
{
    pcoip_client *c = static_cast<pcoip_client *>(arg);
    client_io_loop(c); // writing was set as the thread was made

    // Whatever ended the thread, the receive worker no longer waits for room.
    vq::lock_guard g(&c->out_mutex);
    c->writing = 0;
    pthread_cond_broadcast(&c->out_room);
    return NULL;
}
