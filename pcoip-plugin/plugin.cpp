// Entry points, the plug-in context and the session: set up when the PCoIP host reports a
// connected session, torn down when it reports the session gone or the context ends.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "alloc.h"
#include "assert-log.h"
#include "lock-guard.h"
#include "pcoip-plugin.h"

static const char VQ_SRC[] = "vqpcoipbr";
#define LG (&pcoip_logger)

extern "C" {
logger pcoip_logger;
}

// Every context of the library shares the one logger: it is set up by the first init and
// closed by the last exit, so a second context (the other role in the same process) neither
// re-initialises it under the first one's threads nor closes it beneath them.
static pthread_mutex_t logger_users_mutex = PTHREAD_MUTEX_INITIALIZER;
static uint32_t logger_users;

// The log file is opened for every line, so a line needs a descriptor. One is held in reserve
// while the logger is set up (-1 when it could not be had), given up for a line that finds
// none, lingering sockets that only wait for their application's close being closed first,
// and taken back after the line: the line that says why an OPEN was refused for want of a
// descriptor is written all the same. Used by the writer, under the logger's mutex, and set
// up and closed around the logger's life under logger_users_mutex.
static int log_reserve_fd = -1;

static int open_reserve() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

static int logger_acquire()
{
    vq::lock_guard g(&logger_users_mutex);
    if (logger_users == 0) {
        if (log_init(LG) != 0)
            return -1;
        // Only SERVICE and ERROR lines: fixed here, read from no configuration.
        log_set_level(LG, LOG_LEVEL_ERROR);
        log_set_format(LG, "%t [%v] %F: %m%n");
        log_set_writer(LG, pcoip_log_writer, NULL);
        log_reserve_fd = open_reserve();
    }
    logger_users++;
    return 0;
}

static void logger_release()
{
    vq::lock_guard g(&logger_users_mutex);
    if (logger_users > 0 && --logger_users == 0) {
        log_deinit(LG);
        if (log_reserve_fd >= 0)
            close(log_reserve_fd);
        log_reserve_fd = -1;
    }
}

static bool tearing_down(const pcoip_ctx *ctx) { return __atomic_load_n(&ctx->tearing_down, __ATOMIC_ACQUIRE); }

// Ends the standing session: its workers, clients and threads, and its channel when the
// host has since stored another handle in chan.
static void retire_session(pcoip_ctx *ctx)
{
    deinit_worker(ctx);
    if (ctx->session_chan != 0 && ctx->session_chan != ctx->chan)
        ctx->api->vchan_close(ctx->session_chan, 1, 0);
    ctx->session_chan = 0;
}

extern "C" {

// Never follows a link planted in place of the log file, nor leaks it into a child, nor waits
// on a FIFO planted there (no effect on a regular file).
static int open_log()
{
    return open(PCOIP_LOG_PATH, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
}

void pcoip_log_writer(int, const char *line, void *)
{
    int fd = open_log();
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        if (linger_reclaim_one())
            fd = open_log();
        if (fd < 0 && log_reserve_fd >= 0) {
            close(log_reserve_fd);
            log_reserve_fd = -1;
            fd = open_log();
        }
    }
    if (fd < 0)
        return;
    size_t left = strlen(line);
    while (left > 0) {
        ssize_t n = write(fd, line, left);
        if (n <= 0)
            break;
        line += n;
        left -= (size_t)n;
    }
    close(fd);
    if (log_reserve_fd < 0)
        log_reserve_fd = open_reserve();
}

int32_t pcoip_cond_init_monotonic(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0)
        return -1;
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int r = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return r == 0 ? 0 : -1;
}

pcoip_ctx *alloc_ctx(vchan_api *api, uint32_t role)
{
    pcoip_ctx *ctx = static_cast<pcoip_ctx *>(vq_calloc(1, sizeof *ctx));
    if (!ctx) {
        vq_log_error(LG, "memory allocation error");
        return NULL;
    }
    ctx->role = role;
    ctx->api = api;
    ctx->chan = 0;
    if (pthread_mutex_init(&ctx->gate_mutex, NULL) != 0) {
        vq_log_error(LG, "pthread_mutex_init() error");
        vq_free(ctx);
        return NULL;
    }
    if (api->pcoip_vchan_register_connect_cback(PCOIP_CHANNEL_NAME, pcoip_connect_cb, ctx,
                                                &ctx->reg_handle) != 0) {
        vq_log_error(LG, "pcoip_vchan_register_connect_cback() error");
        pthread_mutex_destroy(&ctx->gate_mutex);
        vq_free(ctx);
        return NULL;
    }
    return ctx;
}

void free_ctx(pcoip_ctx *ctx)
{
    if (ctx->chan != 0)
        ctx->api->vchan_close(ctx->chan, 1, 0);
    if (ctx->reg_handle != 0)
        ctx->api->vchan_unregister_connect_cback(ctx->reg_handle);
    pthread_mutex_destroy(&ctx->gate_mutex);
    vq_free(ctx);
}

int32_t init_worker(pcoip_ctx *ctx)
{
    if (ctx->initialized) {
        // The host reported a connected session again: the new channel replaces the one the
        // standing session serves, so that session ends first.
        vq_log_debug(LG, "initialization of initialized worker");
        retire_session(ctx);
    }
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        vq_log_error(LG, "pthread_mutexattr_init() error");
        return -1;
    }
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    int r = pthread_mutex_init(&ctx->list_mutex, &attr);
    if (r == 0 && (r = pthread_mutex_init(&ctx->answers_mutex, &attr)) != 0)
        pthread_mutex_destroy(&ctx->list_mutex);
    pthread_mutexattr_destroy(&attr);
    if (r != 0) {
        vq_log_error(LG, "pthread_mutex_init() error");
        return -1;
    }
    ctx->transit_bufs = NULL;
    ctx->transit_tail = NULL;
    idtable_init(&ctx->transit_ids);
    ctx->clients = NULL;
    ctx->session_chan = ctx->chan;
    __atomic_store_n(&ctx->tearing_down, 0, __ATOMIC_RELEASE);
    vpool_init(&ctx->rx_pool, 0, 0);
    ctx->answers_first = ctx->answers_last = NULL;
    ctx->answers_bytes = 0;
    ctx->answers_marked = 0;
    __atomic_store_n(&ctx->rx_held, 0, __ATOMIC_RELAXED);
    ctx->held_transit = 0;

    // Each part in turn; a failure undoes the parts made before it.
    int made = 0;
    const char *failed = NULL;
    if (worker_init(&ctx->rx_worker, pcoip_rx_cb, ctx, NULL) != 0)
        failed = "worker_init() of rx worker error";
    else if (++made, worker_init(&ctx->tx_worker, pcoip_tx_cb, ctx, NULL) != 0)
        failed = "worker_init() of tx worker error";
    else if (++made, worker_init(&ctx->ctrl_worker, pcoip_ctrl_cb, ctx, NULL) != 0)
        failed = "worker_init() of ctrl worker error";
    else if (++made, linger_init(ctx) != 0)
        failed = "linger_init() error";
    else if (++made, ctx->role == PCOIP_ROLE_SERVER && _init_agent(ctx) != 0)
        failed = "_init_agent() error";
    if (failed) {
        vq_log_error(LG, "%s", failed);
        if (made >= 4)
            linger_deinit(ctx);
        if (made >= 3)
            worker_deinit(&ctx->ctrl_worker);
        if (made >= 2)
            worker_deinit(&ctx->tx_worker);
        if (made >= 1)
            worker_deinit(&ctx->rx_worker);
        pthread_mutex_destroy(&ctx->list_mutex);
        pthread_mutex_destroy(&ctx->answers_mutex);
        vpool_final(&ctx->rx_pool);
        return -1;
    }
    ctx->initialized = 1;

    // Channel events queue receive jobs from now on. One receive job now picks up bytes
    // whose event came while the session was being set up.
    vq::lock_guard g(&ctx->gate_mutex);
    ctx->session_open = 1;
    uint32_t event = PCOIP_EVENT_RX_DATA;
    worker_submit(&ctx->rx_worker, &event, sizeof event);
    return 0;
}

void deinit_worker(pcoip_ctx *ctx)
{
    if (!ctx->initialized) {
        vq_log_debug(LG, "deinitialization of uninitialized worker");
        return;
    }
    // No job may reach a torn-down worker. First nothing new comes in: no receive jobs from
    // channel events, no control jobs from ended sockets, and the transmit job gives up on a
    // channel that stays busy (a busy channel would otherwise hold every submitter).
    __atomic_store_n(&ctx->tearing_down, 1, __ATOMIC_RELEASE);
    {
        vq::lock_guard g(&ctx->gate_mutex);
        ctx->session_open = 0;
    }
    // An append waiting for room at a client stops waiting now, not at its next time-out.
    client_wake_appends(ctx);
    if (ctx->role == PCOIP_ROLE_SERVER)
        _deinit_agent(ctx);
    // The receive worker finishes its job (which may create, hold and destroy clients).
    worker_stop(&ctx->rx_worker);
    // Every client's I/O thread is joined here, or by the control job that holds it, while
    // the transmit and control workers still take their jobs.
    remove_all_clients(ctx);
    worker_stop(&ctx->ctrl_worker);
    worker_stop(&ctx->tx_worker);
    // No client is left to hand a socket over: the lingering ones are closed, their bytes
    // dropped (a session's end is a reset).
    linger_deinit(ctx);
    // Nothing can submit any more: release the workers, dropping the jobs not yet run.
    worker_deinit(&ctx->ctrl_worker);
    worker_deinit(&ctx->tx_worker);
    worker_deinit(&ctx->rx_worker);
    free_all_transit_bufs(ctx);
    pthread_mutex_destroy(&ctx->list_mutex);
    pcoip_drop_answers(ctx);
    pthread_mutex_destroy(&ctx->answers_mutex);
    vpool_final(&ctx->rx_pool);
    ctx->initialized = 0;
}

void pcoip_connect_cb(void *context, uint32_t, uint32_t event, uint32_t *state)
{
    pcoip_ctx *ctx = static_cast<pcoip_ctx *>(context);
    if (!ctx)
        return;
    vchan_api *api = ctx->api;
    if (ctx->role == PCOIP_ROLE_CLIENT) {
        if (event != PCOIP_CONNECT_EVENT_CLIENT || !state)
            return;
        if (*state == PCOIP_CONNECT_STATE_CONNECTED) {
            if (api->vchan_open(PCOIP_CHANNEL_NAME, 0, 12, 11, pcoip_event_cb, ctx, &ctx->chan) == 0 &&
                init_worker(ctx) == 0)
                return;
            if (ctx->initialized) // a failed open while a session stood
                retire_session(ctx);
            api->vchan_close(ctx->chan, 1, 0);
            ctx->chan = 0;
        } else if (*state == PCOIP_CONNECT_STATE_GONE && ctx->chan != 0) {
            deinit_worker(ctx);
            api->vchan_close(ctx->chan, 0, 0);
            ctx->chan = 0;
            ctx->session_chan = 0;
        }
        return;
    }
    if (event != PCOIP_CONNECT_EVENT_SERVER)
        return;
    if (api->vchan_open(PCOIP_CHANNEL_NAME, 0, 12, 0, pcoip_event_cb, ctx, &ctx->chan) != 0)
        return;
    if (init_worker(ctx) != 0) {
        api->vchan_close(ctx->chan, 1, 0);
        ctx->chan = 0;
    }
}

void pcoip_event_cb(void *context, uint32_t, uint32_t event, void *)
{
    pcoip_ctx *ctx = static_cast<pcoip_ctx *>(context);
    if (!ctx || event != PCOIP_EVENT_RX_DATA || tearing_down(ctx))
        return;
    vq::lock_guard g(&ctx->gate_mutex);
    if (ctx->session_open)
        worker_submit(&ctx->rx_worker, &event, sizeof event);
}

static int32_t plugin_init(vchan_api *api, void **ctx_out, uint32_t role)
{
    if (!api || !ctx_out)
        return 0;
    if (logger_acquire() != 0)
        return 0;
    pcoip_ctx *ctx = alloc_ctx(api, role);
    if (!ctx) {
        logger_release();
        return 0;
    }
    *ctx_out = ctx;
    return 1;
}

static int32_t plugin_exit(void *context)
{
    pcoip_ctx *ctx = static_cast<pcoip_ctx *>(context);
    if (!ctx)
        return 1;
    // A session that still stands ends first, so no thread, job or callback of it outlives
    // the context; free_ctx closes the channel and unregisters the callback.
    if (ctx->initialized)
        retire_session(ctx);
    free_ctx(ctx);
    logger_release();
    return 1;
}

int32_t pcoip_vchan_plugin_client_init(vchan_api *api, void *, void **ctx_out)
{
    return plugin_init(api, ctx_out, PCOIP_ROLE_CLIENT);
}

int32_t pcoip_vchan_plugin_server_init(vchan_api *api, void *, void **ctx_out)
{
    return plugin_init(api, ctx_out, PCOIP_ROLE_SERVER);
}

int32_t pcoip_vchan_plugin_client_exit(void *ctx) { return plugin_exit(ctx); }

int32_t pcoip_vchan_plugin_server_exit(void *ctx) { return plugin_exit(ctx); }

} // extern "C"
