/* select(2)-based event loop with deferred one-shot handlers and a one-shot timeout. */
#ifndef VQ_CORE_EVT_H
#define VQ_CORE_EVT_H

#include <sys/queue.h>
#include <sys/select.h>
#include <sys/time.h>

#include "log.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EVT_EVENT_READ 1u
#define EVT_EVENT_WRITE 2u
#define EVT_EVENT_DEFERRED 4u

/* The loop watches descriptors 0 to EVT_FD_LIMIT - 1 only (the size of select's sets);
 * evt_add refuses others with -EINVAL. The core refuses such descriptors where they are made
 * (net_*) or handed in (fdchan_create), so nothing is ever built on one. */
#define EVT_FD_LIMIT FD_SETSIZE

struct evt;

/* ev is the dispatching instance itself, never NULL (also for the default instance). */
typedef void (*evt_cb)(struct evt *ev, int fd, unsigned events, void *context);

typedef struct evt_handler {
    int fd;
    unsigned events; /* EVT_EVENT_READ | EVT_EVENT_WRITE only */
    evt_cb read_cb;
    void *read_context;
    evt_cb write_cb;
    void *write_context;
    TAILQ_ENTRY(evt_handler) entry;
    /* Main records: when the record was made, from a counter of its evt, so that the
     * descriptors found ready can be put back in registration order without a walk of the
     * list. Unused in deferred records. */
    unsigned long long seq;
} evt_handler;

TAILQ_HEAD(evt_handler_list, evt_handler);

/* A callback queued with evt_close_later: frees (or otherwise finishes) a record at a safe
 * point, outside every callback that may still hold a pointer to it. */
typedef void (*evt_close_cb)(void *context);

/* Caller storage for one queued evt_close_cb, normally embedded in the record that the
 * callback frees, so queuing needs no allocation and cannot fail. */
typedef struct evt_close_req {
    evt_close_cb cb;
    void *context;
    struct evt_close_req *next; /* link of the evt's pending list */
} evt_close_req;

/* What a wait works on: a copy of the sets and the timeout taken when it starts. */
typedef struct evt_ready {
    fd_set read_set;
    fd_set write_set;
    struct timeval *tmout;
    struct timeval tmout_value;
} evt_ready;

typedef struct evt {
    fd_set read_set;
    fd_set write_set;
    struct timeval *tmout; /* NULL: the next wait blocks */
    struct timeval tmout_value;
    evt_ready ready;
    int max_fd; /* highest descriptor ever registered; never lowered */
    struct evt_handler_list handlers;
    struct evt_handler_list deferred;
    struct logger *logger;
    void *context;
    evt_close_req *close_reqs; /* evt_close_later requests, in the order they were queued */
    /* Each list's record per descriptor (NULL: none), so that finding a descriptor's record
     * never walks a list: a pass costs what is ready, not what is registered. */
    evt_handler *main_index[EVT_FD_LIMIT];
    evt_handler *deferred_index[EVT_FD_LIMIT];
    unsigned long long next_seq; /* seq of the next main record */
} evt;

/* NULL for ev means the library's default instance throughout. */
evt *evt_create(void);
void evt_destroy(evt *ev);
int evt_add(evt *ev, int fd, unsigned events, evt_cb cb, void *context);
void evt_del(evt *ev, int fd, unsigned events);
void evt_set_tmout(evt *ev, const struct timeval *tmout);
unsigned evt_state(evt *ev, int fd);
struct logger *evt_get_logger(evt *ev);
void evt_set_logger(evt *ev, struct logger *lg);
void *evt_get_context(evt *ev);
void evt_set_context(evt *ev, void *context);
/* One pass: deferred handlers, one wait, the callbacks of what it found ready. It allocates
 * nothing, so it fails only when select(2) does (-errno); its cost beyond the wait follows
 * what is ready, not how many descriptors are registered. */
int evt_dispatch(evt *ev);
int evt_dispatch_timeout(evt *ev, const struct timeval *tmout);

/* Queues cb(context) to run once at the start of the next evt_dispatch of ev, before the
 * deferred handlers and any descriptor callback, in the order of queuing. req is the caller's
 * storage and must stay valid until cb runs (cb may free it). Queuing a req that is already
 * pending does nothing (the first cb and context stay). A request queued by a close callback
 * runs in the following dispatch. evt_destroy drops pending requests without calling them. */
void evt_close_later(evt *ev, evt_close_req *req, evt_close_cb cb, void *context);

/* Whether the next evt_dispatch of ev has work queued that runs before its wait: 1 when a
 * close request (evt_close_later) or a deferred handler is pending, else 0. Readiness of the
 * watched descriptors is not looked at (evt_state tells what the last wait found). Lets a
 * caller that drives the loop itself run passes until nothing is left queued, without
 * reading the instance's lists. Allocates nothing, logs nothing, changes nothing. */
int evt_pending(evt *ev);

/* The directions (EVT_EVENT_READ, EVT_EVENT_WRITE) that the next wait of ev watches fd for:
 * those of its record in the main list, 0 without one or for a descriptor out of range.
 * With evt_pending, tells a caller that polls the descriptors itself whether a pass would
 * run any callback. Allocates nothing, logs nothing, changes nothing. */
unsigned evt_watched(evt *ev, int fd);

#ifdef __cplusplus
}
#endif

#endif
