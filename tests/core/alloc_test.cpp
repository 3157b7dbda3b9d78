// The allocation switch: the process-wide form counts every thread's allocations, the
// per-thread form only the calling thread's, so threads can each fail their own nth one.
#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <thread>
#include <vector>

#include "alloc.h"

namespace {

// Runs allocs allocations, recording which of them (1-based) failed and with what errno.
struct Walk {
    std::vector<unsigned long> failed;
    std::vector<int> errors;
    unsigned long counted = 0;
};

void walk(Walk *w, unsigned long nth, int allocs, std::atomic<int> *ready)
{
    vq_alloc_fail_nth_this_thread(nth);
    unsigned long start = vq_alloc_count_this_thread();
    // Both threads armed before either allocates, so their allocations interleave.
    ready->fetch_add(1);
    while (ready->load() < 2)
        std::this_thread::yield();
    for (int k = 1; k <= allocs; k++) {
        errno = 0;
        void *p = k % 2 ? vq_malloc(16) : vq_calloc(1, 16);
        if (p == nullptr) {
            w->failed.push_back(static_cast<unsigned long>(k));
            w->errors.push_back(errno);
        }
        vq_free(p);
        std::this_thread::yield();
    }
    w->counted = vq_alloc_count_this_thread() - start;
}

TEST(AllocSwitch, EachThreadFailsItsOwnNthAllocationOnly)
{
    const int allocs = 200;
    unsigned long before = vq_alloc_count();
    std::atomic<int> ready{0};
    Walk a, b;
    std::thread ta(walk, &a, 3ul, allocs, &ready);
    std::thread tb(walk, &b, 150ul, allocs, &ready);
    ta.join();
    tb.join();

    EXPECT_EQ(a.failed, (std::vector<unsigned long>{3}));
    EXPECT_EQ(b.failed, (std::vector<unsigned long>{150}));
    EXPECT_EQ(a.errors, (std::vector<int>{ENOMEM}));
    EXPECT_EQ(a.counted, static_cast<unsigned long>(allocs));
    EXPECT_EQ(b.counted, static_cast<unsigned long>(allocs));
    // The process-wide count sees both threads; this thread's switch was never armed.
    EXPECT_EQ(vq_alloc_count() - before, 2ul * allocs);
    void *p = vq_malloc(1);
    EXPECT_NE(p, nullptr);
    vq_free(p);
}

TEST(AllocSwitch, DisarmedPerThreadSwitchFailsNothing)
{
    vq_alloc_fail_nth_this_thread(2);
    vq_alloc_fail_nth_this_thread(0);
    for (int k = 0; k < 4; k++) {
        void *p = vq_realloc(nullptr, 8);
        EXPECT_NE(p, nullptr);
        vq_free(p);
    }
}

TEST(AllocSwitch, ProcessWideSwitchCountsEveryThread)
{
    // The 2nd allocation of the process fails, whichever thread makes it.
    vq_alloc_fail_nth(2);
    void *first = vq_malloc(1);
    void *second = nullptr;
    std::thread t([&] { second = vq_malloc(1); });
    t.join();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    void *third = vq_malloc(1);
    EXPECT_NE(third, nullptr);
    vq_free(first);
    vq_free(third);
}

} // namespace
