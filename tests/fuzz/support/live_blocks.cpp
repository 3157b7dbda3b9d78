#include "live_blocks.h"

#include <stddef.h>

namespace {

// Zero before any constructor runs: the code under test may allocate from one.
long live = 0;

} // namespace

long vqfuzz::live_blocks() { return live; }

extern "C" {

void *__real_vq_malloc(size_t size);
void *__real_vq_calloc(size_t count, size_t size);
void *__real_vq_realloc(void *ptr, size_t size);
void __real_vq_free(void *ptr);

void *__wrap_vq_malloc(size_t size)
{
    void *p = __real_vq_malloc(size);
    if (p != NULL)
        live++;
    return p;
}

void *__wrap_vq_calloc(size_t count, size_t size)
{
    void *p = __real_vq_calloc(count, size);
    if (p != NULL)
        live++;
    return p;
}

// Only a realloc of NULL makes a block; the code never reallocates to size 0.
void *__wrap_vq_realloc(void *ptr, size_t size)
{
    void *p = __real_vq_realloc(ptr, size);
    if (ptr == NULL && p != NULL)
        live++;
    return p;
}

void __wrap_vq_free(void *ptr)
{
    if (ptr != NULL)
        live--;
    __real_vq_free(ptr);
}

} // extern "C"
