// Byte pool: the size rule, the insert and truncate rules, and failures that leave the pool
// as it was.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc.h"
#include "vpool.h"

// A request of nearly 2^64 bytes must fail as an allocation, not abort the sanitizer build.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

struct Pool {
    vpool p;
    Pool(uint64_t step = 0, uint64_t max = 0) { vpool_init(&p, step, max); }
    ~Pool() { vpool_final(&p); }
    std::string text() const { return std::string(reinterpret_cast<char *>(p.data), p.size); }
    uint64_t offset() const { return static_cast<uint64_t>(p.data - p.base); }
};

std::string pattern(size_t n, char first = 'a')
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(first + i % 23);
    return s;
}

uint8_t *append(vpool *p, const std::string &s)
{
    return vpool_insert(p, VPOOL_APPEND, s.data(), s.size());
}

TEST(VpoolTest, InitGivesDefaultStepNoMaximumAndNoBlock)
{
    Pool pool;
    EXPECT_EQ(pool.p.step, 4096u);
    EXPECT_EQ(pool.p.max, UINT64_MAX);
    EXPECT_EQ(pool.p.base, nullptr);
    EXPECT_EQ(pool.p.data, nullptr);
    EXPECT_EQ(pool.p.size, 0u);
    EXPECT_EQ(pool.p.capacity, 0u);
    EXPECT_EQ(pool.p.error, 0u);

    Pool custom(100, 1000);
    EXPECT_EQ(custom.p.step, 100u);
    EXPECT_EQ(custom.p.max, 1000u);
}

// Growth for n more bytes: live bytes already there (after dropping `dropped` from the
// front), then one append; the block kept or replaced, or EFBIG with nothing changed.
struct SizeCase {
    const char *name;
    uint64_t step, max;
    uint64_t live, dropped, n;
    uint64_t capacity_before; // the block the first appends made
    uint64_t capacity_after;  // 0: the append fails with EFBIG
    bool doubling = false;    // vpool_set_doubling before the first append
};

class VpoolSizeRule : public testing::TestWithParam<SizeCase> {};

TEST_P(VpoolSizeRule, GrowsInStepsUpToTheMaximum)
{
    const SizeCase &c = GetParam();
    Pool pool(c.step, c.max);
    if (c.doubling)
        vpool_set_doubling(&pool.p);
    std::string live = pattern(c.live);
    if (c.live != 0) {
        // Grow the block once to the size the case starts from.
        ASSERT_NE(append(&pool.p, live), nullptr);
    }
    ASSERT_EQ(pool.p.capacity, c.capacity_before);
    if (c.dropped != 0) {
        ASSERT_EQ(vpool_truncate(&pool.p, 0, c.dropped, 0), 0);
        live.erase(0, c.dropped);
    }
    uint8_t *block = pool.p.base;
    uint64_t offset = pool.offset();
    std::string more = pattern(c.n, 'A');

    uint8_t *at = append(&pool.p, more);
    if (c.capacity_after == 0) {
        EXPECT_EQ(at, nullptr);
        EXPECT_EQ(pool.p.error, static_cast<uint32_t>(EFBIG));
        EXPECT_EQ(pool.p.base, block);
        EXPECT_EQ(pool.offset(), offset);
        EXPECT_EQ(pool.p.capacity, c.capacity_before);
        EXPECT_EQ(pool.text(), live);
        return;
    }
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(pool.p.error, 0u);
    EXPECT_EQ(pool.p.capacity, c.capacity_after);
    if (c.capacity_after == c.capacity_before && c.capacity_before != 0) {
        EXPECT_EQ(pool.p.base, block) << "the block must be kept";
    }
    EXPECT_EQ(at, pool.p.data + live.size());
    EXPECT_EQ(pool.text(), live + more);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VpoolSizeRule,
    testing::Values(
        SizeCase{"TenBytesTakeOneStep", 0, 0, 0, 0, 10, 0, 4096},
        SizeCase{"OneStepExactly", 0, 0, 0, 0, 4096, 0, 4096},
        SizeCase{"OneByteMoreTakesTwoSteps", 0, 0, 0, 0, 4097, 0, 8192},
        SizeCase{"FillsTheBlockExactly", 0, 0, 5000, 0, 3192, 8192, 8192},
        SizeCase{"OneByteMoreGrowsByAStep", 0, 0, 5000, 0, 3193, 8192, 12288},
        SizeCase{"FirstBlockCutToTheMaximum", 4096, 6000, 0, 0, 5000, 0, 6000},
        SizeCase{"BeyondTheMaximumFails", 4096, 6000, 5000, 0, 1001, 6000, 0},
        SizeCase{"UpToTheMaximumFillsTheBlock", 4096, 6000, 5000, 0, 1000, 6000, 6000},
        // 2000 live bytes 3000 into the block: they move to its start, the block stays.
        SizeCase{"DroppedBytesAreReclaimedNotGrown", 0, 0, 5000, 3000, 4000, 8192, 8192},
        // Dropped bytes never count: 2000 live + 6193 needs a third step.
        SizeCase{"OnlyLiveBytesCount", 0, 0, 5000, 3000, 6193, 8192, 12288},
        // Doubling: the first block is the bytes, then twice the block or the bytes if more.
        SizeCase{"DoublingFirstBlockIsTheBytes", 0, 0, 0, 0, 5, 0, 5, true},
        SizeCase{"DoublingTwiceTheBlock", 0, 0, 5, 0, 3, 5, 10, true},
        SizeCase{"DoublingToTheBytesWhenMore", 0, 0, 5, 0, 100, 5, 105, true},
        SizeCase{"DoublingKeepsARoomyBlock", 0, 0, 5000, 3000, 3000, 5000, 5000, true},
        SizeCase{"DoublingCutToTheMaximum", 4096, 6000, 5000, 0, 100, 5000, 6000, true},
        SizeCase{"DoublingBeyondTheMaximumFails", 4096, 6000, 5000, 0, 1001, 5000, 0, true}),
    [](const testing::TestParamInfo<SizeCase> &info) { return std::string(info.param.name); });

// Small appends to a doubling pool cost amortised constant time: a new block (and a copy of
// the live bytes) only each time the pool doubles, where a stepped pool copies everything
// every 4096 bytes.
TEST(VpoolTest, ADoublingPoolGrowsByFewCopies)
{
    Pool pool;
    vpool_set_doubling(&pool.p);
    int blocks = 0;
    uint8_t *block = nullptr;
    std::string piece = pattern(100);
    for (int i = 0; i < 40000; i++) { // 4 MB
        ASSERT_NE(append(&pool.p, piece), nullptr);
        if (pool.p.base != block) {
            block = pool.p.base;
            blocks++;
        }
    }
    EXPECT_LE(blocks, 17); // 100 bytes doubled 16 times hold 6.5 MB
    EXPECT_EQ(pool.p.size, 4000000u);
}

TEST(VpoolTest, DroppedSpaceIsReclaimedOnlyWhenGrowthNeedsIt)
{
    Pool pool;
    ASSERT_NE(append(&pool.p, pattern(5000)), nullptr);
    ASSERT_EQ(vpool_truncate(&pool.p, 0, 3000, 0), 0);
    // 1000 more fit behind the live bytes: no byte moves.
    ASSERT_NE(append(&pool.p, pattern(1000)), nullptr);
    EXPECT_EQ(pool.offset(), 3000u);
    // 3000 more do not fit behind them: the live bytes move to the start first.
    ASSERT_NE(append(&pool.p, pattern(3000)), nullptr);
    EXPECT_EQ(pool.offset(), 0u);
    EXPECT_EQ(pool.text(), pattern(5000).substr(3000) + pattern(1000) + pattern(3000));
}

TEST(VpoolTest, AHugeRequestFailsWithoutWrappingIntoASmallBlock)
{
    Pool pool;
    ASSERT_NE(append(&pool.p, "abc"), nullptr);
    vpool_wipe(&pool.p);
    uint8_t *block = pool.p.base;
    // With no live bytes, rounding this up to the step overflows 64 bits to 0.
    EXPECT_EQ(vpool_expand(&pool.p, VPOOL_APPEND, UINT64_MAX - 10), nullptr);
    EXPECT_EQ(pool.p.error, static_cast<uint32_t>(ENOMEM));
    EXPECT_EQ(pool.p.base, block);
    EXPECT_EQ(pool.p.size, 0u);
    EXPECT_EQ(pool.p.capacity, 4096u);

    Pool capped(4096, 6000);
    EXPECT_EQ(vpool_expand(&capped.p, VPOOL_APPEND, UINT64_MAX - 10), nullptr);
    EXPECT_EQ(capped.p.error, static_cast<uint32_t>(EFBIG));
}

struct EditCase {
    const char *name;
    uint64_t offset, n;
    uint32_t keep;
    int32_t result;
    const char *left;
};

class VpoolTruncate : public testing::TestWithParam<EditCase> {};

TEST_P(VpoolTruncate, KeepsOrRemovesARangeOfTheLiveBytes)
{
    const EditCase &c = GetParam();
    Pool pool;
    ASSERT_NE(append(&pool.p, "abc"), nullptr);
    uint8_t *block = pool.p.base;
    EXPECT_EQ(vpool_truncate(&pool.p, c.offset, c.n, c.keep), c.result);
    EXPECT_EQ(pool.p.error, static_cast<uint32_t>(c.result));
    EXPECT_EQ(pool.text(), c.left);
    EXPECT_EQ(pool.p.base, block);
    EXPECT_EQ(pool.p.capacity, 4096u);
    // Keeping a range or dropping the front only moves the data pointer.
    if (c.result == 0 && (c.keep || c.offset == 0)) {
        EXPECT_EQ(pool.offset(), c.keep ? c.offset : c.n);
    }
    // The block still holds the original bytes where none had to move.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(block), 1), "a");
}

INSTANTIATE_TEST_SUITE_P(
    Table, VpoolTruncate,
    testing::Values(EditCase{"KeepMiddle", 1, 1, 1, 0, "b"},
                    EditCase{"RemoveMiddle", 1, 1, 0, 0, "ac"},
                    EditCase{"RemoveLast", 2, 1, 0, 0, "ab"},
                    EditCase{"KeepAll", 0, 3, 1, 0, "abc"},
                    EditCase{"RemoveAllFromTheFront", 0, 3, 0, 0, ""},
                    EditCase{"RemoveNothing", 1, 0, 0, 0, "abc"},
                    EditCase{"RangePastTheEnd", 2, 2, 0, ERANGE, "abc"},
                    EditCase{"RangePastTheEndKept", 2, 2, 1, ERANGE, "abc"},
                    EditCase{"OffsetAtTheEnd", 3, 0, 0, ERANGE, "abc"},
                    EditCase{"CountAboveSize", 0, 4, 1, ERANGE, "abc"}),
    [](const testing::TestParamInfo<EditCase> &info) { return std::string(info.param.name); });

TEST(VpoolTest, TruncateOnAnEmptyPoolFails)
{
    Pool pool;
    EXPECT_EQ(vpool_truncate(&pool.p, 0, 0, 0), ERANGE);
    EXPECT_EQ(pool.p.error, static_cast<uint32_t>(ERANGE));
    ASSERT_NE(append(&pool.p, "x"), nullptr);
    vpool_wipe(&pool.p);
    EXPECT_EQ(vpool_truncate(&pool.p, 0, 0, 1), ERANGE);
}

TEST(VpoolTest, InsertPutsBytesInFrontOfAPositionOrAtTheEnd)
{
    const struct {
        uint64_t position;
        const char *result;
    } cases[] = {{0, "xyabc"}, {1, "axybc"}, {3, "abcxy"}, {10, "abcxy"}, {VPOOL_APPEND, "abcxy"}};
    for (const auto &c : cases) {
        Pool pool;
        ASSERT_NE(append(&pool.p, "abc"), nullptr);
        uint8_t *at = vpool_insert(&pool.p, c.position, "xy", 2);
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(pool.text(), c.result) << "position " << c.position;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(at), 2), "xy");
    }
}

TEST(VpoolTest, ExpandLeavesTheNewBytesToTheCaller)
{
    Pool pool;
    ASSERT_NE(append(&pool.p, "ad"), nullptr);
    uint8_t *at = vpool_expand(&pool.p, 1, 2);
    ASSERT_NE(at, nullptr);
    at[0] = 'b';
    at[1] = 'c';
    EXPECT_EQ(pool.text(), "abcd");

    Pool empty;
    EXPECT_EQ(vpool_expand(&empty.p, VPOOL_APPEND, 0), nullptr);
    EXPECT_EQ(empty.p.error, 0u);
    EXPECT_EQ(empty.p.base, nullptr);
}

TEST(VpoolTest, WipeKeepsTheBlockForTheNextAppend)
{
    Pool pool;
    ASSERT_NE(append(&pool.p, pattern(100)), nullptr);
    ASSERT_EQ(vpool_truncate(&pool.p, 0, 40, 0), 0);
    uint8_t *block = pool.p.base;
    vpool_wipe(&pool.p);
    EXPECT_EQ(pool.p.size, 0u);
    EXPECT_EQ(pool.p.error, 0u);
    // Room behind the data pointer: the append lands there.
    EXPECT_EQ(append(&pool.p, "xyz"), block + 40);
    vpool_wipe(&pool.p);
    // No room behind it: the (empty) live bytes move to the start, the block stays.
    EXPECT_EQ(append(&pool.p, pattern(4090)), block);
    EXPECT_EQ(pool.p.capacity, 4096u);
}

TEST(VpoolTest, ExportHandsOutTheLiveBytesFromTheStartOfTheirBlock)
{
    Pool pool(0, 9000);
    ASSERT_NE(append(&pool.p, pattern(300)), nullptr);
    ASSERT_EQ(vpool_truncate(&pool.p, 0, 100, 0), 0);
    uint8_t *out = nullptr;
    uint64_t size = 0;
    vpool_export(&pool.p, &out, &size);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), size), pattern(300).substr(100));
    free(out);
    EXPECT_EQ(pool.p.base, nullptr);
    EXPECT_EQ(pool.p.data, nullptr);
    EXPECT_EQ(pool.p.size, 0u);
    EXPECT_EQ(pool.p.capacity, 0u);
    EXPECT_EQ(pool.p.step, 4096u);
    EXPECT_EQ(pool.p.max, 9000u);

    // Usable again at once; a pool without a block exports nothing.
    ASSERT_NE(append(&pool.p, "q"), nullptr);
    EXPECT_EQ(pool.text(), "q");
    vpool_reset(&pool.p);
    vpool_export(&pool.p, &out, &size);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(VpoolTest, ResetFreesTheBlockAndKeepsTheSettings)
{
    Pool pool(512, 2048);
    ASSERT_NE(append(&pool.p, pattern(600)), nullptr);
    ASSERT_EQ(vpool_truncate(&pool.p, 600, 1, 0), ERANGE);
    vpool_reset(&pool.p);
    EXPECT_EQ(pool.p.base, nullptr);
    EXPECT_EQ(pool.p.size, 0u);
    EXPECT_EQ(pool.p.capacity, 0u);
    EXPECT_EQ(pool.p.error, 0u);
    EXPECT_EQ(pool.p.step, 512u);
    EXPECT_EQ(pool.p.max, 2048u);
    ASSERT_NE(append(&pool.p, "z"), nullptr);
    EXPECT_EQ(pool.p.capacity, 512u);
}

TEST(VpoolTest, AFailedAllocationLeavesThePoolAsItWas)
{
    Pool pool;
    vq_alloc_fail_nth_this_thread(1);
    EXPECT_EQ(append(&pool.p, "abc"), nullptr);
    EXPECT_EQ(pool.p.error, static_cast<uint32_t>(ENOMEM));
    EXPECT_EQ(pool.p.base, nullptr);
    EXPECT_EQ(pool.p.size, 0u);

    ASSERT_NE(append(&pool.p, pattern(4000)), nullptr);
    ASSERT_EQ(vpool_truncate(&pool.p, 0, 10, 0), 0);
    uint8_t *block = pool.p.base;
    vq_alloc_fail_nth_this_thread(1);
    EXPECT_EQ(vpool_expand(&pool.p, 0, 200), nullptr);
    EXPECT_EQ(pool.p.error, static_cast<uint32_t>(ENOMEM));
    EXPECT_EQ(pool.p.base, block);
    EXPECT_EQ(pool.offset(), 10u);
    EXPECT_EQ(pool.p.capacity, 4096u);
    EXPECT_EQ(pool.text(), pattern(4000).substr(10));

    // The next operation that succeeds clears the code.
    ASSERT_NE(vpool_insert(&pool.p, 0, "x", 1), nullptr);
    EXPECT_EQ(pool.p.error, 0u);
}

} // namespace
