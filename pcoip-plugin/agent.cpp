// The agent of the server role: sends INIT until the peer answers, then scans the host's
// application sockets once a second and offers each unconnected one to the peer with OPEN.
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include "assert-log.h"
#include "lock-guard.h"
#include "nlwire.h"
#include "pcoip-plugin.h"

static const char VQ_SRC[] = "vqpcoipbr";
#define LG (&pcoip_logger)

static bool agent_stopping(pcoip_ctx *ctx) { return __atomic_load_n(&ctx->agent_stop, __ATOMIC_ACQUIRE); }

// One second, cut short when the agent is told to stop, so a teardown does not wait out
// the sleep.
static void agent_sleep(pcoip_ctx *ctx)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += PCOIP_AGENT_TICK_SECONDS;
    vq::lock_guard g(&ctx->agent_mutex);
    while (!agent_stopping(ctx))
        if (pthread_cond_timedwait(&ctx->agent_wake, &ctx->agent_mutex, &until) == ETIMEDOUT)
            break;
}

static void *agent_thread(void *arg)
{
    pcoip_ctx *ctx = static_cast<pcoip_ctx *>(arg);
    uint8_t init[NL_INIT_OPTIONS_SIZE];
    nl_put_init(init, 0, 1);
    for (int tick = 0; tick < PCOIP_INIT_TICKS; tick++) {
        if (__atomic_load_n(&ctx->init_answered, __ATOMIC_ACQUIRE))
            break;
        if (tick % PCOIP_INIT_EVERY_TICKS == 0 && worker_submit(&ctx->tx_worker, init, sizeof init) != 0) {
            vq_log_error(LG, "worker_submit() to tx worker error");
            return NULL;
        }
        agent_sleep(ctx);
        if (agent_stopping(ctx)) {
            vq_log_debug(LG, "got \"stop\", quitting...");
            return NULL;
        }
    }
    while (!agent_stopping(ctx)) {
        DIR *dir = opendir(AGENT_SOCKET_DIR);
        if (dir) {
            while (struct dirent *e = readdir(dir)) {
                if (agent_stopping(ctx)) {
                    vq_log_debug(LG, "got \"stop\", quitting...");
                    closedir(dir);
                    return NULL;
                }
                if (e->d_type != DT_SOCK)
                    continue;
                char *end;
                unsigned long id = strtoul(e->d_name, &end, 10);
                if (end == e->d_name || *end != '\0')
                    continue;
                process_server_socket(ctx, (uint32_t)id);
            }
            closedir(dir);
        }
        agent_sleep(ctx);
    }
    return NULL;
}

extern "C" {

void process_server_socket(pcoip_ctx *ctx, uint32_t app)
{
    pcoip_client *c = find_client(ctx, app, NULL);
    if (!c) {
        c = alloc_client(ctx, app, 0, 1);
        if (!c) {
            vq_log_error(LG, "cannot allocate client for agent");
            return;
        }
    }
    uint32_t conn = 0;
    bool offer = false;
    {
        vq::lock_guard g(&c->connect_mutex);
        if (c->fd == -1 && ++c->open_counter % PCOIP_OFFER_EVERY == 0) {
            c->open_counter = 0;
            conn = __atomic_add_fetch(&c->conn, 1, __ATOMIC_RELAXED);
            c->offered = 1; // the one connection this id may have; the last offer's is spent
            offer = true;
        }
    }
    // Queued with connect_mutex released: the submission waits while the transmit worker
    // is behind, and the receive worker takes connect_mutex for the answer to an earlier
    // offer; back to back the transmit worker waits for the peer, whose receive worker may
    // be waiting for ours. The ACK of this offer cannot come before the OPEN is queued.
    if (offer) {
        uint8_t open[NL_CHANNEL_PACKET_SIZE];
        nl_put_open(open, app, conn);
        if (worker_submit(&ctx->tx_worker, open, sizeof open) == 0)
            vq_log_debug(LG, "OPEN is sent for %lu:%lu", (unsigned long)app, (unsigned long)conn);
        else
            vq_log_error(LG, "worker_submit() to tx worker error");
    }
    free_client(ctx, c, 0);
}

int32_t _init_agent(pcoip_ctx *ctx)
{
    __atomic_store_n(&ctx->agent_stop, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&ctx->init_answered, 0, __ATOMIC_RELEASE);
    bool cond_made = pcoip_cond_init_monotonic(&ctx->agent_wake) == 0, mutex_made = false;
    if (cond_made)
        mutex_made = pthread_mutex_init(&ctx->agent_mutex, NULL) == 0;
    if (mutex_made && pthread_create(&ctx->agent_tid, NULL, agent_thread, ctx) == 0)
        return 0;
    vq_log_error(LG, "cannot create agent thread");
    if (mutex_made)
        pthread_mutex_destroy(&ctx->agent_mutex);
    if (cond_made)
        pthread_cond_destroy(&ctx->agent_wake);
    return -1;
}

void _deinit_agent(pcoip_ctx *ctx)
{
    {
        vq::lock_guard g(&ctx->agent_mutex);
        __atomic_store_n(&ctx->agent_stop, 1, __ATOMIC_RELEASE);
        pthread_cond_broadcast(&ctx->agent_wake);
    }
    pthread_join(ctx->agent_tid, NULL);
    pthread_mutex_destroy(&ctx->agent_mutex);
    pthread_cond_destroy(&ctx->agent_wake);
}

} // extern "C"
