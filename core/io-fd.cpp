/*
 * Plain-descriptor I/O for a channel: fdchan_io_fd checks its arguments, then sends reads through
 * vq::stream_read with read(2) and writes through vq::stream_write with write(2), passing this
 * module's source name, line and function so their error lines name this module.
 */
#include <unistd.h>

#include "fdchan.h"
#include "internal.h"
#include "io-stream.h"

static const char VQ_SRC[] = "io-fd";

static int fdchan_io_fd_read(fdchan *channel, iobuf *raw)
{
    return vq::stream_read(
        channel, raw, [](int fd, void *buf, size_t size) { return read(fd, buf, size); },
        vq::stream_site{VQ_SRC, __LINE__, __func__}, "read: %d");
}

static int fdchan_io_fd_write(fdchan *channel, iobuf *raw)
{
    return vq::stream_write(
        channel, raw, [](int fd, const void *buf, size_t size) { return write(fd, buf, size); },
        vq::stream_site{VQ_SRC, __LINE__, __func__}, "write: %d");
}

extern "C" int fdchan_io_fd(fdchan *channel, int direction, iobuf *raw, void *io_context)
{
    (void)io_context;
    vq_assert(channel != NULL);
    vq_assert_text(direction == FDCHAN_DIRECTION_READ || direction == FDCHAN_DIRECTION_WRITE,
                   "direction == FDCHAN_DIRECTION_READ || direction == FDCHAN_DIRECTION_WRITE");
    // The result is the shared half's: 0 when the call would block, -1 on error or end of stream
    // with the channel's error set.
    if (direction == FDCHAN_DIRECTION_READ)
        return fdchan_io_fd_read(channel, raw);
    return fdchan_io_fd_write(channel, raw);
}
