#include "alloc.h"

#include <errno.h>
#include <stdlib.h>

// The process-wide switch counts every thread's allocations; the per-thread one counts only
// the calling thread's, so a test of threaded code can pick "the nth allocation of this
// thread" without racing the others. __atomic builtins: no C++ runtime in the library.
static unsigned long alloc_count;
static unsigned long fail_at; // absolute count at which to fail; 0: never
// initial-exec: the default model for a shared object calls into the dynamic loader, which
// the plug-ins must not name; 16 bytes fit the static TLS room glibc keeps for dlopen.
#define VQ_THREAD_LOCAL __thread __attribute__((tls_model("initial-exec")))
static VQ_THREAD_LOCAL unsigned long thread_alloc_count;
static VQ_THREAD_LOCAL unsigned long thread_fail_at;

static bool should_fail()
{
    unsigned long n = __atomic_add_fetch(&alloc_count, 1, __ATOMIC_RELAXED);
    unsigned long t = ++thread_alloc_count;
    unsigned long at = __atomic_load_n(&fail_at, __ATOMIC_RELAXED);
    bool fail = false;
    if (at != 0 && n == at) {
        __atomic_store_n(&fail_at, 0, __ATOMIC_RELAXED);
        fail = true;
    }
    if (thread_fail_at != 0 && t == thread_fail_at) {
        thread_fail_at = 0;
        fail = true;
    }
    if (fail)
        errno = ENOMEM;
    return fail;
}

extern "C" {

void *vq_malloc(size_t size) { return should_fail() ? nullptr : malloc(size); }

void *vq_calloc(size_t count, size_t size) { return should_fail() ? nullptr : calloc(count, size); }

void *vq_realloc(void *ptr, size_t size) { return should_fail() ? nullptr : realloc(ptr, size); }

void vq_free(void *ptr) { free(ptr); }

void vq_alloc_fail_nth(unsigned long nth)
{
    __atomic_store_n(&fail_at, nth ? __atomic_load_n(&alloc_count, __ATOMIC_RELAXED) + nth : 0,
                     __ATOMIC_RELAXED);
}

unsigned long vq_alloc_count(void) { return __atomic_load_n(&alloc_count, __ATOMIC_RELAXED); }

void vq_alloc_fail_nth_this_thread(unsigned long nth)
{
    thread_fail_at = nth ? thread_alloc_count + nth : 0;
}

unsigned long vq_alloc_count_this_thread(void) { return thread_alloc_count; }
}
