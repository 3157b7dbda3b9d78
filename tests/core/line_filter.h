// A read filter for the channel tests: cuts newline-terminated units, one per call.
#pragma once

#include <stdint.h>
#include <string.h>

#include "fdchan.h"

inline int line_filter(fdchan *, int, iobuf *src, iobuf *dst, void *)
{
    size_t size = iobuf_size(src);
    const void *nl = size ? memchr(iobuf_rptr(src), '\n', size) : nullptr;
    if (nl == nullptr)
        return 0;
    size_t len = (size_t)((const uint8_t *)nl - iobuf_rptr(src)) + 1;
    if (iobuf_write(dst, iobuf_rptr(src), len) == (size_t)-1)
        return -1;
    iobuf_mark_read(src, len);
    return 1;
}
