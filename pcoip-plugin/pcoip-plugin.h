/* The PCoIP plug-in's records and the calls between its parts: the context and its session
 * (plugin.cpp), the channel jobs and packet handling (channel.cpp), the application clients
 * (client.cpp) and the agent of the server role (agent.cpp). */
#ifndef VQ_PCOIP_PLUGIN_H
#define VQ_PCOIP_PLUGIN_H

#include <pthread.h>
#include <stdint.h>

#include "appaddr.h"
#include "idtable.h"
#include "pcoip-log.h"
#include "vpool.h"
#include "vqpcoipbr.h"
#include "worker.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PCOIP_ROLE_CLIENT 0u
#define PCOIP_ROLE_SERVER 1u

/* The plug-in's log file; the logger writes SERVICE and ERROR lines to it. */
#define PCOIP_LOG_PATH "/tmp/vqpcoipbr.log"

/* A client's I/O thread reads at most this many bytes into one DATA packet. */
#define PCOIP_CLIENT_READ_SIZE 4096
/* The receive worker waits once a client's output pool holds the high mark and its I/O
 * thread is writing it, until the pool is down to the low mark: an application slower than
 * the channel holds the channel back instead of piling its bytes up in memory, and the pool
 * moves few live bytes when it reclaims its front. */
#define PCOIP_CLIENT_OUT_HIGH_WATER (256u * 1024u)
#define PCOIP_CLIENT_OUT_LOW_WATER (64u * 1024u)

/* The receive worker's own answers (INIT answer, ACK, CLOSE) waiting for the transmit worker:
 * at most this many bytes of them (a context's answers_limit, 0 meaning this). The receive
 * worker stops taking input while fewer than two more would fit (one packet may need two
 * answers) and takes it again once half are sent. Two plug-ins back to back that are both
 * flooded stall for good once both sides hold this much and both channels are full: a flood
 * of up to about half a million requests each way drains. */
#define PCOIP_ANSWERS_LIMIT (8u * 1024u * 1024u)
#define PCOIP_ANSWER_SIZE 17u /* the largest answer, an ACK */

/* A socket whose channel the peer closed keeps writing what arrived before the CLOSE until
 * it is written, the application fails or closes, or this long passes without progress.
 * Once written, its end of stream is sent and what the application still sends is read and
 * discarded until it closes, for at most PCOIP_LINGER_SHUT_LIMIT_MS. */
#define PCOIP_LINGER_LIMIT_MS 10000u
/* A lingering socket that has written everything and shut its writing only waits for the
 * application's close, reading and discarding: for at most this long (ctx->linger_shut_ms),
 * as a TCP lingering close does. Applications that keep their end open on an idle timer of
 * their own then hold no descriptor of ours for longer. */
#define PCOIP_LINGER_SHUT_LIMIT_MS 2000u
/* The descriptor budget of the lingering sockets: at most the process's descriptor limit
 * (RLIMIT_NOFILE, soft, read when the session starts) divided by this many linger at once.
 * A hand-over past it closes the oldest sockets that only wait for the application's close
 * (nothing of ours is lost: the application has every byte and its end of stream); so does a
 * socket, eventfd or log file that cannot be had for want of a descriptor (EMFILE, ENFILE),
 * which is then tried once more. Sockets still writing are never closed for the budget. */
#define PCOIP_LINGER_SHARE 4u

/* A closed channel's socket with the bytes still to write to it (linger.cpp). */
typedef struct pcoip_linger {
    int32_t fd;
    uint32_t app;
    uint32_t conn;
    vpool pool;
    uint64_t since_ms; /* monotonic time of the hand-over or of the last progress */
    struct pcoip_linger *next;
    /* All written and the write side shut down (since shut_ms): only the application's
     * close is awaited, reading and discarding. */
    uint32_t shut;
    /* The application ended its writing (a read returned 0 or failed): nothing more is read. */
    uint32_t app_ended;
    uint64_t shut_ms;
    /* The application ended its writing before the channel closed: what was queued for it is
     * written out, and a write that finds it gone is counted as DATA dropped for it. */
    uint32_t app_first;
    /* Set as the record leaves the list: why it closes, for its line (null: it ended
     * cleanly), and whether a write failed. */
    const char *why;
    uint32_t failed;
} pcoip_linger;

typedef struct transit_buf {
    uint32_t conn;
    vpool pool;
    struct transit_buf *next;
    /* Under list_mutex: the receive worker is parsing from the pool, or whole packets wait
     * there for its next parse (it ran out of answer room); a release asked for meanwhile is
     * carried out when they are all acted on. */
    uint32_t parsing;
    uint32_t release_pending;
    /* The list is doubly linked, so a record leaves it without a walk. */
    struct transit_buf *prev;
    /* Bytes of a packet dropped past the bound still to come in this id's TRANSITs: they
     * are passed over, so the stream goes on at the next packet. */
    uint64_t skip;
} transit_buf;

/* Transit buffers hold at most this many ids (the id table's limit) and, between TRANSITs,
 * at most this many bytes of partial packets (their blocks, a context's transit_bytes_limit,
 * 0 meaning this); while one TRANSIT is parsed its own bytes come on top. Past either bound
 * the partial packet of the id used least recently is dropped (one line per burst): a new id
 * takes the place of the oldest, and a packet larger than the byte bound is passed over. */
#define PCOIP_TRANSIT_IDS_MAX IDTABLE_DEFAULT_LIMIT
#define PCOIP_TRANSIT_BYTES_MAX (16u * 1024u * 1024u)

/* The agent offers a disconnected application's channel again on every
 * PCOIP_OFFER_EVERY-th scan; a new client starts one scan short of it, so its first scan
 * offers at once. */
#define PCOIP_OFFER_EVERY 10u
#define PCOIP_OFFER_COUNTER_START (PCOIP_OFFER_EVERY - 1u)
/* The agent thread wakes once a second; until the peer answers its INIT it sends one every
 * 5 wakes, for 15 wakes at most, then scans for applications on every wake. */
#define PCOIP_AGENT_TICK_SECONDS 1
#define PCOIP_INIT_TICKS 15
#define PCOIP_INIT_EVERY_TICKS 5

typedef struct pcoip_client {
    uint32_t app;
    uint32_t conn;
    vpool out_pool;
    pthread_mutex_t out_mutex;
    pthread_t io_thread;
    int32_t fd;
    uint32_t open_counter;
    pthread_mutex_t connect_mutex;
    uint32_t stop; /* atomic */
    worker *tx;
    worker *ctrl;
    uint64_t refs;
    pthread_mutex_t ref_mutex;
    uint32_t destroy_pending;
    struct pcoip_client *next;
    /* Wakes the I/O thread: written when out_pool goes from empty to holding bytes and when
     * stop is set, so the thread sleeps in poll until there is work. */
    int32_t wake_fd;
    uint32_t has_thread; /* io_thread holds a thread to join */
    struct pcoip_ctx *ctx;
    /* Under out_mutex: an I/O thread is writing out_pool; out_room is signalled as it
     * drains the pool and when it ends. */
    uint32_t writing;
    pthread_cond_t out_room;
    /* Atomic: the I/O thread is queueing a DATA packet, which waits while the transmit
     * worker is behind; it writes nothing meanwhile, so appends do not wait for room. */
    uint32_t submitting;
    /* Under out_mutex: receive-worker appends waiting on out_room. */
    uint32_t room_waiters;
    /* Atomic: removed by the peer's CLOSE, so its socket writes out what it holds first. */
    uint32_t closing;
    /* Under out_mutex: a write found the application gone; its output is dropped and
     * counted in gone_dropped (DATA arriving later too) while what it wrote is still read. */
    uint32_t gone;
    uint64_t gone_dropped;
    /* Under connect_mutex, server role: conn is offered and not yet answered with ACK 0. */
    uint32_t offered;
    /* Atomic: the application ended its writing (a read returned 0); its channel's end
     * writes out what is queued for it through the lingering sockets. */
    uint32_t app_eos;
} pcoip_client;

typedef struct pcoip_ctx {
    uint32_t role;
    vchan_api *api;
    uint32_t reg_handle;
    uint32_t chan;
    uint32_t initialized;
    worker rx_worker;
    worker tx_worker;
    worker ctrl_worker;
    vpool rx_pool;
    transit_buf *transit_bufs;
    pcoip_client *clients;
    pthread_mutex_t list_mutex;
    pthread_t agent_tid;
    uint32_t agent_stop;    /* atomic */
    uint32_t init_answered; /* atomic */

    /* The channel the running session's workers use: set while no worker runs, so the host
     * may store a new handle in chan (a repeated connect event) without racing them. */
    uint32_t session_chan;
    /* Teardown has begun: no new jobs from channel events or ended sockets, and the
     * transmit job stops retrying a busy channel. Atomic. */
    uint32_t tearing_down;
    /* Guards session_open: channel events queue receive jobs only while it is set. */
    pthread_mutex_t gate_mutex;
    uint32_t session_open;
    /* transit_bufs by conn, and its tail: under list_mutex, with the list. */
    idtable transit_ids;
    transit_buf *transit_tail;
    /* The agent's sleeps, cut short by _deinit_agent. */
    pthread_mutex_t agent_mutex;
    pthread_cond_t agent_wake;

    /* The receive worker's answers, whole packets in the order queued, in a list of blocks
     * that go as they are sent. The receive worker appends them and, unless answers_marked,
     * queues an empty job on tx_worker and sets it; the transmit worker, taking that job,
     * clears it and sends every answer queued until then: answers leave in their order, each
     * ahead of every packet queued after it. */
    pthread_mutex_t answers_mutex; /* guards the four fields below */
    struct pcoip_answer_block *answers_first;
    struct pcoip_answer_block *answers_last;
    uint64_t answers_bytes;
    uint32_t answers_marked;
    uint64_t answers_limit; /* bytes; atomic */
    /* Atomic, set and cleared under answers_mutex: the receive worker stopped taking input
     * for want of answer room; whoever clears it queues a receive job. */
    uint32_t rx_held;
    /* Receive worker only: a transit buffer whose parse stopped with whole packets left. */
    uint32_t held_transit;
    uint32_t held_transit_conn;

    /* Closed channels' sockets writing out their last bytes, served by one thread. */
    pthread_mutex_t linger_mutex;
    pcoip_linger *lingering; /* under linger_mutex */
    int32_t linger_wake_fd;
    pthread_t linger_tid;
    uint32_t linger_running; /* atomic: hand-overs are taken (the session stands) */
    uint32_t linger_started; /* under linger_mutex: the thread and linger_wake_fd exist */
    uint32_t linger_stop;    /* under linger_mutex */
    uint32_t linger_limit_ms;

    /* transit_bufs runs from the id used least recently to the last used; transit_held is
     * the size of their blocks (under list_mutex). */
    uint64_t transit_held;
    uint64_t transit_bytes_limit; /* atomic */
    /* Receive worker only: the burst of drops past the bounds, for its one line. */
    uint64_t transit_drop_ms;
    uint64_t transit_drops_unshown;
    /* Atomic, as linger_limit_ms: the bound after the end of stream (0 at the session's start:
     * PCOIP_LINGER_SHUT_LIMIT_MS). */
    uint32_t linger_shut_ms;
    /* Under linger_mutex: lingering sockets open now, and at most how many (0 at the session's
     * start: a PCOIP_LINGER_SHARE of the descriptor limit). */
    uint32_t linger_count;
    uint32_t linger_budget;
    /* Atomic: sockets closed early for the budget, after their end of stream. */
    uint64_t linger_reclaimed;
    /* The process's sessions with lingering sockets, for a descriptor shortage anywhere. */
    struct pcoip_ctx *linger_next_ctx;
} pcoip_ctx;

/* ---- session (plugin.cpp) ---- */
pcoip_ctx *alloc_ctx(vchan_api *api, uint32_t role);
void free_ctx(pcoip_ctx *ctx);
int32_t init_worker(pcoip_ctx *ctx);
void deinit_worker(pcoip_ctx *ctx);
void pcoip_connect_cb(void *ctx, uint32_t unused, uint32_t event, uint32_t *state);
void pcoip_event_cb(void *ctx, uint32_t unused, uint32_t event, void *unused_data);
void pcoip_log_writer(int level, const char *line, void *writer_ctx);
/* Makes a condition whose timed waits run on the monotonic clock, so that no step of the
 * wall clock stretches them: 0, or -1 with nothing made. */
int32_t pcoip_cond_init_monotonic(pthread_cond_t *cond);

/* ---- channel jobs and packets (channel.cpp) ---- */
int32_t pcoip_rx_cb(dynqueue_item *job, void *ctx, void *unused, worker *w);
int32_t pcoip_tx_cb(dynqueue_item *job, void *ctx, void *unused, worker *w);
int32_t pcoip_ctrl_cb(dynqueue_item *job, void *ctx, void *unused, worker *w);
uint64_t pcoip_process_rx(pcoip_ctx *ctx, uint32_t transit_allowed, const uint8_t *data, uint64_t count);
int32_t pcoip_send_close(pcoip_ctx *ctx, uint32_t app, uint32_t conn);
transit_buf *alloc_transit_buf(pcoip_ctx *ctx, uint32_t conn);
transit_buf *find_transit_buf(pcoip_ctx *ctx, uint32_t conn);
void free_transit_buf(pcoip_ctx *ctx, uint32_t conn);
/* Teardown: every transit buffer goes, with any partial packet in it. */
void free_all_transit_bufs(pcoip_ctx *ctx);
/* Transmit side of the answers, for an empty job: pcoip_unmark_answers clears the mark and
 * returns how many bytes of answers the job stands for (those queued until now);
 * pcoip_take_answers then moves the oldest whole answers into buf, at most cap and at most
 * *left bytes, takes them off *left and returns their size (0: none fits or none waits). It
 * wakes a held receive worker once half the room is free. */
uint64_t pcoip_unmark_answers(pcoip_ctx *ctx);
uint32_t pcoip_take_answers(pcoip_ctx *ctx, uint8_t *buf, uint32_t cap, uint64_t *left);
/* Teardown: the answers not sent are dropped. */
void pcoip_drop_answers(pcoip_ctx *ctx);

/* ---- application clients (client.cpp) ---- */
int32_t open_socket(uint32_t app, uint32_t server);
pcoip_client *alloc_client(pcoip_ctx *ctx, uint32_t app, uint32_t conn, uint32_t agent);
pcoip_client *find_client(pcoip_ctx *ctx, uint32_t app, const uint32_t *conn);
void free_client(pcoip_ctx *ctx, pcoip_client *client, uint32_t remove);
/* Removes every listed client (a new INIT, the teardown). */
void remove_all_clients(pcoip_ctx *ctx);
void kill_client(pcoip_client *client);
int32_t start_client(pcoip_client *client);
/* Server role, for the peer's ACK 0 of (app, conn): 0 connected (or already connected),
 * -1 not reached, PCOIP_CONN_SPENT when conn is not on offer: never offered, answered
 * already, or its channel has ended. */
#define PCOIP_CONN_SPENT 1
int32_t connect_agent_client(pcoip_client *client, uint32_t conn);
void disconnect_agent_client(pcoip_client *client);
/* As disconnect_agent_client; linger non-zero (the peer's CLOSE) hands what the socket has
 * not taken yet to the lingering sockets instead of dropping it. */
void client_disconnect(pcoip_client *client, uint32_t linger);
/* The end of a client's channel (the peer's CLOSE, or the control job for an ended socket),
 * ending the caller's hold too: the server role disconnects the client and keeps it listed,
 * to be offered again; the client role removes it. linger as for client_disconnect. conn is
 * the connection the caller found the client under: a server-role client connected again
 * since is left alone (0; else 1). */
int32_t client_end_channel(pcoip_ctx *ctx, pcoip_client *client, uint32_t conn, uint32_t linger);
/* Wakes the client's I/O thread (new output, or stop). */
void client_wake(pcoip_client *client);
/* Appends n bytes to the client's output pool (the receive worker): waits first while the
 * pool is full and being written, unless teardown has begun. 0, or -1 when the pool cannot
 * grow. */
int32_t client_append_output(pcoip_client *client, const uint8_t *data, uint32_t n);
/* Teardown has begun: appends waiting for room stop waiting. */
void client_wake_appends(pcoip_ctx *ctx);

/* ---- closed channels' sockets (linger.cpp) ---- */
/* Sets up the lingering sockets of a session (the thread that serves them starts with the
 * first): 0, or -1 with nothing set up. */
int32_t linger_init(pcoip_ctx *ctx);
/* Ends it: what lingering sockets still hold is dropped (logged) and they are closed. */
void linger_deinit(pcoip_ctx *ctx);
/* Takes the client's socket and output pool to write out, then to end with its end of
 * stream: 1 when taken (the client's fd is then -1 and its pool empty), 0 when not (no
 * thread, or no memory). */
int32_t linger_hand_over(pcoip_ctx *ctx, pcoip_client *client);
/* A reset (a new INIT): every lingering socket is closed, its bytes dropped (logged). */
void linger_drop_all(pcoip_ctx *ctx);
/* A descriptor is short (EMFILE or ENFILE): closes the oldest lingering socket of the
 * process that only waits for its application's close. 1 when one was closed, else 0. Logs
 * nothing, so the log writer may call it; no lock of the caller's is held but the logger's. */
int32_t linger_reclaim_one(void);

/* ---- agent (agent.cpp) ---- */
int32_t _init_agent(pcoip_ctx *ctx);
void _deinit_agent(pcoip_ctx *ctx);
void process_server_socket(pcoip_ctx *ctx, uint32_t app);

#ifdef __cplusplus
}
#endif

#endif
