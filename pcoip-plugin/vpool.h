/* Byte pool: a window of live bytes inside one heap block. Bytes are added anywhere
 * (appending is the common case), dropped from the front without copying, cut from the
 * middle or cut down to a sub-range; the block grows in multiples of a step and never
 * shrinks. No lock of its own: every user serialises access. Nothing is logged; failures
 * leave ENOMEM, EFBIG or ERANGE in error. */
#ifndef VQ_PCOIP_VPOOL_H
#define VQ_PCOIP_VPOOL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VPOOL_DEFAULT_STEP 4096
/* The position every append passes: beyond the live bytes means the end. */
#define VPOOL_APPEND 4294967295u

typedef struct vpool {
    uint8_t *base;     /* the block owned by the pool; NULL while there is none */
    uint8_t *data;     /* first live byte, inside the block */
    uint64_t size;     /* live bytes */
    uint64_t capacity; /* block size; 0 while there is none */
    uint64_t step;     /* growth granularity */
    uint64_t max;      /* largest block size; all ones: no limit */
    uint32_t error;    /* 0, ENOMEM, EFBIG or ERANGE, left by the last operation that sets it */
    /* Non-zero: the block grows geometrically instead of in steps, its first allocation
     * sized to the bytes (see vpool_set_doubling). */
    uint32_t doubling;
} vpool;

/* step 0: VPOOL_DEFAULT_STEP; max 0: no limit. Allocates nothing. */
void vpool_init(vpool *pool, uint64_t step, uint64_t max);
/* From now on the pool grows geometrically: a first block of exactly the bytes asked for,
 * then at least twice the block (never above max). For pools that may hold a few bytes each
 * (many of them) or grow large by small appends: a 5-byte pool costs 5 bytes, and appending
 * costs amortised constant time at any size. */
void vpool_set_doubling(vpool *pool);
/* Frees the block; the record must be initialised again before further use. */
void vpool_final(vpool *pool);
/* Frees the block and empties the pool; step and max stay, the pool stays usable. */
void vpool_reset(vpool *pool);
/* Drops every live byte; the block stays for the next growth to reuse. */
void vpool_wipe(vpool *pool);
/* Copies n bytes in front of live byte number position (clamped to the end). Returns the
 * first inserted byte inside the pool, or NULL (error: EFBIG or ENOMEM; nothing changed). */
uint8_t *vpool_insert(vpool *pool, uint64_t position, const void *source, uint64_t n);
/* As vpool_insert, but leaves the n new bytes for the caller to fill in place. */
uint8_t *vpool_expand(vpool *pool, uint64_t position, uint64_t n);
/* keep non-zero: only the n bytes at offset remain; keep zero: those n bytes are removed.
 * Returns 0, or ERANGE (also in error) when the range is not inside the live bytes. */
int32_t vpool_truncate(vpool *pool, uint64_t offset, uint64_t n, uint32_t keep);
/* Hands the live bytes out as one heap block (the receiver frees it with free) and leaves
 * the pool empty without a block; a pool without a block exports NULL and 0. */
void vpool_export(vpool *pool, uint8_t **data, uint64_t *size);

#ifdef __cplusplus
}
#endif

#endif
