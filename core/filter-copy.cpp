#include "fdchan.h"
#include "internal.h"
#include "iobuf-append.h"

static const char VQ_SRC[] = "filter-copy";

// Pass-through: every byte available is one unit.
extern "C" int filter_copy(fdchan *channel, int direction, iobuf *src, iobuf *dst,
                           void *filter_context)
{
    (void)filter_context;
    vq_assert(channel != NULL);
    vq_assert_text(direction == FDCHAN_DIRECTION_READ || direction == FDCHAN_DIRECTION_WRITE,
                   "direction == FDCHAN_DIRECTION_READ || direction == FDCHAN_DIRECTION_WRITE");
    size_t size = iobuf_size(src);
    if (size == 0)
        return 0;

    // The usual case on a relay: the destination was drained meanwhile. Trading the two
    // blocks leaves both buffers as the append would (the bytes in the destination, the
    // source empty) without copying every read and every write once more.
    if (iobuf_size(dst) == 0 && src != dst) {
        iobuf drained = *dst;
        *dst = *src;
        *src = drained;
        src->begin = src->data;
        src->end = src->data;
        return 1;
    }

    // A destination not drained as fast as it fills: a slow reader behind a write buffer.
    if (vq::iobuf_append(dst, iobuf_rptr(src), size) == (size_t)-1) {
        vq_log_error(evt_get_logger(fdchan_get_evt(channel)), "fail to write to iobuf");
        fdchan_set_error(channel, -1);
        return -1;
    }
    iobuf_mark_read(src, size);
    return 1;
}
