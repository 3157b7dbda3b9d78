#include "fdchan.h"

#include <errno.h>

#include "fd-helpers.h"
#include "internal.h"

static const char VQ_SRC[] = "fdchan";

static void fdchan_event_cb(evt *ev, int fd, unsigned events, void *context);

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

static void fdchan_event_cb(evt *ev, int fd, unsigned events, void *context)
{
    fdchan *channel = static_cast<fdchan *>(context);
    vq_assert(channel != NULL);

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
                fdchan_report(channel, FDCHAN_ERROR_IO);
                return;
            }
        }
        int result;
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
            if (channel->write_cb)
                channel->write_cb(channel, channel->context);
        } else if (result == -1) {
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
    if (channel == NULL)
        return;
    channel->closing = 1;
    evt_del(channel->evt, channel->fd, EVT_EVENT_READ | EVT_EVENT_WRITE);
    // The record must outlive the current pass: code up the stack may still look at it.
    int rc = evt_add(channel->evt, channel->fd, EVT_EVENT_DEFERRED | EVT_EVENT_READ,
                     fdchan_event_cb, channel);
    if (rc < 0) {
        channel->error = -rc;
        channel->status = -1;
    }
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

} // extern "C"
