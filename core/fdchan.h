/* Buffered, filtered channel over one non-blocking descriptor on an evt. */
#ifndef VQ_CORE_FDCHAN_H
#define VQ_CORE_FDCHAN_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "evt.h"
#include "iobuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FDCHAN_DIRECTION_READ 0
#define FDCHAN_DIRECTION_WRITE 1

#define FDCHAN_ERROR_API 0
#define FDCHAN_ERROR_IO 1
#define FDCHAN_ERROR_FILTER 2

typedef struct fdchan fdchan;
typedef struct fdchan_linger_set fdchan_linger_set;

/* 1: bytes read / raw drained, 0: nothing now / bytes remain, -1: failure or end of stream. */
typedef int (*fdchan_io_cb)(fdchan *ch, int direction, iobuf *raw, void *io_context);
/* 1: one unit moved, 0: nothing yet, -1: failure (error set by the filter). */
typedef int (*fdchan_filter_cb)(fdchan *ch, int direction, iobuf *src, iobuf *dst,
                                void *filter_context);
/* data/size cover the cooked read buffer, consumed when the callback returns. */
typedef void (*fdchan_read_cb)(fdchan *ch, const uint8_t *data, size_t size, void *context);
typedef void (*fdchan_write_cb)(fdchan *ch, void *context);
/* Runs from evt_dispatch (I/O and filter failures of a pass), and also inside fdchan_read
 * (FDCHAN_ERROR_API) and fdchan_write (FDCHAN_ERROR_API, FDCHAN_ERROR_FILTER), on the caller's
 * stack. No other call of this module reports. So an error callback that frees the user's
 * own record can pull it from under a caller still using it; mark it and free it later:
 *
 *     struct conn { fdchan *ch; int failed; evt_close_req close_req; ... };
 *
 *     static void conn_free(void *context)       // start of the next pass
 *     {
 *         struct conn *c = context;
 *         fdchan_destroy(c->ch);
 *         free(c);
 *     }
 *     static void conn_error(fdchan *ch, int where, int error, void *context)
 *     {
 *         struct conn *c = context;
 *         c->failed = 1;                         // callers look at this after the call
 *         evt_close_later(fdchan_get_evt(ch), &c->close_req, conn_free, c);
 *     }
 */
typedef void (*fdchan_error_cb)(fdchan *ch, int where, int error, void *context);
/* A write that finds the peer gone (EPIPE, ECONNRESET) loses the bytes for the peer, not the
 * peer's own last words: on a channel whose user has armed reading (fdchan_read with a
 * callback) at least once, the failure waits. The channel drops what is queued for the peer
 * and every later fdchan_write, counting the bytes (fdchan_get_dropped), stops watching for
 * writability and reads on as the user arms it, so a user that pauses its reading keeps its
 * flow control. When the read side ends (end of stream or a read error), the error callback
 * runs once with FDCHAN_ERROR_IO and the write's errno (EPIPE or ECONNRESET), not the read's.
 * A channel whose reading was never armed reports at once, error 0 (EPIPE) or ECONNRESET.
 * A read that fails with ECONNRESET while no write failed also reports ECONNRESET: the count,
 * not the error, tells that bytes for the peer were lost. An owner that relays the peer's
 * bytes thus sends them all, then ends:
 *
 *     static void conn_error(fdchan *ch, int where, int error, void *context)
 *     {
 *         struct conn *c = context;                // every byte read was relayed already
 *         size_t dropped = fdchan_get_dropped(ch);
 *         if (where == FDCHAN_ERROR_IO && dropped != 0)
 *             log_warning("peer gone (%d), %zu bytes for it dropped", error, dropped);
 *         send_close(c);                           // the end, after the peer's last words
 *         ...                                      // then freed as above
 *     }
 */

typedef struct fdchan_direction {
    iobuf *raw;
    fdchan_filter_cb filter;
    void *filter_context;
    iobuf *cooked;
} fdchan_direction;

struct fdchan {
    int fd;
    struct evt *evt;
    int status;  /* -1 once a failure has been reported */
    int closing; /* 1 after fdchan_destroy */
    int error;
    void *context;
    fdchan_error_cb error_cb;
    fdchan_io_cb io;
    void *io_context;
    fdchan_direction read_dir;
    fdchan_direction write_dir;
    fdchan_read_cb read_cb;
    fdchan_write_cb write_cb;
    int unit_pending;
    time_t last_activity;
    /* Frees the record when fdchan_destroy cannot register its deferred call. */
    evt_close_req close_req;
    /* 1 while the read half hands units to the user: a drop of the channel's lingering
     * close then waits for the next pass, since the read loop still uses the record. */
    int delivering;
    /* The lingering close (fdchan_linger); meaningful while `lingering` is 1. */
    int lingering;
    fdchan_linger_set *linger_set;
    struct fdchan *linger_next;
    struct fdchan **linger_prev;
    unsigned linger_limit_ms;
    struct timespec linger_progress; /* CLOCK_MONOTONIC: start, the last bytes written, or the
                                      * shutdown of our writing once draining */
    int linger_draining;    /* 1 once our writing is shut: the peer's bytes are discarded, and
                             * it waits only for the peer's close */
    int linger_peer_ended;  /* 1 once the peer's end of stream was read while we still wrote */
    /* A write that found the peer gone (see fdchan_error_cb): its errno, EPIPE or
     * ECONNRESET; 0 before. */
    int write_failed;
    size_t dropped; /* bytes for the peer dropped since then */
    char name[32];  /* fdchan_set_name; empty: the lingering close says "fd N" */
};

/* NULL also for a descriptor the loop cannot watch (>= EVT_FD_LIMIT); on NULL the descriptor
 * stays open and the caller's. */
fdchan *fdchan_create(int fd, evt *ev, void *context);
void fdchan_destroy(fdchan *ch);
void fdchan_set_io(fdchan *ch, fdchan_io_cb cb, void *io_context);
void fdchan_set_filter(fdchan *ch, int direction, fdchan_filter_cb cb, void *filter_context);
void fdchan_read(fdchan *ch, fdchan_read_cb read_cb);
void fdchan_write(fdchan *ch, const void *data, size_t size, fdchan_write_cb write_cb);
void fdchan_set_error_cb(fdchan *ch, fdchan_error_cb error_cb);
void fdchan_set_context(fdchan *ch, void *context);
void *fdchan_get_context(fdchan *ch);
int fdchan_get_error(fdchan *ch);
void fdchan_set_error(fdchan *ch, int error);
void fdchan_set_last_activity(fdchan *ch, time_t when);
time_t fdchan_get_last_activity(fdchan *ch);
evt *fdchan_get_evt(fdchan *ch);
void fdchan_set_evt(fdchan *ch, evt *ev);
int fdchan_get_fd(fdchan *ch);
int fdchan_status(fdchan *ch);
/* Bytes of output dropped because a write found the peer gone, counted from that failure on
 * (later fdchan_write data included); 0 unless the channel read on after it (see
 * fdchan_error_cb). Read it in the error callback. */
size_t fdchan_get_dropped(fdchan *ch);
/* Bytes queued for the peer and not yet written (both write buffers); 0 once the channel
 * is destroyed. Read it in the error callback to count what a reset or an end drops. */
size_t fdchan_get_pending(fdchan *ch);
/* Names the channel in the lingering close's log lines in place of "fd N" (copied; at
 * most 31 characters kept). The endpoints name application channels "channel A:C". */
void fdchan_set_name(fdchan *ch, const char *name);

/* ---- Lingering close ----
 *
 * fdchan_destroy drops whatever the write buffers still hold. fdchan_linger ends the channel
 * for its user just the same (no callback any more; fdchan_read, fdchan_write, fdchan_set_io
 * and fdchan_set_filter do nothing; the pointer is no longer the caller's), but keeps the
 * descriptor open and closes it as TCP's lingering close does:
 *
 * 1. It writes out what the raw write buffer holds. Bytes the write filter has not passed on
 *    yet are dropped: the filter and its context are the user's, who has gone.
 * 2. Then (at once when nothing is queued) it shuts our writing (shutdown SHUT_WR): the peer
 *    reads every byte, then its end of stream.
 * 3. Then it waits for the peer to close its end too, and closes the descriptor and frees
 *    the record.
 * All along, what the peer sends is read and discarded: a peer that answers is never
 * blocked by us, and the close finds nothing unread (a UNIX socket closed with unread bytes
 * makes its peer's next read fail with ECONNRESET instead of ending cleanly, its writes
 * with EPIPE). A peer that ended its own writing before our bytes are out is read no more
 * and may still read: once they are written the channel closes at once.
 *
 * Bounded, with limit_ms (FDCHAN_LINGER_LIMIT_MS is the usual choice):
 * - While writing: when no byte goes out for limit_ms, or the peer fails or closes (a write
 *   fails, a read fails other than with an end of stream), the channel closes at once and
 *   logs what it dropped ("fd 7: nothing written for 10000 ms, 30736 bytes dropped"; for a
 *   named channel whose peer is gone "channel 3:9: application gone, 30736 bytes of DATA
 *   dropped").
 * - Once our writing is shut it only waits for the peer's close, FDCHAN_LINGER_WAIT_MS at
 *   most (limit_ms if shorter), as the classic lingering close does: the peer's end of
 *   stream or a read failure closes it (DEBUG); a peer still open then is closed, whatever it
 *   sends meanwhile ("fd 7: still open 2000 ms after its end of stream, closed": none of our
 *   bytes was lost).
 * These lines go to the set's logger at the set's level. Channels named with fdchan_set_name
 * are called by their name in them in place of "fd N".
 *
 * The descriptor budget. A lingering channel holds its descriptor and its buffers, nothing
 * more: the set has one timer (a timerfd) for all of its channels, made with its first and
 * closed with its last. Waiting channels (everything written, our writing shut) are closed
 * early, oldest first, when room is needed; nothing of ours is lost then, the peer has read
 * its end of stream (what it sent meanwhile is read and discarded first):
 * - descriptors run short when a channel starts lingering: the lowest free descriptor number
 *   has reached FDCHAN_LINGER_SHORT_PERCENT (75) % of EVT_FD_LIMIT or of the process's soft
 *   RLIMIT_NOFILE, whichever is lower (768 of 1024), or none is free: up to
 *   FDCHAN_LINGER_RECLAIM_BATCH (4) waiting channels of its set go, so that a steady churn
 *   lowers the count;
 * - more than FDCHAN_LINGER_SET_WAITING_MAX (256) channels of one set wait: the oldest go;
 * - the set's timer cannot be made for want of a descriptor (EMFILE, ENFILE, or one the loop
 *   cannot watch): up to FDCHAN_LINGER_RECLAIM_BATCH go, then it is tried once more;
 * - the owner calls fdchan_linger_reclaim, after a socket, accept or connect failed for want
 *   of a descriptor.
 * Without a timer still (no descriptor could be freed, or no memory for its registration), a
 * waiting channel is closed at once, and a writing one goes on unbounded until one of the
 * set's later events makes the timer. limit_ms 0 closes the channel as fdchan_destroy would;
 * so does the lack of memory to watch its descriptor (logged: "cannot linger (12), N bytes
 * dropped"), and a descriptor that cannot be shut down (not a socket, or its peer is gone).
 *
 * Every lingering channel belongs to a set, caller storage (zeroed, or
 * FDCHAN_LINGER_SET_INIT), through which its owner drops them all at once on a reset. A set's
 * channels are on one evt (its timer is watched there). The owner must drop the set before
 * the set's storage or the channels' evt goes: the channels unlink themselves from it when
 * they end, and the timer goes with the last. The channel's I/O function and its context
 * must stay valid until then (fdchan_io_socket and fdchan_io_fd need none).
 *
 *     static fdchan_linger_set lingering = FDCHAN_LINGER_SET_INIT;
 *
 *     static void on_peer_close(struct conn *c)   // the far side ended the stream
 *     {
 *         fdchan_linger(c->ch, &lingering, FDCHAN_LINGER_LIMIT_MS);
 *         c->ch = NULL;                            // no longer ours
 *         free(c);
 *     }
 *     static void on_reset(void)                  // a reset drops what is queued
 *     {
 *         fdchan_linger_drop(&lingering);          // descriptors closed, memory freed
 *     }
 *     static int accept_client(int listener)      // out of descriptors: room, then once more
 *     {
 *         int fd = accept(listener, NULL, NULL);
 *         if ((fd < 0 && (errno == EMFILE || errno == ENFILE)) || fd >= EVT_FD_LIMIT) {
 *             if (fd >= 0)
 *                 close(fd);
 *             if (fdchan_linger_reclaim(&lingering, 1) != 0)
 *                 fd = accept(listener, NULL, NULL);
 *         }
 *         return fd;
 *     }
 */
#define FDCHAN_LINGER_LIMIT_MS 10000u
#define FDCHAN_LINGER_WAIT_MS 2000u
#define FDCHAN_LINGER_SHORT_PERCENT 75u
#define FDCHAN_LINGER_RECLAIM_BATCH 4u
#define FDCHAN_LINGER_SET_WAITING_MAX 256u

struct fdchan_linger_set {
    fdchan *first; /* the oldest; the waiting ones in the order they started waiting */
    /* Where the lingering close logs what it dropped; NULL: the channels' evt's logger (an
     * owner whose evt has none, as the daemon's default instance, names its own here). */
    struct logger *logger;
    int level; /* level of its WARNING lines; 0: LOG_LEVEL_WARNING. The RDP plug-ins,
                * whose log keeps ERROR only, set LOG_LEVEL_ERROR. */
    /* The module's own from here. */
    fdchan **last;          /* the last channel's link; NULL: &first */
    unsigned waiting;       /* channels that wait only for their peer's close */
    int timer;              /* the set's timerfd + 1; 0: none */
    struct evt *timer_evt;  /* where it is watched */
    int timer_armed;
    struct timespec timer_due; /* CLOCK_MONOTONIC, while armed */
};
#define FDCHAN_LINGER_SET_INIT {NULL, NULL, 0, NULL, 0, 0, NULL, 0, {0, 0}}

/* NULL or a closing channel: nothing. With nothing to write, the shutdown comes at once.
 * May be called from inside the channel's own callbacks. */
void fdchan_linger(fdchan *ch, fdchan_linger_set *set, unsigned limit_ms);
/* Closes every channel of the set at once, dropping what they hold (logged at DEBUG): the
 * descriptors are closed and the records freed before it returns; one that is inside its own
 * read callback goes at the start of the next pass of its evt instead. */
void fdchan_linger_drop(fdchan_linger_set *set);
/* Closes up to count of the set's channels that have written everything and shut their
 * writing (they wait only for the peer's close), oldest first; returns how many
 * descriptors it closed. From the set owner's thread only. An endpoint calls it when a
 * socket/connect/accept failed with EMFILE or ENFILE, or gave a descriptor the loop cannot
 * watch (>= EVT_FD_LIMIT), then tries once more. */
unsigned fdchan_linger_reclaim(fdchan_linger_set *set, unsigned count);
/* For tests: every later fdchan_linger uses limit_ms in place of the limit it is given;
 * 0 gives the callers' limits back. */
void fdchan_linger_test_limit(unsigned limit_ms);

/* Pluggable parts: read(2)/write(2), recv(2)/send(2), and the pass-through filter. */
int fdchan_io_fd(fdchan *ch, int direction, iobuf *raw, void *io_context);
int fdchan_io_socket(fdchan *ch, int direction, iobuf *raw, void *io_context);
int filter_copy(fdchan *ch, int direction, iobuf *src, iobuf *dst, void *filter_context);

#ifdef __cplusplus
}
#endif

#endif
