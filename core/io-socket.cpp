#include <errno.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "fdchan.h"
#include "internal.h"

static const char VQ_SRC[] = "io-socket";

// Upper bound of one read: one system call per readiness event.
static const size_t READ_CHUNK = 8192;

static bool would_block(int error)
{
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

static int fdchan_io_socket_read(fdchan *channel, iobuf *raw)
{
    if (iobuf_expand(raw, READ_CHUNK) != 0) {
        vq_log_error(evt_get_logger(fdchan_get_evt(channel)), "fail to expand iobuf");
        fdchan_set_error(channel, -1);
        return -1;
    }
    ssize_t n = recv(fdchan_get_fd(channel), iobuf_wptr(raw), READ_CHUNK, 0);
    if (n < 0) {
        int error = errno;
        if (would_block(error))
            return 0;
        fdchan_set_error(channel, error);
        vq_log_error(evt_get_logger(fdchan_get_evt(channel)), "recv: %d", error);
        return -1;
    }
    if (n == 0) {
        // End of stream is the peer's doing, not a fault: error 0 and no message.
        fdchan_set_error(channel, 0);
        return -1;
    }
    fdchan_set_last_activity(channel, time(NULL));
    iobuf_mark_written(raw, (size_t)n);
    return 1;
}

static int fdchan_io_socket_write(fdchan *channel, iobuf *raw)
{
    size_t size = iobuf_size(raw);
    if (size > 0) {
        // A vanished peer must not raise SIGPIPE in the host process.
        // A vanished peer must not raise SIGPIPE in the host process.
        ssize_t n = send(fdchan_get_fd(channel), iobuf_rptr(raw), size, MSG_NOSIGNAL);
        if (n < 0) {
            int error = errno;
            if (would_block(error))
                return 0;
            if (error == EPIPE) {
                // The peer went away: an end of stream, not a fault.
                fdchan_set_error(channel, 0);
                return -1;
            }
            fdchan_set_error(channel, error);
            vq_log_error(evt_get_logger(fdchan_get_evt(channel)), "send: %d", error);
            return -1;
        }
        iobuf_mark_read(raw, (size_t)n);
    }
    return iobuf_size(raw) == 0 ? 1 : 0;
}

extern "C" int fdchan_io_socket(fdchan *channel, int direction, iobuf *raw, void *io_context)
{
    (void)io_context;
    vq_assert(channel != NULL);
    vq_assert_text(direction == FDCHAN_DIRECTION_READ || direction == FDCHAN_DIRECTION_WRITE,
                   "direction == FDCHAN_DIRECTION_READ || direction == FDCHAN_DIRECTION_WRITE");
    if (direction == FDCHAN_DIRECTION_READ)
        return fdchan_io_socket_read(channel, raw);
    return fdchan_io_socket_write(channel, raw);
}
