#include "vpool.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "alloc.h"

static constexpr uint64_t VPOOL_NO_MAX = UINT64_MAX;

// The capacity that holds n more live bytes: multiples of the step, never above max. Only
// live bytes count; dropped bytes in front of data never enlarge the block. The sums are
// compared as differences so that an n near 2^64 cannot wrap into a small block.
static uint32_t vpool_new_size(const vpool *pool, uint64_t n, uint64_t *new_capacity)
{
    if (pool->capacity - pool->size >= n) {
        *new_capacity = pool->capacity;
        return 0;
    }
    if (pool->max - pool->size < n)
        return EFBIG;
    uint64_t need = pool->size + n;
    if (pool->doubling) {
        // The block doubles (its first is just what is asked): a pool's worth of copies over
        // its growth, never one per step.
        uint64_t twice = pool->capacity > pool->max / 2 ? pool->max : pool->capacity * 2;
        *new_capacity = need > twice ? need : twice;
        return 0;
    }
    uint64_t r = need % pool->step;
    if (r == 0)
        *new_capacity = need;
    else if (pool->max - pool->size - n < pool->step - r)
        *new_capacity = pool->max;
    else
        *new_capacity = need + (pool->step - r);
    return 0;
}

static void vpool_compact(vpool *pool)
{
    if (pool->data != pool->base) {
        memmove(pool->base, pool->data, pool->size);
        pool->data = pool->base;
    }
}

// Room for n more bytes behind the live bytes. A larger block is a fresh allocation and
// copy of the live bytes only, never a resize in place (that would copy dropped bytes too).
static uint32_t vpool_reserve(vpool *pool, uint64_t n)
{
    uint64_t capacity;
    uint32_t rc = vpool_new_size(pool, n, &capacity);
    if (rc != 0)
        return rc;
    if (capacity > pool->capacity) {
        if (capacity > SIZE_MAX)
            return ENOMEM;
        uint8_t *block = static_cast<uint8_t *>(vq_malloc(capacity));
        if (!block)
            return ENOMEM;
        if (pool->size != 0)
            memcpy(block, pool->data, pool->size);
        vq_free(pool->base);
        pool->base = block;
        pool->data = block;
        pool->capacity = capacity;
    } else if (pool->capacity - static_cast<uint64_t>(pool->data - pool->base) - pool->size < n) {
        vpool_compact(pool);
    }
    return 0;
}

// Insert and expand: room, then the bytes behind position move n up.
static uint8_t *vpool_open_gap(vpool *pool, uint64_t position, uint64_t n)
{
    uint32_t rc = vpool_reserve(pool, n);
    if (rc != 0) {
        pool->error = rc;
        return NULL;
    }
    pool->error = 0;
    if (!pool->data) // n 0 on a pool without a block
        return NULL;
    if (position > pool->size)
        position = pool->size;
    uint8_t *at = pool->data + position;
    if (position < pool->size)
        memmove(at + n, at, pool->size - position);
    pool->size += n;
    return at;
}

extern "C" {

void vpool_init(vpool *pool, uint64_t step, uint64_t max)
{
    pool->base = NULL;
    pool->data = NULL;
    pool->size = 0;
    pool->capacity = 0;
    pool->step = step ? step : VPOOL_DEFAULT_STEP;
    pool->max = max ? max : VPOOL_NO_MAX;
    pool->error = 0;
    pool->doubling = 0;
}

void vpool_set_doubling(vpool *pool) { pool->doubling = 1; }

void vpool_final(vpool *pool) { vq_free(pool->base); }

void vpool_reset(vpool *pool)
{
    vq_free(pool->base);
    pool->base = NULL;
    pool->data = NULL;
    pool->size = 0;
    pool->capacity = 0;
    pool->error = 0;
}

void vpool_wipe(vpool *pool)
{
    pool->size = 0;
    pool->error = 0;
}

uint8_t *vpool_insert(vpool *pool, uint64_t position, const void *source, uint64_t n)
{
    uint8_t *at = vpool_open_gap(pool, position, n);
    if (at && n != 0)
        memcpy(at, source, n);
    return at;
}

uint8_t *vpool_expand(vpool *pool, uint64_t position, uint64_t n)
{
    return vpool_open_gap(pool, position, n);
}

int32_t vpool_truncate(vpool *pool, uint64_t offset, uint64_t n, uint32_t keep)
{
    if (!(offset < pool->size && n <= pool->size && offset <= pool->size - n)) {
        pool->error = ERANGE;
        return ERANGE;
    }
    if (keep) {
        pool->data += offset;
        pool->size = n;
    } else if (offset == 0) {
        pool->data += n;
        pool->size -= n;
    } else {
        memmove(pool->data + offset, pool->data + offset + n, pool->size - offset - n);
        pool->size -= n;
    }
    pool->error = 0;
    return 0;
}

void vpool_export(vpool *pool, uint8_t **data, uint64_t *size)
{
    vpool_compact(pool);
    *data = pool->data;
    *size = pool->size;
    pool->base = NULL;
    pool->data = NULL;
    pool->size = 0;
    pool->capacity = 0;
    pool->error = 0;
}

} // extern "C"
