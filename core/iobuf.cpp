/*
 * Implements a growable byte queue over one heap block: unread bytes lie between begin and end
 * inside data[0..size), writers append at end and readers consume from begin. iobuf_expand is the
 * only step that makes room, compacting or reallocating as needed. Callers either copy with
 * iobuf_read and iobuf_write, or work in place through iobuf_wptr and iobuf_rptr followed by
 * iobuf_mark_written and iobuf_mark_read. The zeroed struct from iobuf_create is already a valid
 * empty buffer with no block.
 */
#include "iobuf.h"

#include <string.h>

#include "internal.h"

static const char VQ_SRC[] = "iobuf";

extern "C" {

iobuf *iobuf_create(void) { return static_cast<iobuf *>(vq_calloc(1, sizeof(iobuf))); }

void iobuf_destroy(iobuf *iobuf)
{
    if (iobuf == NULL)
        return;
    vq_free(iobuf->data);
    vq_free(iobuf);
}

size_t iobuf_capacity(const iobuf *iobuf)
{
    vq_assert(iobuf != NULL);
    return iobuf->size;
}

size_t iobuf_size(const iobuf *iobuf)
{
    vq_assert(iobuf != NULL);
    return (size_t)(iobuf->end - iobuf->begin);
}

size_t iobuf_available(const iobuf *iobuf)
{
    vq_assert(iobuf != NULL);
    // Counts only the free tail after end, not the space freed before begin until iobuf_expand
    // compacts: with size 16, begin at 6 and end at 10, this gives 6 although 12 bytes are unused.
    return iobuf->size - (size_t)(iobuf->end - iobuf->data);
}

size_t iobuf_read(iobuf *iobuf, void *dst, size_t size)
{
    vq_assert(iobuf != NULL);
    size_t n = iobuf_size(iobuf);
    if (size < n)
        n = size;
    if (n) {
        memcpy(dst, iobuf->begin, n);
        iobuf->begin += n;
    }
    return n;
}

size_t iobuf_write(iobuf *iobuf, const void *src, size_t size)
{
    vq_assert(iobuf != NULL);
    if (iobuf_expand(iobuf, size) != 0)
        return (size_t)-1;
    if (size) {
        memcpy(iobuf->end, src, size);
        iobuf->end += size;
    }
    return size;
}

int iobuf_expand(iobuf *iobuf, size_t size)
{
    vq_assert(iobuf != NULL);
    if (iobuf_available(iobuf) >= size)
        return 0;
    size_t unread = iobuf_size(iobuf);
    // size minus unread is what compaction could free: with size 16, unread 4 and a request of 10,
    // 12 suffices and the bytes move to the front; a request of 13 allocates a new block of 17.
    if (size > iobuf->size - unread) {
        // Exactly what is needed: no growth factor keeps drained buffers tight.
        if (size > SIZE_MAX - unread)
            return -1;
        uint8_t *block = static_cast<uint8_t *>(vq_malloc(unread + size));
        if (block == NULL)
            return -1;
        if (unread)
            memcpy(block, iobuf->begin, unread);
        vq_free(iobuf->data);
        iobuf->data = block;
        iobuf->begin = block;
        iobuf->size = unread + size;
    } else {
        memmove(iobuf->data, iobuf->begin, unread);
        iobuf->begin = iobuf->data;
    }
    iobuf->end = iobuf->begin + unread;
    return 0;
}

uint8_t *iobuf_wptr(iobuf *iobuf)
{
    vq_assert(iobuf != NULL);
    return iobuf->end;
}

uint8_t *iobuf_rptr(iobuf *iobuf)
{
    vq_assert(iobuf != NULL);
    return iobuf->begin;
}

void iobuf_mark_read(iobuf *iobuf, size_t size)
{
    vq_assert(iobuf != NULL);
    vq_assert_text((size_t)(iobuf->end - iobuf->begin) >= size,
                   "iobuf->end - iobuf->begin >= size");
    iobuf->begin += size;
}

void iobuf_mark_written(iobuf *iobuf, size_t size)
{
    vq_assert(iobuf != NULL);
    vq_assert_text(size <= iobuf->size - (size_t)(iobuf->end - iobuf->data),
                   "iobuf->end - iobuf->data + size <= iobuf->size");
    iobuf->end += size;
}

void iobuf_trunc(iobuf *iobuf, size_t size)
{
    vq_assert(iobuf != NULL);
    vq_assert_text(iobuf_size(iobuf) >= size, "iobuf_size(iobuf) >= size");
    if (size == 0) {
        iobuf->begin = iobuf->data;
        iobuf->end = iobuf->data;
    } else {
        iobuf->end = iobuf->begin + size;
    }
}
}
