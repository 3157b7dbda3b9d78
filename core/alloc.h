/* The C allocator behind every allocation of the library, with a switch for tests
 * that makes one chosen allocation fail, so the failure paths can be exercised. */
#ifndef VQ_CORE_ALLOC_H
#define VQ_CORE_ALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *vq_malloc(size_t size);
void *vq_calloc(size_t count, size_t size);
void *vq_realloc(void *ptr, size_t size);
void vq_free(void *ptr);

/* Make the nth allocation from now fail with ENOMEM (1: the next one); 0 disarms. */
void vq_alloc_fail_nth(unsigned long nth);
/* Allocations attempted since start-up (failed ones included). */
unsigned long vq_alloc_count(void);

/* The same for the calling thread alone: its nth allocation from now fails (0 disarms), and
 * the count of its allocations. For tests of threaded code, where "the nth allocation of the
 * process" depends on how the threads interleave. */
void vq_alloc_fail_nth_this_thread(unsigned long nth);
unsigned long vq_alloc_count_this_thread(void);

#ifdef __cplusplus
}
#endif

#endif
