#include "live_blocks.h"

#include <stddef.h>

namespace {

// Zero before any constructor runs: the code under test may allocate from one. Relaxed
// atomics: engine and worker threads allocate too, and only the count is wanted.
long live = 0;

void count(long n) { __atomic_add_fetch(&live, n, __ATOMIC_RELAXED); }

} // namespace

long vqtest::live_blocks() { return __atomic_load_n(&live, __ATOMIC_RELAXED); }

extern "C" {

void *__real_vq_malloc(size_t size);
void *__real_vq_calloc(size_t count, size_t size);
void *__real_vq_realloc(void *ptr, size_t size);
void __real_vq_free(void *ptr);

void *__wrap_vq_malloc(size_t size)
{
    void *p = __real_vq_malloc(size);
    if (p != NULL)
        count(1);
    return p;
}

void *__wrap_vq_calloc(size_t n, size_t size)
{
    void *p = __real_vq_calloc(n, size);
    if (p != NULL)
        count(1);
    return p;
}

// Only a realloc of NULL makes a block; the code never reallocates to size 0.
void *__wrap_vq_realloc(void *ptr, size_t size)
{
    void *p = __real_vq_realloc(ptr, size);
    if (ptr == NULL && p != NULL)
        count(1);
    return p;
}

void __wrap_vq_free(void *ptr)
{
    if (ptr != NULL)
        count(-1);
    __real_vq_free(ptr);
}

} // extern "C"
