// The id table under ids a peer chooses: the work they cost, counted in probes, whatever
// the ids, also when the kernel has no randomness to give.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include <vector>

#include <gtest/gtest.h>

#include "idtable-probes.h"
#include "idtable.h"

// The test links with --wrap=getrandom: getrandom fails while this is set.
static bool g_no_getrandom = false;
static int g_getrandom_calls = 0;
extern "C" ssize_t __real_getrandom(void *buf, size_t size, unsigned int flags);
extern "C" ssize_t __wrap_getrandom(void *buf, size_t size, unsigned int flags)
{
    ++g_getrandom_calls;
    if (g_no_getrandom) {
        errno = ENOSYS;
        return -1;
    }
    return __real_getrandom(buf, size, flags);
}

namespace {

// The inverse of an odd number modulo 2^32, by Newton's iteration.
constexpr uint32_t inverse(uint32_t a)
{
    uint32_t x = a;
    for (int i = 0; i < 5; ++i)
        x *= 2 - a * x;
    return x;
}
static_assert(inverse(0x9E3779B1u) * 0x9E3779B1u == 1);

// n ids that a fixed multiplicative hash (h = id * 0x9E3779B1, folded as h ^ h >> 16) sends
// to slot 0 of every table of up to 2^16 slots: h = (k << 16) ^ k folds to k << 16.
std::vector<uint32_t> aimed_ids(uint32_t n)
{
    std::vector<uint32_t> ids;
    for (uint32_t k = 1; k <= n; ++k) {
        uint32_t g = k << 16;
        ids.push_back((g ^ g >> 16) * inverse(0x9E3779B1u));
    }
    return ids;
}

std::vector<uint32_t> consecutive_ids(uint32_t n)
{
    std::vector<uint32_t> ids;
    for (uint32_t k = 0; k < n; ++k)
        ids.push_back(1000 + k);
    return ids;
}

// The records are the ids' places in the list, plus one.
void fill(idtable *t, const std::vector<uint32_t> &ids)
{
    idtable_init(t);
    for (size_t i = 0; i < ids.size(); ++i)
        ASSERT_EQ(idtable_add(t, ids[i], reinterpret_cast<void *>(i + 1)), 0);
}

// The probes to find every id of the list once, after every id was found and the first
// half taken out and looked for again.
uint64_t probes_of(const std::vector<uint32_t> &ids)
{
    idtable t;
    fill(&t, ids);
    uint64_t probes = idtable_probes(&t);
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(idtable_find(&t, ids[i]), reinterpret_cast<void *>(i + 1));
    for (size_t i = 0; i < ids.size() / 2; ++i)
        idtable_remove(&t, ids[i]);
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(idtable_find(&t, ids[i]), i < ids.size() / 2 ? nullptr : reinterpret_cast<void *>(i + 1));
    EXPECT_EQ(t.count, ids.size() - ids.size() / 2);
    idtable_final(&t);
    return probes;
}

// Ids that all share one slot under a fixed hash cost what consecutive ids cost, about 1.5
// probes each in a table half full, not half their number each (quadratic booking). Every
// table draws its own key: repeated, also with the fallback key of a kernel without
// getrandom.
TEST(idtable, AimedIdsCostWhatConsecutiveIdsCost)
{
    const uint32_t n = 4096; // the table ends exactly half full
    for (bool kernel_random : {true, false}) {
        SCOPED_TRACE(kernel_random ? "getrandom" : "no getrandom");
        g_no_getrandom = !kernel_random;
        for (int round = 0; round < 10; ++round) {
            uint64_t aimed = probes_of(aimed_ids(n));
            uint64_t consecutive = probes_of(consecutive_ids(n));
            EXPECT_LT(aimed, 2ull * n);
            EXPECT_LT(consecutive, 2ull * n);
            EXPECT_LT(aimed, consecutive * 3 / 2);
        }
        g_no_getrandom = false;
    }
}

// A table takes no id past its limit, however many a peer names, until one leaves; emptying
// it keeps the limit.
TEST(idtable, HoldsAtMostItsLimitOfIds)
{
    idtable t;
    idtable_init(&t);
    EXPECT_EQ(t.limit, IDTABLE_DEFAULT_LIMIT);
    idtable_set_limit(&t, 100);
    for (int round = 0; round < 2; ++round) {
        for (uint32_t id = 0; id < 100; ++id)
            ASSERT_EQ(idtable_add(&t, id, &t), 0);
        EXPECT_TRUE(idtable_full(&t));
        EXPECT_EQ(idtable_add(&t, 100, &t), -1);
        EXPECT_EQ(idtable_find(&t, 100), nullptr);
        EXPECT_EQ(t.count, 100u);
        idtable_remove(&t, 7);
        EXPECT_FALSE(idtable_full(&t));
        EXPECT_EQ(idtable_add(&t, 100, &t), 0);
        EXPECT_EQ(idtable_find(&t, 100), &t);
        idtable_final(&t);
        EXPECT_EQ(t.limit, 100u);
    }
}

// Each table hashes under a key of its own, also when one is emptied and filled again: the
// same ids land in other slots, so what one table's layout shows tells nothing of another's.
TEST(idtable, EveryTableHasItsOwnKey)
{
    auto layout = [](const idtable &t) {
        std::vector<uint32_t> ids;
        for (uint32_t i = 0; i <= t.mask; ++i)
            ids.push_back(t.slots[i].record != nullptr ? t.slots[i].id : 0);
        return ids;
    };
    std::vector<uint32_t> ids = consecutive_ids(64);
    for (bool kernel_random : {true, false}) {
        SCOPED_TRACE(kernel_random ? "getrandom" : "no getrandom");
        g_no_getrandom = !kernel_random;
        int calls = g_getrandom_calls;
        idtable a, b;
        fill(&a, ids);
        fill(&b, ids);
        std::vector<uint32_t> first = layout(a);
        EXPECT_NE(first, layout(b));
        idtable_final(&a);
        fill(&a, ids);
        EXPECT_NE(first, layout(a));
        idtable_final(&a);
        idtable_final(&b);
        EXPECT_EQ(g_getrandom_calls - calls, 3); // one key per filling
        g_no_getrandom = false;
    }
}

} // namespace
