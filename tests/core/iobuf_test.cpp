/*
 * Exercises the byte buffer through its public calls. A write grows the block to exactly the size
 * needed, and consumed space is reclaimed by sliding the unread bytes to the front before any
 * reallocation. Reads, truncation and the expand-then-commit pair move the read and write
 * positions. Each fixture owns one buffer, created when the fixture is built and destroyed after
 * the test body. Forced allocation failures check that a failed write or expansion leaves the
 * struct unchanged, and death tests match the assertion each misuse trips.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "alloc_fail.h"
#include "iobuf.h"

namespace {

struct IobufTest : ::testing::Test {
    // Built in the member initializer, so every TEST_F starts from an empty buffer; the
    // creation-failure test uses a plain TEST instead.
    iobuf *buf = iobuf_create();
    ~IobufTest() override { iobuf_destroy(buf); }
    std::string unread() { return std::string((const char *)iobuf_rptr(buf), iobuf_size(buf)); }
};

TEST_F(IobufTest, FreshBufferHoldsNothingAndWriteOfZeroAllocatesNothing)
{
    EXPECT_EQ(iobuf_capacity(buf), 0u);
    EXPECT_EQ(iobuf_size(buf), 0u);
    EXPECT_EQ(iobuf_available(buf), 0u);
    EXPECT_EQ(iobuf_rptr(buf), nullptr);
    EXPECT_EQ(iobuf_wptr(buf), nullptr);
    EXPECT_EQ(iobuf_write(buf, "", 0), 0u);
    EXPECT_EQ(iobuf_capacity(buf), 0u);
}

// The growth figures are exact: no growth factor, consumed space reclaimed by moving.
TEST_F(IobufTest, GrowsExactlyAndReclaimsConsumedSpace)
{
    ASSERT_EQ(iobuf_write(buf, "0123456789", 10), 10u);
    EXPECT_EQ(iobuf_capacity(buf), 10u);
    EXPECT_EQ(iobuf_size(buf), 10u);
    EXPECT_EQ(iobuf_available(buf), 0u);

    // Consuming 4 of 10 leaves 6 unread, yet available stays 0: the freed front space is only
    // reclaimed when a later write moves the data.
    iobuf_mark_read(buf, 4);
    EXPECT_EQ(iobuf_size(buf), 6u);
    EXPECT_EQ(iobuf_available(buf), 0u);

    // Keeping the old block pointer lets the next check tell a move within the block apart from a
    // reallocation.
    uint8_t *block = buf->data;
    // 6 unread plus 4 new bytes fit the 10-byte block exactly, so the unread bytes slide to the
    // front and nothing is allocated.
    ASSERT_EQ(iobuf_write(buf, "abcd", 4), 4u);
    EXPECT_EQ(buf->data, block) << "moved in place, no allocation";
    EXPECT_EQ(iobuf_capacity(buf), 10u);
    EXPECT_EQ(unread(), "456789abcd");

    // 10 unread plus 5 new bytes need 15, and the capacity becomes exactly 15.
    ASSERT_EQ(iobuf_write(buf, "EFGHI", 5), 5u);
    EXPECT_EQ(iobuf_capacity(buf), 15u);
    EXPECT_EQ(unread(), "456789abcdEFGHI");
}

TEST_F(IobufTest, TruncKeepsPrefixOrRewinds)
{
    iobuf_write(buf, "0123456789", 10);
    iobuf_mark_read(buf, 2);
    uint8_t *begin = buf->begin;
    // Truncating to 3 keeps the first three unread bytes, "234", and leaves the read start where
    // it was.
    iobuf_trunc(buf, 3);
    EXPECT_EQ(buf->begin, begin);
    EXPECT_EQ(unread(), "234");
    // Truncating to zero rewinds the positions, so all 10 bytes of the block count as available
    // again.
    iobuf_trunc(buf, 0);
    EXPECT_EQ(iobuf_size(buf), 0u);
    EXPECT_EQ(iobuf_available(buf), 10u);
}

TEST_F(IobufTest, ReadCopiesAtMostTheUnreadBytes)
{
    iobuf_write(buf, "hello", 5);
    char out[16] = {};
    EXPECT_EQ(iobuf_read(buf, out, sizeof out), 5u);
    EXPECT_STREQ(out, "hello");
    EXPECT_EQ(iobuf_size(buf), 0u);
    EXPECT_EQ(iobuf_read(buf, out, sizeof out), 0u);
}

TEST_F(IobufTest, ExpandThenCommitReadsStraightIntoTheBuffer)
{
    iobuf_write(buf, "ab", 2);
    // Reserving 8 writable bytes behind the 2 stored ones gives capacity 10; the caller fills wptr
    // directly and then commits with mark_written.
    ASSERT_EQ(iobuf_expand(buf, 8), 0);
    EXPECT_EQ(iobuf_capacity(buf), 10u);
    memcpy(iobuf_wptr(buf), "cdef", 4);
    iobuf_mark_written(buf, 4);
    EXPECT_EQ(unread(), "abcdef");
    // Capacity 10 minus 6 committed bytes leaves 4.
    EXPECT_EQ(iobuf_available(buf), 4u);
}

TEST_F(IobufTest, FailedGrowthLeavesTheBufferAsItWas)
{
    iobuf_write(buf, "0123456789", 10);
    iobuf_mark_read(buf, 1);
    // A struct copy taken before the failures; comparing it bytewise afterwards shows that no
    // pointer or size field moved.
    iobuf before = *buf;
    {
        vqtest::AllocFailure fail(1);
        // 9 unread plus 3 new bytes exceed the 10-byte block even after reclaiming the consumed
        // byte, so the write must allocate, and it reports (size_t)-1.
        EXPECT_EQ(iobuf_write(buf, "xyz", 3), (size_t)-1);
    }
    EXPECT_EQ(memcmp(&before, buf, sizeof before), 0);
    {
        vqtest::AllocFailure fail(1);
        EXPECT_EQ(iobuf_expand(buf, 100), -1);
    }
    EXPECT_EQ(memcmp(&before, buf, sizeof before), 0);
    EXPECT_EQ(unread(), "123456789");
}

TEST(IobufCreate, FailsCleanlyAndDestroyOfNullIsHarmless)
{
    {
        vqtest::AllocFailure fail(1);
        EXPECT_EQ(iobuf_create(), nullptr);
    }
    iobuf_destroy(nullptr);
}

using IobufDeathTest = IobufTest;

TEST_F(IobufDeathTest, MisuseAbortsNamingTheCheck)
{
    iobuf_write(buf, "0123456789", 10);
    // Marking 11 read with only 10 unread breaks the read-side check; the pattern allows any line
    // number after the file prefix.
    EXPECT_DEATH(iobuf_mark_read(buf, 11),
                 "iobuf:[0-9]+: iobuf_mark_read: Assertion `iobuf->end - iobuf->begin >= size'");
    // The block is full, 10 of 10, so committing even one more byte breaks the write-side check.
    EXPECT_DEATH(iobuf_mark_written(buf, 1),
                 "iobuf:[0-9]+: iobuf_mark_written: Assertion "
                 "`iobuf->end - iobuf->data \\+ size <= iobuf->size'");
    EXPECT_DEATH(iobuf_trunc(buf, 11), "iobuf_trunc: Assertion `iobuf_size\\(iobuf\\) >= size'");
    EXPECT_DEATH(iobuf_size(nullptr), "iobuf_size: Assertion `iobuf != NULL'");
}

} // namespace
