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
} evt_handler;

TAILQ_HEAD(evt_handler_list, evt_handler);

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
int evt_dispatch(evt *ev);
int evt_dispatch_timeout(evt *ev, const struct timeval *tmout);

#ifdef __cplusplus
}
#endif

#endif
