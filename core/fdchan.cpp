#include "fdchan.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "fd-helpers.h"
#include "internal.h"

static const char VQ_SRC[] = "fdchan";

static void fdchan_event_cb(evt *ev, int fd, unsigned events, void *context);
static void fdchan_linger_event(fdchan *channel, unsigned events);

// Set by tests so that they need not wait the callers' limits; read on the loops' threads.
static unsigned linger_test_limit_ms = 0;

// Destroys whatever buffers exist and the record; the descriptor is not touched.
static void fdchan_free(fdchan *channel)
{
    iobuf_destroy(channel->read_dir.raw);
    iobuf_destroy(channel->write_dir.raw);
    iobuf_destroy(channel->read_dir.cooked);
    iobuf_destroy(channel->write_dir.cooked);
    vq_free(channel);
}

// Every failure reaches the user this way: status first, so the callback sees it.
static void fdchan_report(fdchan *channel, int where)
{
    channel->status = -1;
    if (channel->error_cb)
        channel->error_cb(channel, where, channel->error, channel->context);
}

static int fdchan_set_nonblock(fdchan *channel)
{
    int error = vq_set_nonblock(channel->fd);
    if (error != 0) {
        vq_log_error(evt_get_logger(channel->evt), "fcntl: %d", error);
        return -1;
    }
    return 0;
}

static void fdchan_internal_destroy(fdchan *channel)
{
    if (channel->fd != -1) {
        int error = vq_close(channel->fd);
        if (error != 0)
            vq_log_error(evt_get_logger(channel->evt), "close: %d", error);
    }
    fdchan_free(channel);
}

static void fdchan_close_cb(void *context)
{
    fdchan_internal_destroy(static_cast<fdchan *>(context));
}

// Closing from now on; the record, its buffers and descriptor go at the start of the next
// pass of its evt.
static void fdchan_free_later(fdchan *channel)
{
    channel->closing = 1;
    evt_del(channel->evt, channel->fd, EVT_EVENT_READ | EVT_EVENT_WRITE);
    // The record must outlive the current pass: code up the stack may still look at it.
    int rc = evt_add(channel->evt, channel->fd, EVT_EVENT_DEFERRED | EVT_EVENT_READ,
                     fdchan_event_cb, channel);
    if (rc < 0) {
        channel->error = -rc;
        channel->status = -1;
        // Without the deferred call the record and its descriptor would live for ever; a
        // close request needs no allocation and runs at the same point of the next pass.
        evt_close_later(channel->evt, &channel->close_req, fdchan_close_cb, channel);
    }
}

// ---- lingering close ----

static struct timespec fdchan_now(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

static struct timespec fdchan_after(struct timespec when, unsigned ms)
{
    when.tv_sec += (time_t)(ms / 1000);
    when.tv_nsec += (long)(ms % 1000) * 1000000;
    if (when.tv_nsec >= 1000000000) {
        when.tv_sec++;
        when.tv_nsec -= 1000000000;
    }
    return when;
}

static bool fdchan_before(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

static struct logger *fdchan_linger_logger(fdchan *channel, fdchan_linger_set *set)
{
    return set != NULL && set->logger != NULL ? set->logger : evt_get_logger(channel->evt);
}

static int fdchan_linger_level(fdchan_linger_set *set)
{
    return set != NULL && set->level != 0 ? set->level : LOG_LEVEL_WARNING;
}

// What the lingering close's lines call the channel: its name, or "fd N".
struct fdchan_label {
    char text[32];
};

static fdchan_label fdchan_label_of(fdchan *channel)
{
    fdchan_label label;
    if (channel->name[0] != '\0')
        memcpy(label.text, channel->name, sizeof label.text);
    else
        snprintf(label.text, sizeof label.text, "fd %d", channel->fd);
    return label;
}

static size_t fdchan_unwritten(fdchan *channel)
{
    return iobuf_size(channel->write_dir.raw);
}

// When the channel's bound runs out: FDCHAN_LINGER_WAIT_MS after our shutdown, its limit
// after the last byte written before it.
static struct timespec fdchan_linger_due(fdchan *channel)
{
    unsigned ms = channel->linger_limit_ms;
    if (channel->linger_draining && ms > FDCHAN_LINGER_WAIT_MS)
        ms = FDCHAN_LINGER_WAIT_MS;
    return fdchan_after(channel->linger_progress, ms);
}

static void fdchan_linger_unlink(fdchan *channel)
{
    fdchan_linger_set *set = channel->linger_set;
    if (set->last == &channel->linger_next)
        set->last = channel->linger_prev;
    *channel->linger_prev = channel->linger_next;
    if (channel->linger_next != NULL)
        channel->linger_next->linger_prev = channel->linger_prev;
    channel->linger_next = NULL;
    if (channel->linger_draining)
        set->waiting--;
}

// At the set's tail: the list runs from the oldest to the newest, and the channels that
// wait only for their peer's close come in the order they started waiting.
static void fdchan_linger_append(fdchan_linger_set *set, fdchan *channel)
{
    fdchan **last = set->last != NULL ? set->last : &set->first;
    channel->linger_set = set;
    channel->linger_next = NULL;
    channel->linger_prev = last;
    *last = channel;
    set->last = &channel->linger_next;
    if (channel->linger_draining)
        set->waiting++;
}

static void fdchan_linger_timer_cb(evt *ev, int timer, unsigned events, void *context);

static void fdchan_linger_timer_close(fdchan_linger_set *set)
{
    if (set->timer == 0)
        return;
    evt_del(set->timer_evt, set->timer - 1, EVT_EVENT_READ);
    vq_close(set->timer - 1);
    set->timer = 0;
    set->timer_armed = 0;
}

// The set's one timer, made on demand: 0 or the errno value of what failed (the timer is
// left unmade then, and made at the next try).
static int fdchan_linger_timer_make(fdchan_linger_set *set, evt *ev)
{
    if (set->timer != 0)
        return 0;
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0)
        return errno;
    int rc = timer < EVT_FD_LIMIT ? evt_add(ev, timer, EVT_EVENT_READ, fdchan_linger_timer_cb, set)
                                  : -EMFILE;
    if (rc < 0) {
        vq_close(timer);
        return -rc;
    }
    set->timer = timer + 1;
    set->timer_evt = ev;
    set->timer_armed = 0;
    return 0;
}

// Makes the set's timer go off by due at the latest: 0 or the errno value of what failed.
static int fdchan_linger_timer_due(fdchan_linger_set *set, evt *ev, struct timespec due)
{
    int error = fdchan_linger_timer_make(set, ev);
    if (error != 0)
        return error;
    if (set->timer_armed && !fdchan_before(due, set->timer_due))
        return 0;
    struct itimerspec when = {};
    when.it_value = due;
    // A zero value would disarm the timer.
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
        when.it_value.tv_nsec = 1;
    if (timerfd_settime(set->timer - 1, TFD_TIMER_ABSTIME, &when, NULL) != 0)
        return errno;
    set->timer_armed = 1;
    set->timer_due = due;
    return 0;
}

static void fdchan_linger_end(fdchan *channel);
static unsigned fdchan_linger_reclaim_but(fdchan_linger_set *set, unsigned count, fdchan *kept);

// Without a timer: see fdchan_linger_bound. A retry fails quietly.
static void fdchan_linger_untimed(fdchan *channel, int error, bool retry)
{
    struct logger *lg = fdchan_linger_logger(channel, channel->linger_set);
    if (channel->linger_draining) {
        vq_log_debug(lg, "%s: no timer (%d), closed after its end of stream",
                     fdchan_label_of(channel).text, error);
        fdchan_linger_end(channel);
        return;
    }
    if (!retry)
        vq_log_debug(lg, "%s: no timer (%d) yet", fdchan_label_of(channel).text, error);
}

// Bounds the channel's linger by the set's timer. Without a timer (no descriptor for it, or
// no memory for its registration), a channel that waits only for its peer is closed at once
// (nothing of ours is lost), one that still writes goes on unbounded until a later event of
// the set makes the timer.
static void fdchan_linger_bound(fdchan *channel, bool retry = false)
{
    fdchan_linger_set *set = channel->linger_set;
    int error = fdchan_linger_timer_due(set, channel->evt, fdchan_linger_due(channel));
    if (error == EMFILE || error == ENFILE) {
        // Descriptors are short: the oldest waiting channels make room for the timer.
        if (fdchan_linger_reclaim_but(set, FDCHAN_LINGER_RECLAIM_BATCH, channel) != 0)
            error = fdchan_linger_timer_due(set, channel->evt, fdchan_linger_due(channel));
    }
    if (error != 0)
        fdchan_linger_untimed(channel, error, retry);
}

// Ends a lingering close: out of its set, no registration left, then closed and freed at
// once; or, when its read loop is still up the stack, at the next pass. The set's timer goes
// with its last channel.
static void fdchan_linger_end(fdchan *channel)
{
    fdchan_linger_set *set = channel->linger_set;
    fdchan_linger_unlink(channel);
    channel->linger_set = NULL;
    channel->lingering = 0;
    if (set->first == NULL)
        fdchan_linger_timer_close(set);
    if (channel->delivering) {
        fdchan_free_later(channel);
        return;
    }
    evt_del(channel->evt, channel->fd, EVT_EVENT_READ | EVT_EVENT_WRITE);
    evt_del(channel->evt, channel->fd, EVT_EVENT_DEFERRED | EVT_EVENT_READ | EVT_EVENT_WRITE);
    fdchan_internal_destroy(channel);
}

// Ends the channels whose bound has run out, then sets the timer for the next bound.
static void fdchan_linger_timer_cb(evt *, int timer, unsigned, void *context)
{
    fdchan_linger_set *set = static_cast<fdchan_linger_set *>(context);
    uint64_t expirations;
    if (read(timer, &expirations, sizeof expirations) < 0 && errno == EAGAIN)
        return; // not due after all
    set->timer_armed = 0;
    struct timespec now = fdchan_now();
    fdchan *next_due = NULL;
    struct timespec next = {};
    // The timer goes with the set's last channel: nothing of the set may be read after that.
    for (fdchan *channel = set->first, *following; channel != NULL; channel = following) {
        following = channel->linger_next;
        struct timespec due = fdchan_linger_due(channel);
        if (fdchan_before(now, due)) {
            // Bytes went out since, or it started later: its own bound is still ahead.
            if (next_due == NULL || fdchan_before(due, next)) {
                next_due = channel;
                next = due;
            }
            continue;
        }
        struct logger *lg = fdchan_linger_logger(channel, set);
        if (channel->linger_draining)
            // Everything of ours went out: the peer only kept its socket open (or kept
            // sending).
            vq_log(lg, fdchan_linger_level(set),
                   "%s: still open %u ms after its end of stream, closed",
                   fdchan_label_of(channel).text,
                   channel->linger_limit_ms < FDCHAN_LINGER_WAIT_MS ? channel->linger_limit_ms
                                                                    : FDCHAN_LINGER_WAIT_MS);
        else
            vq_log(lg, fdchan_linger_level(set), "%s: nothing written for %u ms, %zu bytes dropped",
                   fdchan_label_of(channel).text, channel->linger_limit_ms,
                   fdchan_unwritten(channel));
        fdchan_linger_end(channel);
    }
    if (next_due != NULL)
        fdchan_linger_bound(next_due);
}

static void fdchan_linger_failed(fdchan *channel, const char *what)
{
    fdchan_linger_set *set = channel->linger_set;
    struct logger *lg = fdchan_linger_logger(channel, set);
    bool gone = channel->error == 0 || channel->error == EPIPE || channel->error == ECONNRESET;
    if (gone && channel->name[0] != '\0')
        vq_log(lg, fdchan_linger_level(set), "%s: application gone, %zu bytes of DATA dropped",
               channel->name, fdchan_unwritten(channel));
    else
        vq_log(lg, fdchan_linger_level(set), "%s: %s (%d), %zu bytes dropped",
               fdchan_label_of(channel).text, gone ? "peer gone" : what, channel->error,
               fdchan_unwritten(channel));
    fdchan_linger_end(channel);
}

// Whether the process runs short of descriptors: the lowest free number has reached
// FDCHAN_LINGER_SHORT_PERCENT of what the loop can watch and the process may open, or there
// is none. Numbers are handed out lowest first, so that many are in use.
static bool fdchan_descriptors_short(int fd)
{
    unsigned long limit = EVT_FD_LIMIT;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < limit)
        limit = (unsigned long)rl.rlim_cur;
    int probe = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (probe < 0)
        return errno == EMFILE || errno == ENFILE;
    vq_close(probe);
    return (unsigned long)probe * 100 >= limit * FDCHAN_LINGER_SHORT_PERCENT;
}

// A write buffer keeps the size of the largest burst it held; once it is empty, one above
// this much is given back, so that channels idle (or lingering) after a burst do not hold it.
static const size_t FDCHAN_KEEP_BYTES = 64 * 1024;

static void fdchan_release_drained(iobuf *buf)
{
    if (buf == NULL || iobuf_size(buf) != 0 || iobuf_capacity(buf) <= FDCHAN_KEEP_BYTES)
        return;
    vq_free(buf->data);
    buf->data = buf->begin = buf->end = NULL;
    buf->size = 0;
}

// Everything is written: the peer reads its end of stream after the last byte. Closing now
// would find what it wrote meanwhile unread, and a UNIX socket closed with unread bytes
// makes the peer's next read fail with ECONNRESET, its writes with EPIPE: so our writing is
// shut and the peer's bytes read and discarded until it closes too, within the short wait,
// counted from here (what it sends does not extend it).
static void fdchan_linger_shut(fdchan *channel)
{
    fdchan_release_drained(channel->write_dir.raw);
    fdchan_release_drained(channel->write_dir.cooked);
    fdchan_linger_set *set = channel->linger_set;
    struct logger *lg = fdchan_linger_logger(channel, set);
    evt_del(channel->evt, channel->fd, EVT_EVENT_WRITE);
    if (channel->linger_peer_ended) {
        // Its end of stream is read: nothing can be left unread.
        vq_log_debug(lg, "%s: everything written, closed", fdchan_label_of(channel).text);
        fdchan_linger_end(channel);
        return;
    }
    if (shutdown(channel->fd, SHUT_WR) != 0) {
        // Not a socket, or its peer is gone already: nobody to wait for.
        vq_log_debug(lg, "%s: everything written, closed (shutdown: %d)",
                     fdchan_label_of(channel).text, errno);
        fdchan_linger_end(channel);
        return;
    }
    vq_log_debug(lg, "%s: everything written, end of stream sent", fdchan_label_of(channel).text);
    // Waiting from now on: behind the other waiting channels.
    fdchan_linger_unlink(channel);
    channel->linger_draining = 1;
    channel->linger_progress = fdchan_now();
    fdchan_linger_append(set, channel);
    if (set->waiting > FDCHAN_LINGER_SET_WAITING_MAX)
        fdchan_linger_reclaim_but(set, set->waiting - FDCHAN_LINGER_SET_WAITING_MAX, channel);
    fdchan_linger_bound(channel);
}

static void fdchan_linger_event(fdchan *channel, unsigned events)
{
    if (events & EVT_EVENT_READ) {
        iobuf *raw = channel->read_dir.raw;
        int result = channel->io(channel, FDCHAN_DIRECTION_READ, raw, channel->io_context);
        iobuf_trunc(raw, 0); // nobody to read it any more
        if (result == -1 && channel->linger_draining) {
            // Its end of stream (or its failure) after all of ours went out: done.
            vq_log_debug(fdchan_linger_logger(channel, channel->linger_set),
                         "%s: closed after its end of stream (%d)", fdchan_label_of(channel).text,
                         channel->error);
            fdchan_linger_end(channel);
            return;
        }
        if (result == -1 && channel->error != 0) {
            fdchan_linger_failed(channel, "read failed");
            return;
        }
        // The peer ended its writing only; it may read on. Watching an end of stream
        // would wake every pass.
        if (result == -1) {
            channel->linger_peer_ended = 1;
            evt_del(channel->evt, channel->fd, EVT_EVENT_READ);
        }
    }
    if ((events & EVT_EVENT_WRITE) && !channel->linger_draining) {
        iobuf *raw = channel->write_dir.raw;
        size_t before = iobuf_size(raw);
        int result = channel->io(channel, FDCHAN_DIRECTION_WRITE, raw, channel->io_context);
        if (result == 1) {
            fdchan_linger_shut(channel);
            return;
        } else if (result == -1) {
            fdchan_linger_failed(channel, "write failed");
            return;
        } else if (iobuf_size(raw) < before) {
            channel->linger_progress = fdchan_now();
        }
    }
    // A channel that lingers without a bound tries for the timer at each of its events;
    // once made, the timer serves every channel of the set.
    fdchan_linger_set *set = channel->linger_set;
    if (set != NULL && set->timer == 0) {
        evt *ev = channel->evt;
        fdchan_linger_bound(channel, true); // may end it
        for (fdchan *c = set->first; c != NULL && set->timer != 0; c = c->linger_next)
            fdchan_linger_timer_due(set, ev, fdchan_linger_due(c));
    }
}

// The registrations of a lingering close: 0, or the errno value of what failed (nothing
// left registered then).
static int fdchan_linger_start(fdchan *channel)
{
    // A deferred read armed from a read callback would filter for nobody.
    evt_del(channel->evt, channel->fd, EVT_EVENT_DEFERRED | EVT_EVENT_READ | EVT_EVENT_WRITE);
    // Draining from the start (nothing to write): reading alone.
    unsigned events = EVT_EVENT_READ | (channel->linger_draining ? 0u : EVT_EVENT_WRITE);
    int rc = evt_add(channel->evt, channel->fd, events, fdchan_event_cb, channel);
    if (rc < 0) {
        evt_del(channel->evt, channel->fd, EVT_EVENT_READ | EVT_EVENT_WRITE);
        return -rc;
    }
    return 0;
}

// Closes up to count waiting channels of the set, oldest first, all but kept (the caller's).
static unsigned fdchan_linger_reclaim_but(fdchan_linger_set *set, unsigned count, fdchan *kept)
{
    unsigned closed = 0;
    fdchan *channel = set->first;
    while (channel != NULL && closed < count && set->waiting > 0) {
        fdchan *next = channel->linger_next;
        if (channel->linger_draining && channel != kept) {
            // What the peer sent meanwhile is read first: closed with unread bytes, its
            // socket would report a reset in place of the end of stream it has had.
            for (int i = 0; i < 8; i++) {
                int result = channel->io(channel, FDCHAN_DIRECTION_READ, channel->read_dir.raw,
                                         channel->io_context);
                iobuf_trunc(channel->read_dir.raw, 0);
                if (result != 1)
                    break;
            }
            vq_log_debug(fdchan_linger_logger(channel, set),
                         "%s: closed after its end of stream, descriptors short",
                         fdchan_label_of(channel).text);
            fdchan_linger_end(channel);
            closed++;
        }
        channel = next;
    }
    return closed;
}

// A write found the peer gone, not the bytes it wrote before it went: what is queued for it
// is dropped (counted), and so is all the user writes from now on; reading goes on as the
// user arms it, and the read side's end reports the failure with the write's errno.
static void fdchan_peer_gone(fdchan *channel, int error)
{
    channel->write_failed = error;
    channel->dropped += iobuf_size(channel->write_dir.raw) + iobuf_size(channel->write_dir.cooked);
    iobuf_trunc(channel->write_dir.raw, 0);
    iobuf_trunc(channel->write_dir.cooked, 0);
    evt_del(channel->evt, channel->fd, EVT_EVENT_WRITE);
}

static void fdchan_event_cb(evt *ev, int fd, unsigned events, void *context)
{
    fdchan *channel = static_cast<fdchan *>(context);
    vq_assert(channel != NULL);

    if (channel->lingering) {
        // A deferred read armed before the linger only filtered for a user who has gone.
        if (!(events & EVT_EVENT_DEFERRED))
            fdchan_linger_event(channel, events);
        return;
    }
    if (channel->closing) {
        // Only the deferred call queued by fdchan_destroy frees the record: it is the
        // last registration of the channel on the evt.
        if (events & EVT_EVENT_DEFERRED)
            fdchan_internal_destroy(channel);
        return;
    }

    if (events & EVT_EVENT_READ) {
        fdchan_direction *dir = &channel->read_dir;
        if (!(events & EVT_EVENT_DEFERRED)) {
            if (channel->io(channel, FDCHAN_DIRECTION_READ, dir->raw, channel->io_context) == -1) {
                // The read side has ended: now a failed write is told, with its own cause.
                if (channel->write_failed != 0)
                    channel->error = channel->write_failed;
                fdchan_report(channel, FDCHAN_ERROR_IO);
                return;
            }
        }
        int result;
        channel->delivering = 1;
        do {
            // Filter and callback are read at every turn: a callback may switch them.
            result = dir->filter(channel, FDCHAN_DIRECTION_READ, dir->raw, dir->cooked,
                                 dir->filter_context);
            channel->unit_pending = result == 1;
            if (result == 1) {
                evt_del(ev, fd, EVT_EVENT_READ);
                if (channel->read_cb) {
                    channel->read_cb(channel, iobuf_rptr(dir->cooked), iobuf_size(dir->cooked),
                                     channel->context);
                    iobuf_trunc(dir->cooked, 0);
                }
            }
        } while (result == 1 && !channel->closing);
        channel->delivering = 0;
        if (result == -1) {
            fdchan_report(channel, FDCHAN_ERROR_FILTER);
            return;
        }
    }

    if (channel->closing)
        return;

    if (events & EVT_EVENT_WRITE) {
        int result = channel->io(channel, FDCHAN_DIRECTION_WRITE, channel->write_dir.raw,
                                 channel->io_context);
        if (result == 1) {
            evt_del(ev, fd, EVT_EVENT_WRITE);
            fdchan_release_drained(channel->write_dir.raw);
            fdchan_release_drained(channel->write_dir.cooked);
            if (channel->write_cb)
                channel->write_cb(channel, channel->context);
        } else if (result == -1) {
            // The I/O functions give EPIPE as error 0: the peer is gone.
            int error = channel->error == 0 ? EPIPE : channel->error;
            if ((error == EPIPE || error == ECONNRESET) && channel->read_cb != NULL)
                fdchan_peer_gone(channel, error);
            else
                fdchan_report(channel, FDCHAN_ERROR_IO);
        }
    }
}

extern "C" {

fdchan *fdchan_create(int fd, evt *ev, void *context)
{
    vq_assert(fd != -1);
    if (fd < 0 || fd >= EVT_FD_LIMIT) {
        // Reading could never be armed on it, nor the deferred destruction registered.
        vq_log_error(evt_get_logger(ev), "fd out of range: %d", fd);
        return NULL;
    }

    fdchan *channel = static_cast<fdchan *>(vq_calloc(1, sizeof(fdchan)));
    if (channel == NULL) {
        int error = errno;
        vq_log_error(evt_get_logger(ev), "malloc: %d", error);
        return NULL;
    }
    channel->fd = -1;
    channel->evt = ev;

    iobuf **buffers[] = {&channel->read_dir.raw, &channel->read_dir.cooked, &channel->write_dir.raw,
                         &channel->write_dir.cooked};
    for (iobuf **buffer : buffers) {
        *buffer = iobuf_create();
        if (*buffer == NULL) {
            vq_log_error(evt_get_logger(ev), "fail to create iobuf");
            fdchan_free(channel);
            return NULL;
        }
    }

    channel->io = fdchan_io_fd;
    channel->read_dir.filter = filter_copy;
    channel->write_dir.filter = filter_copy;

    channel->fd = fd;
    channel->context = context;

    // On failure the descriptor stays open and the caller's: only the record goes.
    if (fdchan_set_nonblock(channel) != 0) {
        fdchan_free(channel);
        return NULL;
    }
    return channel;
}

void fdchan_destroy(fdchan *channel)
{
    // Already queued to be freed by a close request: a deferred call now would free twice.
    if (channel == NULL || channel->close_req.cb != NULL)
        return;
    fdchan_free_later(channel);
}

void fdchan_linger(fdchan *channel, fdchan_linger_set *set, unsigned limit_ms)
{
    if (channel == NULL || channel->closing)
        return;
    vq_assert(set != NULL);
    unsigned test_limit = __atomic_load_n(&linger_test_limit_ms, __ATOMIC_RELAXED);
    if (test_limit != 0)
        limit_ms = test_limit;
    size_t queued = fdchan_unwritten(channel);
    if (limit_ms == 0) {
        if (queued != 0)
            vq_log_debug(fdchan_linger_logger(channel, set), "%s: %zu bytes dropped",
                         fdchan_label_of(channel).text, queued);
        fdchan_destroy(channel);
        return;
    }
    channel->closing = 1;
    channel->linger_limit_ms = limit_ms;
    channel->linger_progress = fdchan_now();
    if (queued == 0) {
        // Nothing to write: the end of stream goes at once, then the drain.
        if (shutdown(channel->fd, SHUT_WR) != 0) {
            // Not a socket, or its peer is gone already: nobody to wait for.
            fdchan_free_later(channel);
            return;
        }
        channel->linger_draining = 1;
    }
    int error = fdchan_linger_start(channel);
    if (error != 0) {
        // No memory to watch it: closed as fdchan_destroy closes, unbounded it must not be.
        vq_log(fdchan_linger_logger(channel, set), fdchan_linger_level(set),
               "%s: cannot linger (%d), %zu bytes dropped", fdchan_label_of(channel).text, error,
               queued);
        fdchan_free_later(channel);
        return;
    }
    channel->lingering = 1;
    fdchan_linger_append(set, channel);
    // Room for what comes next: the oldest waiting channels go when descriptors run short
    // or too many wait.
    if (fdchan_descriptors_short(channel->fd))
        fdchan_linger_reclaim_but(set, FDCHAN_LINGER_RECLAIM_BATCH, channel);
    if (set->waiting > FDCHAN_LINGER_SET_WAITING_MAX)
        fdchan_linger_reclaim_but(set, set->waiting - FDCHAN_LINGER_SET_WAITING_MAX, channel);
    fdchan_linger_bound(channel);
}

void fdchan_linger_drop(fdchan_linger_set *set)
{
    vq_assert(set != NULL);
    while (set->first != NULL) {
        fdchan *channel = set->first;
        vq_log_debug(fdchan_linger_logger(channel, set), "%s: %zu bytes dropped",
                     fdchan_label_of(channel).text, fdchan_unwritten(channel));
        fdchan_linger_end(channel);
    }
    fdchan_linger_timer_close(set);
}

unsigned fdchan_linger_reclaim(fdchan_linger_set *set, unsigned count)
{
    vq_assert(set != NULL);
    return fdchan_linger_reclaim_but(set, count, NULL);
}

void fdchan_linger_test_limit(unsigned limit_ms)
{
    __atomic_store_n(&linger_test_limit_ms, limit_ms, __ATOMIC_RELAXED);
}

void fdchan_set_io(fdchan *channel, fdchan_io_cb cb, void *io_context)
{
    vq_assert(channel != NULL);
    vq_assert(cb != NULL);
    if (channel->closing)
        return;
    channel->io = cb;
    channel->io_context = io_context;
}

void fdchan_set_filter(fdchan *channel, int direction, fdchan_filter_cb cb, void *filter_context)
{
    vq_assert(channel != NULL);
    vq_assert_text(direction == FDCHAN_DIRECTION_READ || direction == FDCHAN_DIRECTION_WRITE,
                   "direction == FDCHAN_DIRECTION_READ || direction == FDCHAN_DIRECTION_WRITE");
    vq_assert(cb != NULL);
    if (channel->closing)
        return;
    fdchan_direction *dir =
        direction == FDCHAN_DIRECTION_READ ? &channel->read_dir : &channel->write_dir;
    dir->filter = cb;
    dir->filter_context = filter_context;
}

void fdchan_read(fdchan *channel, fdchan_read_cb read_cb)
{
    vq_assert(channel != NULL);
    if (channel->closing)
        return;
    channel->read_cb = read_cb;
    int rc = evt_add(channel->evt, channel->fd, EVT_EVENT_READ, fdchan_event_cb, channel);
    // Re-armed from inside a read callback with more bytes behind the current unit: the
    // descriptor may never turn readable again, so filter those bytes at the next pass.
    if (rc == 0 && channel->unit_pending && iobuf_size(channel->read_dir.raw) > 0)
        rc = evt_add(channel->evt, channel->fd, EVT_EVENT_DEFERRED | EVT_EVENT_READ,
                     fdchan_event_cb, channel);
    if (rc < 0) {
        channel->error = -rc;
        fdchan_report(channel, FDCHAN_ERROR_API);
    }
}

void fdchan_write(fdchan *channel, const void *data, size_t size, fdchan_write_cb write_cb)
{
    vq_assert(channel != NULL);
    if (channel->closing)
        return;
    if (channel->write_failed != 0) {
        // Its peer is gone: nobody will read these.
        channel->dropped += size;
        return;
    }
    channel->write_cb = write_cb;

    fdchan_direction *dir = &channel->write_dir;
    if (iobuf_write(dir->cooked, data, size) == (size_t)-1) {
        channel->error = -1;
        vq_log_error(evt_get_logger(channel->evt), "fail to write to iobuf");
        fdchan_report(channel, FDCHAN_ERROR_API);
        return;
    }

    // Bytes go out only from the event callback, once the descriptor is writable.
    int result =
        dir->filter(channel, FDCHAN_DIRECTION_WRITE, dir->cooked, dir->raw, dir->filter_context);
    if (result == 1) {
        int rc = evt_add(channel->evt, channel->fd, EVT_EVENT_WRITE, fdchan_event_cb, channel);
        if (rc < 0) {
            channel->error = -rc;
            fdchan_report(channel, FDCHAN_ERROR_API);
        }
    } else if (result == -1) {
        fdchan_report(channel, FDCHAN_ERROR_FILTER);
    }
}

void fdchan_set_error_cb(fdchan *channel, fdchan_error_cb error_cb)
{
    vq_assert(channel);
    channel->error_cb = error_cb;
}

void fdchan_set_context(fdchan *channel, void *context)
{
    vq_assert(channel);
    channel->context = context;
}

void *fdchan_get_context(fdchan *channel)
{
    vq_assert(channel);
    return channel->context;
}

int fdchan_get_error(fdchan *channel)
{
    vq_assert(channel);
    return channel->error;
}

void fdchan_set_error(fdchan *channel, int error)
{
    vq_assert(channel);
    channel->error = error;
}

void fdchan_set_last_activity(fdchan *channel, time_t when)
{
    vq_assert(channel);
    channel->last_activity = when;
}

time_t fdchan_get_last_activity(fdchan *channel)
{
    vq_assert(channel);
    return channel->last_activity;
}

evt *fdchan_get_evt(fdchan *channel)
{
    vq_assert(channel != NULL);
    return channel->evt;
}

void fdchan_set_evt(fdchan *channel, evt *ev)
{
    vq_assert(channel != NULL);
    channel->evt = ev;
}

int fdchan_get_fd(fdchan *channel)
{
    vq_assert(channel != NULL);
    return channel->fd;
}

int fdchan_status(fdchan *channel)
{
    vq_assert(channel != NULL);
    return channel->status;
}

size_t fdchan_get_dropped(fdchan *channel)
{
    vq_assert(channel != NULL);
    return channel->dropped;
}

size_t fdchan_get_pending(fdchan *channel)
{
    vq_assert(channel != NULL);
    if (channel->closing)
        return 0;
    return iobuf_size(channel->write_dir.raw) + iobuf_size(channel->write_dir.cooked);
}

void fdchan_set_name(fdchan *channel, const char *name)
{
    vq_assert(channel != NULL);
    if (name == NULL) {
        channel->name[0] = '\0';
        return;
    }
    size_t n = strnlen(name, sizeof channel->name - 1);
    memcpy(channel->name, name, n);
    channel->name[n] = '\0';
}

} // extern "C"
