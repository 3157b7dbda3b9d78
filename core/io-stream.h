/* The read and write halves shared by the plain-descriptor and socket I/O functions
 * (io-fd, io-socket). They differ only in the system call and in the names their log lines
 * carry, so each module passes both; the lines keep naming that module and its function. */
#ifndef VQ_CORE_IO_STREAM_H
#define VQ_CORE_IO_STREAM_H

#include <errno.h>
#include <sys/types.h>
#include <time.h>

#include "fdchan.h"
#include "internal.h"

namespace vq {

// Upper bound of one read: one system call per readiness event.
inline constexpr size_t STREAM_READ_CHUNK = 8192;

inline bool stream_would_block(int error)
{
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

/* Where a log line of the shared halves comes from: the calling module's source name, line
 * and function, so the line names that module as if it had logged itself. */
struct stream_site {
    const char *src;
    int line;
    const char *function;
};

inline void stream_log_error(fdchan *channel, const stream_site &site, const char *format,
                             int error)
{
    logger *lg = evt_get_logger(fdchan_get_evt(channel));
    if (lg)
        __logx(lg, LOG_LEVEL_ERROR, site.src, site.line, site.function, format, error);
}

/* call(fd, buffer, size) is the module's read system call; error_format ("read: %d") takes
 * its errno value. */
template <typename ReadCall>
int stream_read(fdchan *channel, iobuf *raw, ReadCall call, const stream_site &site,
                const char *error_format)
{
    if (iobuf_expand(raw, STREAM_READ_CHUNK) != 0) {
        logger *lg = evt_get_logger(fdchan_get_evt(channel));
        if (lg)
            __logx(lg, LOG_LEVEL_ERROR, site.src, site.line, site.function,
                   "fail to expand iobuf");
        fdchan_set_error(channel, -1);
        return -1;
    }
    ssize_t n = call(fdchan_get_fd(channel), iobuf_wptr(raw), STREAM_READ_CHUNK);
    if (n < 0) {
        int error = errno;
        if (stream_would_block(error))
            return 0;
        fdchan_set_error(channel, error);
        stream_log_error(channel, site, error_format, error);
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

/* call(fd, buffer, size) is the module's write system call; error_format ("write: %d")
 * takes its errno value. */
template <typename WriteCall>
int stream_write(fdchan *channel, iobuf *raw, WriteCall call, const stream_site &site,
                 const char *error_format)
{
    size_t size = iobuf_size(raw);
    if (size > 0) {
        ssize_t n = call(fdchan_get_fd(channel), iobuf_rptr(raw), size);
        if (n < 0) {
            int error = errno;
            if (stream_would_block(error))
                return 0;
            if (error == EPIPE) {
                // The peer went away: an end of stream, not a fault.
                fdchan_set_error(channel, 0);
                return -1;
            }
            fdchan_set_error(channel, error);
            stream_log_error(channel, site, error_format, error);
            return -1;
        }
        iobuf_mark_read(raw, (size_t)n);
    }
    return iobuf_size(raw) == 0 ? 1 : 0;
}

} // namespace vq

#endif
