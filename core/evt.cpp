#include "evt.h"

#include <errno.h>
#include <string.h>

#include "internal.h"

static const char VQ_SRC[] = "evt";

namespace {

// The instance behind a NULL evt. Plain zero-initialised storage: it is set up on first
// use, by the thread that first passes NULL.
evt default_evt;
bool default_ready = false;

// fd_set has room for 0..FD_SETSIZE-1 only; anything else would reach past the sets
// (and a larger max_fd would make select read past them too).
inline bool fd_in_range(int fd)
{
    return fd >= 0 && fd < EVT_FD_LIMIT;
}

void evt_init(evt *ev)
{
    memset(ev, 0, sizeof *ev);
    FD_ZERO(&ev->read_set);
    FD_ZERO(&ev->write_set);
    FD_ZERO(&ev->ready.read_set);
    FD_ZERO(&ev->ready.write_set);
    ev->tmout = NULL;
    ev->ready.tmout = NULL;
    TAILQ_INIT(&ev->handlers);
    TAILQ_INIT(&ev->deferred);
    ev->logger = NULL;
    ev->context = NULL;
    ev->close_reqs = NULL;
}

evt *evt_instance(evt *ev)
{
    if (ev != NULL && ev != &default_evt)
        return ev;
    if (!default_ready) {
        evt_init(&default_evt);
        default_ready = true;
    }
    return &default_evt;
}

evt_handler *evt_find(evt_handler_list *list, int fd)
{
    evt_handler *h;
    TAILQ_FOREACH(h, list, entry)
    {
        if (h->fd == fd)
            return h;
    }
    return NULL;
}

void evt_list_clear(evt_handler_list *list)
{
    evt_handler *h;
    while ((h = TAILQ_LAST(list, evt_handler_list)) != NULL) {
        TAILQ_REMOVE(list, h, entry);
        vq_free(h);
    }
}

void evt_list_free(evt_handler_list *list)
{
    evt_list_clear(list);
    vq_free(list);
}

// A snapshot of a list, so callbacks may change the live list while a phase walks it.
int evt_clone_list(evt *ev, evt_handler_list *list, evt_handler_list **out)
{
    *out = NULL;
    evt_handler_list *copy = static_cast<evt_handler_list *>(vq_malloc(sizeof *copy));
    if (copy == NULL) {
        int err = errno;
        vq_log_error(ev->logger, "malloc: %d", err);
        return -err;
    }
    TAILQ_INIT(copy);
    evt_handler *h;
    TAILQ_FOREACH(h, list, entry)
    {
        evt_handler *c = static_cast<evt_handler *>(vq_malloc(sizeof *c));
        if (c == NULL) {
            int err = errno;
            vq_log_error(ev->logger, "malloc: %d", err);
            evt_list_free(copy);
            return -err;
        }
        memcpy(c, h, sizeof *c);
        TAILQ_INSERT_TAIL(copy, c, entry);
    }
    *out = copy;
    return 0;
}

int evt_wait(evt *ev)
{
    ev->ready.read_set = ev->read_set;
    ev->ready.write_set = ev->write_set;
    ev->ready.tmout_value = ev->tmout_value;
    // select(2) may rewrite the timeval: hand it the copy, never the armed value.
    ev->ready.tmout = ev->tmout != NULL ? &ev->ready.tmout_value : NULL;
    ev->tmout = NULL;

    int n =
        select(ev->max_fd + 1, &ev->ready.read_set, &ev->ready.write_set, NULL, ev->ready.tmout);
    if (n >= 0)
        return n;
    int err = errno;
    if (err == EINTR)
        return 0;
    vq_log_error(ev->logger, "select: %d", err);
    return -err;
}

inline void evt_call(evt_cb cb, evt *ev, int fd, unsigned events, void *context)
{
    // A direction registered without a callback has nobody to tell.
    if (cb != NULL)
        cb(ev, fd, events, context);
}

// Walks a snapshot of list, so callbacks may change the registrations: visit(snapshot
// record, live record) runs for each descriptor still registered when its turn comes.
template <typename Visit>
int evt_for_each_live(evt *ev, evt_handler_list *list, Visit visit)
{
    evt_handler_list *copy;
    int rc = evt_clone_list(ev, list, &copy);
    if (rc != 0)
        return rc;
    evt_handler *c;
    TAILQ_FOREACH(c, copy, entry)
    {
        evt_handler *live = evt_find(list, c->fd);
        if (live != NULL)
            visit(c, live);
    }
    evt_list_free(copy);
    return 0;
}

int evt_run_deferred(evt *ev)
{
    return evt_for_each_live(ev, &ev->deferred, [ev](evt_handler *c, evt_handler *live) {
        // Unlinked first: a deferred registration made by the callback starts a new
        // record, which runs in the next pass.
        TAILQ_REMOVE(&ev->deferred, live, entry);
        unsigned dirs = c->events & live->events & (EVT_EVENT_READ | EVT_EVENT_WRITE);
        if (dirs & EVT_EVENT_READ)
            evt_call(live->read_cb, ev, live->fd, dirs | EVT_EVENT_DEFERRED, live->read_context);
        if ((dirs & EVT_EVENT_WRITE) &&
            !((dirs & EVT_EVENT_READ) && live->write_cb == live->read_cb &&
              live->write_context == live->read_context))
            evt_call(live->write_cb, ev, live->fd, dirs | EVT_EVENT_DEFERRED, live->write_context);
        vq_free(live);
    });
}

int evt_run_main(evt *ev)
{
    return evt_for_each_live(ev, &ev->handlers, [ev](evt_handler *, evt_handler *live) {
        int fd = live->fd;
        unsigned dirs = 0;
        if (FD_ISSET(fd, &ev->ready.read_set) && FD_ISSET(fd, &ev->read_set))
            dirs |= EVT_EVENT_READ;
        if (FD_ISSET(fd, &ev->ready.write_set) && FD_ISSET(fd, &ev->write_set))
            dirs |= EVT_EVENT_WRITE;
        dirs &= live->events;
        if (dirs == EVT_EVENT_READ) {
            evt_call(live->read_cb, ev, fd, dirs, live->read_context);
        } else if (dirs == EVT_EVENT_WRITE) {
            evt_call(live->write_cb, ev, fd, dirs, live->write_context);
        } else if (dirs != 0) {
            evt_call(live->read_cb, ev, fd, dirs, live->read_context);
            // The read callback may have changed or dropped the registration.
            live = evt_find(&ev->handlers, fd);
            if (live != NULL && live->write_cb != NULL &&
                !(live->write_cb == live->read_cb && live->write_context == live->read_context))
                live->write_cb(ev, fd, dirs, live->write_context);
        }
    });
}

// Runs the close requests queued before this pass. They are taken off the list one at a time,
// so a callback may queue any request (its own again included): one not yet run stays where it
// is, a new one waits at the tail and runs in the next pass.
void evt_run_close_reqs(evt *ev)
{
    size_t n = 0;
    for (evt_close_req *r = ev->close_reqs; r != NULL; r = r->next)
        n++;
    while (n-- > 0) {
        evt_close_req *r = ev->close_reqs;
        ev->close_reqs = r->next;
        r->next = NULL;
        r->cb(r->context); // may free r
    }
}

} // namespace

extern "C" {

evt *evt_create(void)
{
    evt *ev = static_cast<evt *>(vq_malloc(sizeof *ev));
    if (ev != NULL)
        evt_init(ev);
    return ev;
}

void evt_destroy(evt *ev)
{
    if (ev == NULL || ev == &default_evt)
        return;
    evt_list_clear(&ev->handlers);
    evt_list_clear(&ev->deferred);
    vq_free(ev);
}

int evt_add(evt *ev, int fd, unsigned events, evt_cb cb, void *context)
{
    ev = evt_instance(ev);
    if (!fd_in_range(fd))
        return -EINVAL;
    bool deferred = (events & EVT_EVENT_DEFERRED) != 0;
    evt_handler_list *list = deferred ? &ev->deferred : &ev->handlers;
    evt_handler *h = evt_find(list, fd);
    if (h == NULL) {
        h = static_cast<evt_handler *>(vq_calloc(1, sizeof *h));
        if (h == NULL) {
            int err = errno;
            vq_log_error(ev->logger, "malloc: %d", err);
            return -err;
        }
        h->fd = fd;
        if (deferred)
            TAILQ_INSERT_HEAD(list, h, entry);
        else
            TAILQ_INSERT_TAIL(list, h, entry);
    }
    if (fd > ev->max_fd)
        ev->max_fd = fd;
    if (events & EVT_EVENT_READ) {
        if (!deferred)
            FD_SET(fd, &ev->read_set);
        h->events |= EVT_EVENT_READ;
        h->read_cb = cb;
        h->read_context = context;
    }
    if (events & EVT_EVENT_WRITE) {
        if (!deferred)
            FD_SET(fd, &ev->write_set);
        h->events |= EVT_EVENT_WRITE;
        h->write_cb = cb;
        h->write_context = context;
    }
    return 0;
}

void evt_del(evt *ev, int fd, unsigned events)
{
    ev = evt_instance(ev);
    if (!fd_in_range(fd))
        return;
    bool deferred = (events & EVT_EVENT_DEFERRED) != 0;
    evt_handler_list *list = deferred ? &ev->deferred : &ev->handlers;
    evt_handler *h = evt_find(list, fd);
    if (h == NULL)
        return;
    if (events & EVT_EVENT_READ) {
        if (!deferred)
            FD_CLR(fd, &ev->read_set);
        h->events &= ~EVT_EVENT_READ;
        h->read_cb = NULL;
        h->read_context = NULL;
    }
    if (events & EVT_EVENT_WRITE) {
        if (!deferred)
            FD_CLR(fd, &ev->write_set);
        h->events &= ~EVT_EVENT_WRITE;
        h->write_cb = NULL;
        h->write_context = NULL;
    }
    if ((h->events & (EVT_EVENT_READ | EVT_EVENT_WRITE)) == 0) {
        TAILQ_REMOVE(list, h, entry);
        vq_free(h);
    }
}

void evt_set_tmout(evt *ev, const struct timeval *tmout)
{
    ev = evt_instance(ev);
    if (tmout != NULL) {
        ev->tmout_value = *tmout;
        ev->tmout = &ev->tmout_value;
    } else {
        ev->tmout = NULL;
    }
}

unsigned evt_state(evt *ev, int fd)
{
    ev = evt_instance(ev);
    if (!fd_in_range(fd))
        return 0;
    unsigned state = 0;
    if (FD_ISSET(fd, &ev->ready.read_set))
        state |= EVT_EVENT_READ;
    if (FD_ISSET(fd, &ev->ready.write_set))
        state |= EVT_EVENT_WRITE;
    return state;
}

struct logger *evt_get_logger(evt *ev)
{
    return evt_instance(ev)->logger;
}

void evt_set_logger(evt *ev, struct logger *lg)
{
    evt_instance(ev)->logger = lg;
}

void *evt_get_context(evt *ev)
{
    return evt_instance(ev)->context;
}

void evt_set_context(evt *ev, void *context)
{
    evt_instance(ev)->context = context;
}

int evt_dispatch(evt *ev)
{
    ev = evt_instance(ev);
    evt_run_close_reqs(ev);
    int rc = evt_run_deferred(ev);
    if (rc != 0)
        return rc;
    rc = evt_wait(ev);
    if (rc <= 0)
        return rc;
    return evt_run_main(ev);
}

int evt_dispatch_timeout(evt *ev, const struct timeval *tmout)
{
    evt_set_tmout(ev, tmout);
    return evt_dispatch(ev);
}

void evt_close_later(evt *ev, evt_close_req *req, evt_close_cb cb, void *context)
{
    ev = evt_instance(ev);
    vq_assert(req != NULL);
    vq_assert(cb != NULL);
    // One walk both finds a pending req and reaches the tail, so the caller's storage needs no
    // initialised "pending" mark.
    evt_close_req **link = &ev->close_reqs;
    for (; *link != NULL; link = &(*link)->next) {
        if (*link == req)
            return;
    }
    req->cb = cb;
    req->context = context;
    req->next = NULL;
    *link = req;
}

int evt_pending(evt *ev)
{
    ev = evt_instance(ev);
    return ev->close_reqs != NULL || !TAILQ_EMPTY(&ev->deferred);
}

unsigned evt_watched(evt *ev, int fd)
{
    ev = evt_instance(ev);
    if (!fd_in_range(fd))
        return 0;
    // The sets hold exactly the main records' directions, without a walk of the list.
    unsigned events = 0;
    if (FD_ISSET(fd, &ev->read_set))
        events |= EVT_EVENT_READ;
    if (FD_ISSET(fd, &ev->write_set))
        events |= EVT_EVENT_WRITE;
    return events;
}

} // extern "C"
