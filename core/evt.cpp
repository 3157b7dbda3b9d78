#include "evt.h"

#include <errno.h>
#include <stdint.h>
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

// Where the index keeps the record of fd (in range) of the main or the deferred list.
inline evt_handler **evt_slot(evt *ev, bool deferred, int fd)
{
    return deferred ? &ev->deferred_index[fd] : &ev->main_index[fd];
}

// Only for evt_destroy: the index goes with the instance.
void evt_list_clear(evt_handler_list *list)
{
    evt_handler *h;
    while ((h = TAILQ_LAST(list, evt_handler_list)) != NULL) {
        TAILQ_REMOVE(list, h, entry);
        vq_free(h);
    }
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

// A phase works on a snapshot of its list taken when it starts, so that callbacks may change
// the registrations meanwhile: the descriptors in list order (and for the deferred list the
// directions then registered), each looked up again by descriptor when its turn comes. A list
// holds at most one record per descriptor, all below EVT_FD_LIMIT, so the snapshot has a fixed
// bound and lives on the stack: a pass allocates nothing.
struct evt_snap {
    uint16_t fd;
    uint16_t events;
};

void evt_run_deferred(evt *ev)
{
    if (TAILQ_EMPTY(&ev->deferred))
        return;
    evt_snap snap[EVT_FD_LIMIT];
    size_t n = 0;
    evt_handler *h;
    TAILQ_FOREACH(h, &ev->deferred, entry)
    {
        vq_assert(n < EVT_FD_LIMIT);
        snap[n].fd = static_cast<uint16_t>(h->fd);
        snap[n].events = static_cast<uint16_t>(h->events);
        ++n;
    }
    for (size_t i = 0; i < n; ++i) {
        int fd = snap[i].fd;
        evt_handler *live = ev->deferred_index[fd];
        if (live == NULL)
            continue; // removed by an earlier callback of this phase
        // Unlinked first: a deferred registration made by the callback starts a new
        // record, which runs in the next pass.
        TAILQ_REMOVE(&ev->deferred, live, entry);
        ev->deferred_index[fd] = NULL;
        unsigned dirs = snap[i].events & live->events & (EVT_EVENT_READ | EVT_EVENT_WRITE);
        if (dirs & EVT_EVENT_READ)
            evt_call(live->read_cb, ev, fd, dirs | EVT_EVENT_DEFERRED, live->read_context);
        if ((dirs & EVT_EVENT_WRITE) &&
            !((dirs & EVT_EVENT_READ) && live->write_cb == live->read_cb &&
              live->write_context == live->read_context))
            evt_call(live->write_cb, ev, fd, dirs | EVT_EVENT_DEFERRED, live->write_context);
        vq_free(live);
    }
}

// Up to this many ready directions, the ready descriptors are taken from the sets that the
// wait returned and sorted by registration; beyond, one walk of the main list in order costs
// less than the sort (and no more than the callbacks that follow).
const int EVT_SORT_LIMIT = 64;

// The main phase's snapshot: the descriptors that the wait found ready, in registration order.
// Only they can be called in this pass (the others, and records made from now on, are not in
// the sets that the wait returned), so the idle ones cost nothing here. Returns their count.
size_t evt_ready_order(evt *ev, int nready, uint16_t *order)
{
    size_t n = 0;
    if (nready > EVT_SORT_LIMIT) {
        evt_handler *h;
        TAILQ_FOREACH(h, &ev->handlers, entry)
        {
            if (FD_ISSET(h->fd, &ev->ready.read_set) || FD_ISSET(h->fd, &ev->ready.write_set))
                order[n++] = static_cast<uint16_t>(h->fd);
        }
        return n;
    }
    // A word of the sets at a time (descriptor d is bit d % bits of word d / bits, the layout
    // of glibc and musl alike), so that the empty stretches of a large loop are skipped fast.
    typedef unsigned long word;
    const int bits = 8 * sizeof(word);
    static_assert(sizeof(fd_set) % sizeof(word) == 0, "fd_set is made of words");
    word rd[sizeof(fd_set) / sizeof(word)], wr[sizeof(fd_set) / sizeof(word)];
    memcpy(rd, &ev->ready.read_set, sizeof rd);
    memcpy(wr, &ev->ready.write_set, sizeof wr);
    int words = ev->max_fd / bits + 1;
    for (int i = 0; i < words; ++i) {
        for (word m = rd[i] | wr[i]; m != 0; m &= m - 1) {
            int fd = i * bits + __builtin_ctzl(m);
            evt_handler *h = ev->main_index[fd];
            if (h == NULL)
                continue; // cannot happen: the wait watched only registered directions
            // Insertion by seq: a handful of entries as a rule, at most EVT_SORT_LIMIT.
            size_t j = n++;
            while (j > 0 && ev->main_index[order[j - 1]]->seq > h->seq) {
                order[j] = order[j - 1];
                --j;
            }
            order[j] = static_cast<uint16_t>(fd);
        }
    }
    return n;
}

void evt_run_main(evt *ev, int nready)
{
    uint16_t order[EVT_FD_LIMIT];
    size_t n = evt_ready_order(ev, nready, order);
    for (size_t i = 0; i < n; ++i) {
        int fd = order[i];
        evt_handler *live = ev->main_index[fd];
        if (live == NULL)
            continue; // removed by an earlier callback of this pass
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
            live = ev->main_index[fd];
            if (live != NULL && live->write_cb != NULL &&
                !(live->write_cb == live->read_cb && live->write_context == live->read_context))
                live->write_cb(ev, fd, dirs, live->write_context);
        }
    }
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
    evt_handler **slot = evt_slot(ev, deferred, fd);
    evt_handler *h = *slot;
    if (h == NULL) {
        h = static_cast<evt_handler *>(vq_calloc(1, sizeof *h));
        if (h == NULL) {
            int err = errno;
            vq_log_error(ev->logger, "malloc: %d", err);
            return -err;
        }
        h->fd = fd;
        if (deferred) {
            TAILQ_INSERT_HEAD(&ev->deferred, h, entry);
        } else {
            h->seq = ev->next_seq++;
            TAILQ_INSERT_TAIL(&ev->handlers, h, entry);
        }
        *slot = h;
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
    evt_handler **slot = evt_slot(ev, deferred, fd);
    evt_handler *h = *slot;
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
        TAILQ_REMOVE(deferred ? &ev->deferred : &ev->handlers, h, entry);
        *slot = NULL;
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
    evt_run_deferred(ev);
    int rc = evt_wait(ev);
    if (rc <= 0)
        return rc;
    evt_run_main(ev, rc);
    return 0;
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
