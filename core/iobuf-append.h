/* Appending to a buffer whose reader may lag behind (C++ only). */
#ifndef VQ_CORE_IOBUF_APPEND_H
#define VQ_CORE_IOBUF_APPEND_H

#include "iobuf.h"

namespace vq {
/* Exact growth would copy the whole backlog on every append that does not fit; reserving as
 * much again as the buffer holds keeps those copies linear. When that much memory cannot be
 * had, the append asks for just what it needs. */
inline size_t iobuf_append(iobuf *buf, const void *src, size_t size)
{
    size_t held = iobuf_size(buf);
    if (iobuf_available(buf) < size && held > size)
        (void)iobuf_expand(buf, held);
    return iobuf_write(buf, src, size);
}
} // namespace vq

#endif
