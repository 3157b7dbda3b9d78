#include <sys/socket.h>

#include "fdchan.h"
#include "internal.h"
#include "io-stream.h"

static const char VQ_SRC[] = "io-socket";

static int fdchan_io_socket_read(fdchan *channel, iobuf *raw)
{
    return vq::stream_read(
        channel, raw, [](int fd, void *buf, size_t size) { return recv(fd, buf, size, 0); },
        vq::stream_site{VQ_SRC, __LINE__, __func__}, "recv: %d");
}

static int fdchan_io_socket_write(fdchan *channel, iobuf *raw)
{
    // A vanished peer must not raise SIGPIPE in the host process.
    return vq::stream_write(
        channel, raw,
        [](int fd, const void *buf, size_t size) { return send(fd, buf, size, MSG_NOSIGNAL); },
        vq::stream_site{VQ_SRC, __LINE__, __func__}, "send: %d");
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
