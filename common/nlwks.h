/* The daemon's per-connection vqnl bridge: a byte stream from the agent comes in through
 * `in`, packets for the agent leave through `out`. It knows nothing of the transport: the
 * WebSocket side appends what it receives to `in`, calls nlwksbr_input_ready, and writes
 * out whatever `out` holds after each call of its output callback. Single-threaded: every
 * call runs on the thread that dispatches the default event loop. */
#ifndef VQ_COMMON_NLWKS_H
#define VQ_COMMON_NLWKS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>

#include "evt.h"
#include "fdchan.h"
#include "idtable.h"
#include "iobuf.h"
#include "log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stages of an application connection. */
#define NLWKS_STAGE_NEW 0       /* created by OPEN, connect not completed */
#define NLWKS_STAGE_HANDSHAKE 1 /* hello sent to application 4001, waiting for its reply */
#define NLWKS_STAGE_OPTIONS 2   /* option records sent, waiting for the answer record */
#define NLWKS_STAGE_DATA 3      /* plain relay; also set before a plain reconnect */

/* A server message carries at most this many stream bytes; the "vqnl3-zero8" subprotocol
 * puts NLWKS_ZERO8_PREFIX zero bytes in front of them, which are not part of the stream. */
#define NLWKS_MESSAGE_MAX 1592
#define NLWKS_ZERO8_PREFIX 8
/* Output for a slow transport: while more than NLWKS_OUT_HIGH bytes wait in `out`, the
 * bridge stops reading its applications' sockets (they feel a full socket); it reads them
 * again once the transport has brought `out` below NLWKS_OUT_LOW. */
#define NLWKS_OUT_HIGH (1024 * 1024)
#define NLWKS_OUT_LOW (512 * 1024)

/* One read of an application socket takes up to NLWKS_APP_READ bytes; they leave as DATA
 * packets of at most NLWKS_DATA_MAX bytes each, as one 8 KB read each would. */
#define NLWKS_APP_READ (64 * 1024)
#define NLWKS_DATA_MAX 8192

/* Input for slow applications: while more than NLWKS_APPS_HIGH bytes wait in the sockets'
 * channels of one bridge's applications, the bridge asks its transport to stop reading
 * (nlwksbr_input_cb with 0); once they are below NLWKS_APPS_LOW, to read again (1). vqnl has
 * no window per channel: an application that does not read holds back every channel of its
 * bridge, and only those. */
#define NLWKS_APPS_HIGH (1024 * 1024)
#define NLWKS_APPS_LOW (512 * 1024)
/* A packet waits whole in `in` up to this size. A longer one is handled on its first fields
 * (those its handler reads) as soon as they are in, and the rest of it passes as it arrives:
 * a DATA's payload to its application, any other body nowhere. So a huge announced length
 * costs nothing while it passes. An accepted TRANSIT always waits whole. The size lies above
 * the DATA that clients send (64 KiB and less), each of which thus reaches its application in
 * one write; a longer payload passes in the transport's pieces (4 KiB), one write each. */
#define NLWKS_IN_HOLD (256 * 1024)

/* Descriptors: a bridge holds at most NLWKS_CONN_CHANNELS channels; past its first
 * NLWKS_CONN_FAIR, an OPEN is refused too (ACK 1) unless a descriptor below
 * EVT_FD_LIMIT - NLWKS_FD_RESERVE is free, so that one client cannot take the descriptors
 * that new clients need for their connections and first channels. */
#define NLWKS_CONN_CHANNELS 256
#define NLWKS_CONN_FAIR 8
#define NLWKS_FD_RESERVE 256

#define NLWKS_PROTOCOL_PLAIN 1 /* "vqnl3" */
#define NLWKS_PROTOCOL_ZERO8 2 /* "vqnl3-zero8" */

struct nlwksbr;
typedef void (*nlwksbr_output_cb)(struct nlwksbr *bridge, void *output_ctx);
/* wanted 0: stop reading the transport for this bridge; 1: read again. Called on the change
 * only, with the output context; from inside nlwksbr_input_ready as well as from the event
 * loop (an application that has read what was queued for it). */
typedef void (*nlwksbr_input_cb)(struct nlwksbr *bridge, void *output_ctx, int wanted);

/* Bridge options for application 4001: a NULL-terminated array of strings, not owned by the
 * bridge. */
typedef struct nlwksbr_options {
    char *const *strings;
} nlwksbr_options;

/* One channel app:conn. */
typedef struct nlwks_conn {
    TAILQ_ENTRY(nlwks_conn) entry;
    struct nlwksbr *bridge;
    uint32_t app;
    uint32_t conn;
    struct fdchan *fdchan; /* NULL until the connect has completed */
    int32_t stage;         /* NLWKS_STAGE_* */
    /* Releases the record at the start of the next pass of the default event loop, once it
     * has left its bridge's list: a channel may be closed from inside fdchan_write,
     * fdchan_read or a connect callback while a caller up the stack still holds the record. */
    evt_close_req close_req;
    int32_t paused; /* 1: reading rests while the bridge's output is above the high mark */
    size_t queued;  /* DATA bytes counted in the bridge's `app_queued` for this channel */
} nlwks_conn;

/* The reassembly buffer of one TRANSIT id. */
typedef struct nlwks_transit {
    TAILQ_ENTRY(nlwks_transit) entry;
    struct nlwksbr *bridge;
    uint32_t id;
    iobuf *buf;
} nlwks_transit;

/* The sockets of the channels the agent closed (fdchan_linger): each writes out what is still
 * queued for it, ends the application's stream and reads what the application sends until it
 * closes its end, so that the close never finds its bytes unread and resets it. The set
 * outlives a bridge freed meanwhile. */
typedef struct nlwks_lingering {
    fdchan_linger_set set;
    struct nlwks_lingering *next; /* among the sets whose bridge has been freed */
} nlwks_lingering;

TAILQ_HEAD(nlwks_conn_list, nlwks_conn);
TAILQ_HEAD(nlwks_transit_list, nlwks_transit);

typedef struct nlwksbr {
    iobuf *in;  /* received, not yet consumed as whole packets */
    iobuf *out; /* queued for the transport, not yet written */
    uint32_t alive;       /* 1 from creation, 0 for good once the bridge has failed */
    uint32_t initialized; /* 1 after an INIT of version 2 */
    uint32_t flags;       /* NL_OPTION_TRANSIT: TRANSIT accepted */
    struct nlwks_conn_list conns;
    struct nlwks_transit_list transits;
    logger *logger;
    nlwksbr_options *options;
    nlwksbr_output_cb output_cb;
    void *output_ctx;
    /* Bumped by every reset: a parse of a transit buffer stops when the reset it triggered
     * has freed that buffer. */
    uint32_t resets;
    /* `transits` by id. A client may create any number of ids, and a walk of the list per
     * TRANSIT would cost the daemon's only thread the square of their number. */
    idtable transit_ids;
    uint32_t paused;   /* records of `conns` whose reading rests */
    uint32_t resuming; /* 1 while their reading is being armed again */
    nlwks_lingering *lingering; /* NULL until the first channel lingers */
    /* Bytes of DATA waiting in the channels of `conns` for their applications, as last
     * measured: after each write, and 0 for a channel once it has written everything. */
    size_t app_queued;
    uint32_t input_stopped; /* 1: the transport was asked to stop reading */
    nlwksbr_input_cb input_cb;
    /* The packet under way in the stream whose first bytes have been handled: `rest` bytes
     * of it are still to come; they go to channel rest_app:rest_conn (rest_to_app 1, the
     * payload of a DATA) or nowhere. */
    uint64_t rest;
    uint32_t rest_to_app;
    uint32_t rest_app;
    uint32_t rest_conn;
    uint32_t limit_told; /* 1 once a refusal for the channel limits was logged as a warning */
    /* Bytes the sockets of channels the agent closed still hold for their applications, as
     * last measured (nlwksbr_input_check) or counted when they closed. */
    size_t linger_held;
} nlwksbr;

/* A zeroed bridge with two empty buffers, or NULL (nothing logged). */
nlwksbr *nlwksbr_alloc(logger *logger, nlwksbr_options *options, nlwksbr_output_cb output_cb,
                       void *output_ctx);
/* Closes every application connection without CLOSE packets and frees the bridge; NULL does
 * nothing. Never calls output_cb. The sockets of channels the agent had closed go on with
 * their lingering close (what they hold, then the end of stream), unless the bridge has
 * failed. */
void nlwksbr_free(nlwksbr *bridge);
/* Closes every socket still writing out for a freed bridge, dropping what it holds: at the
 * program's end. */
void nlwksbr_release_lingering(void);
/* Processes every whole packet in `in`, and passes on the payload of a DATA still arriving:
 * 0 while the bridge is alive, -1 once it has failed (then the transport closes the
 * connection). */
int nlwksbr_input_ready(nlwksbr *bridge);
/* The transport's flow control (see NLWKS_APPS_HIGH); NULL: none (the default). */
void nlwksbr_set_input_cb(nlwksbr *bridge, nlwksbr_input_cb input_cb);
/* Measures what the sockets of channels the agent closed still hold, which count toward the
 * marks too and make no callback as they drain: the transport calls it after every loop pass
 * while it has stopped reading, and reads again when told. */
void nlwksbr_input_check(nlwksbr *bridge);

/* The bytes put before the stream bytes of every server message under protocol id
 * (NLWKS_PROTOCOL_PLAIN: 0, NLWKS_PROTOCOL_ZERO8: NLWKS_ZERO8_PREFIX zero bytes), or -1 for
 * any other id. */
int nlwksbr_message_prefix(unsigned protocol_id);
/* The next server message, built in message (room for NLWKS_ZERO8_PREFIX +
 * NLWKS_MESSAGE_MAX bytes): the prefix of protocol id (NLWKS_PROTOCOL_PLAIN: none,
 * NLWKS_PROTOCOL_ZERO8: 8 zero bytes) stored in *prefix, then at most NLWKS_MESSAGE_MAX bytes
 * of `out`, copied and not consumed. Returns the message size (prefix included), 0 when `out`
 * is empty, -1 for any other protocol id. Consume what was sent with nlwksbr_output_done. */
int nlwksbr_output_message(nlwksbr *bridge, unsigned protocol_id, uint8_t *message,
                           size_t *prefix);
/* The same for the message that starts `offset` stream bytes into `out` (0 when `out` holds
 * no more than that): a transport that writes several messages at once builds them in turn
 * and consumes them together. */
int nlwksbr_output_message_at(nlwksbr *bridge, unsigned protocol_id, size_t offset,
                              uint8_t *message, size_t *prefix);
/* Consumes n stream bytes from `out` (at most what it holds); below the low mark, the
 * applications' sockets are read again. */
void nlwksbr_output_done(nlwksbr *bridge, size_t n);

/* The bridges' lingering application sockets of every bridge: those that only wait
 * for their application's close give their descriptors back, up to count, when descriptors
 * run short; returns how many. */
unsigned nlwksbr_reclaim_lingering(unsigned count);
/* fd: a descriptor just made, or -1 to look for the lowest free one; in the last eighth of
 * what the loop can watch (or of the process's limit), some are reclaimed. */
void nlwksbr_budget_descriptor(int fd);

#ifdef __cplusplus
}
#endif

#endif
