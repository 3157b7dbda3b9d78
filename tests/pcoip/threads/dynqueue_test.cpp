// Job queue: first-fit reuse of items, the lists each state lives on, and the failures of
// creating items.
#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

#include "alloc.h"
#include "dynqueue.h"
#include "queue_lists.h"

namespace {

using vqtest::items_of;

// Owns one queue for a test: the constructor only records a failed init, so the test goes on, and
// the destructor releases the queue in every case.
struct Queue {
    dynqueue q;
    explicit Queue(uint32_t count = 10) { EXPECT_EQ(dynqueue_init(&q, count, 4096), 0); }
    ~Queue() { dynqueue_deinit(&q); }
};

// A count of 0 leaves all three lists empty; a requested item size of 10 still gives 4096-byte
// items, and a free item's size equals its capacity.
TEST(DynqueueTest, InitMakesCountFreeItemsOfAtLeast4096Bytes)
{
    Queue none(0);
    EXPECT_TRUE(items_of(none.q.free_list).empty());
    EXPECT_TRUE(items_of(none.q.allocated_list).empty());
    EXPECT_TRUE(items_of(none.q.queued_list).empty());

    dynqueue small;
    ASSERT_EQ(dynqueue_init(&small, 3, 10), 0);
    std::vector<dynqueue_item *> items = items_of(small.free_list);
    ASSERT_EQ(items.size(), 3u);
    for (dynqueue_item *item : items) {
        EXPECT_EQ(item->state, static_cast<uint32_t>(DYNQUEUE_ITEM_FREE));
        EXPECT_EQ(item->capacity, 4096u);
        EXPECT_EQ(item->size, item->capacity);
        // The payload starts right after the item header, so each item is one block.
        EXPECT_EQ(item->data, reinterpret_cast<uint8_t *>(item + 1));
    }
    dynqueue_deinit(&small);
}

// A request is served by the first free item in list order, and a request larger than every free
// item gets a new item of exactly that size.
TEST(DynqueueTest, ItemsAreReusedFirstFitAndALargeOneServesLaterJobs)
{
    Queue queue;
    std::vector<dynqueue_item *> initial = items_of(queue.q.free_list);
    ASSERT_EQ(initial.size(), 10u);

    dynqueue_item *small = dynqueue_alloc(&queue.q, 100);
    EXPECT_EQ(small, initial[0]);
    EXPECT_EQ(small->size, 100u);
    EXPECT_EQ(small->state, static_cast<uint32_t>(DYNQUEUE_ITEM_ALLOCATED));

    dynqueue_item *large = dynqueue_alloc(&queue.q, 5000);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->capacity, 5000u);
    EXPECT_EQ(items_of(queue.q.allocated_list), (std::vector<dynqueue_item *>{small, large}));
    // The 5000-byte item was made new rather than taken from the free list, so 9 of the 10 stay
    // free.
    EXPECT_EQ(items_of(queue.q.free_list).size(), 9u);

    dynqueue_free(&queue.q, large);
    dynqueue_free(&queue.q, small);
    std::vector<dynqueue_item *> free_items = items_of(queue.q.free_list);
    // Freed items go to the tail of the free list in the order they are freed: large at index 9,
    // then small at index 10.
    ASSERT_EQ(free_items.size(), 11u);
    EXPECT_EQ(free_items[9], large);
    EXPECT_EQ(free_items[10], small);
    EXPECT_EQ(large->size, 5000u);

    // A job above 4096 finds the large item behind the ten; one of 4000 takes the first fit.
    EXPECT_EQ(dynqueue_alloc(&queue.q, 4097), large);
    EXPECT_EQ(large->size, 4097u);
    // initial[1] is now the head of the free list, because small was moved to its tail.
    EXPECT_EQ(dynqueue_alloc(&queue.q, 4000), initial[1]);
    EXPECT_EQ(items_of(queue.q.free_list).size(), 9u);
}

TEST(DynqueueTest, QueuedItemsComeOutOldestFirstAndGoBackFromAnyState)
{
    // With two items, the third allocation has to make a new item.
    Queue queue(2);
    dynqueue_item *a = dynqueue_alloc(&queue.q, 1);
    dynqueue_item *b = dynqueue_alloc(&queue.q, 2);
    dynqueue_item *c = dynqueue_alloc(&queue.q, 3);
    dynqueue_enqueue(&queue.q, b);
    dynqueue_enqueue(&queue.q, a);
    dynqueue_enqueue(&queue.q, c);
    EXPECT_TRUE(items_of(queue.q.allocated_list).empty());
    // The queued list keeps the order of enqueueing, not the order of allocation.
    EXPECT_EQ(items_of(queue.q.queued_list), (std::vector<dynqueue_item *>{b, a, c}));
    EXPECT_EQ(a->state, static_cast<uint32_t>(DYNQUEUE_ITEM_QUEUED));

    dynqueue_item *taken = dynqueue_get(&queue.q);
    EXPECT_EQ(taken, b);
    // A taken item is on none of the three lists checked here.
    EXPECT_EQ(b->state, static_cast<uint32_t>(DYNQUEUE_ITEM_TAKEN));
    EXPECT_EQ(items_of(queue.q.queued_list), (std::vector<dynqueue_item *>{a, c}));

    // A queued item leaves the queue from the middle of the list too.
    dynqueue_free(&queue.q, c);
    dynqueue_free(&queue.q, taken);
    EXPECT_EQ(items_of(queue.q.queued_list), (std::vector<dynqueue_item *>{a}));
    EXPECT_EQ(items_of(queue.q.free_list), (std::vector<dynqueue_item *>{c, b}));

    // Giving back a free item changes no list.
    c->size = 1;
    dynqueue_free(&queue.q, c);
    EXPECT_EQ(items_of(queue.q.free_list), (std::vector<dynqueue_item *>{c, b}));
    // Freeing it again still sets size back to capacity.
    EXPECT_EQ(c->size, c->capacity);

    EXPECT_EQ(dynqueue_get(&queue.q), a);
    // An empty queue yields nullptr.
    EXPECT_EQ(dynqueue_get(&queue.q), nullptr);
    dynqueue_free(&queue.q, a);
}

TEST(DynqueueTest, AnItemThatCannotBeMadeLeavesTheListsAsTheyWere)
{
    // The single item is taken at once, so the next allocation must make a new item, and that
    // allocation is the one failed.
    Queue queue(1);
    dynqueue_item *first = dynqueue_alloc(&queue.q, 10);
    vq_alloc_fail_nth_this_thread(1);
    EXPECT_EQ(dynqueue_alloc(&queue.q, 10), nullptr);
    EXPECT_EQ(items_of(queue.q.allocated_list), (std::vector<dynqueue_item *>{first}));
    EXPECT_TRUE(items_of(queue.q.free_list).empty());
    // A size whose block cannot be expressed gets no item either.
    EXPECT_EQ(dynqueue_alloc(&queue.q, UINT64_MAX - 8), nullptr);
}

// Fails each of the ten item allocations in turn; init must return -1.
TEST(DynqueueTest, InitReleasesWhatItMadeWhenAnItemFails)
{
    // Every one of the ten allocations in turn; the sanitizer build reports a leak.
    for (unsigned long nth = 1; nth <= 10; nth++) {
        dynqueue q;
        vq_alloc_fail_nth_this_thread(nth);
        EXPECT_EQ(dynqueue_init(&q, 10, 4096), -1) << "allocation " << nth;
        // Set back to 0 so the destructor and the next round are not affected.
        vq_alloc_fail_nth_this_thread(0);
    }
}

} // namespace
