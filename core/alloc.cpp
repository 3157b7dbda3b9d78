#include "alloc.h"

#include <atomic>
#include <errno.h>
#include <stdlib.h>

namespace {
std::atomic<unsigned long> alloc_count{0};
std::atomic<unsigned long> fail_at{0}; // absolute count at which to fail; 0: never

bool should_fail()
{
    unsigned long n = alloc_count.fetch_add(1, std::memory_order_relaxed) + 1;
    unsigned long at = fail_at.load(std::memory_order_relaxed);
    if (at != 0 && n == at) {
        fail_at.store(0, std::memory_order_relaxed);
        errno = ENOMEM;
        return true;
    }
    return false;
}
} // namespace

extern "C" {

void *vq_malloc(size_t size) { return should_fail() ? nullptr : malloc(size); }

void *vq_calloc(size_t count, size_t size) { return should_fail() ? nullptr : calloc(count, size); }

void *vq_realloc(void *ptr, size_t size) { return should_fail() ? nullptr : realloc(ptr, size); }

void vq_free(void *ptr) { free(ptr); }

void vq_alloc_fail_nth(unsigned long nth)
{
    fail_at.store(nth ? alloc_count.load() + nth : 0, std::memory_order_relaxed);
}

unsigned long vq_alloc_count(void) { return alloc_count.load(std::memory_order_relaxed); }
}
