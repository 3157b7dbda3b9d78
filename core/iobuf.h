/* Growable byte queue: append at end, consume from begin, exact growth. */
#ifndef VQ_CORE_IOBUF_H
#define VQ_CORE_IOBUF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct iobuf {
    uint8_t *data; /* NULL until the first growth */
    size_t size;   /* bytes allocated at data */
    uint8_t *begin;
    uint8_t *end;
} iobuf;

iobuf *iobuf_create(void);
void iobuf_destroy(iobuf *iobuf);
size_t iobuf_capacity(const iobuf *iobuf);
size_t iobuf_size(const iobuf *iobuf);
size_t iobuf_available(const iobuf *iobuf);
size_t iobuf_read(iobuf *iobuf, void *dst, size_t size);
size_t iobuf_write(iobuf *iobuf, const void *src, size_t size);
int iobuf_expand(iobuf *iobuf, size_t size);
uint8_t *iobuf_wptr(iobuf *iobuf);
uint8_t *iobuf_rptr(iobuf *iobuf);
void iobuf_mark_read(iobuf *iobuf, size_t size);
void iobuf_mark_written(iobuf *iobuf, size_t size);
void iobuf_trunc(iobuf *iobuf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
