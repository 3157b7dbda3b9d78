// The transfers' test data: a fault here would let lost, doubled or reordered pieces of a
// long transfer pass unnoticed.
#include <gtest/gtest.h>

#include "scenario.h"

namespace {

using vqe2e::pattern_bytes;

TEST(E2ePattern, HasNoShortPeriod)
{
    std::string p = pattern_bytes(1 << 20);
    for (size_t shift : {1u, 1600u, 8192u, 65536u})
        EXPECT_NE(p.substr(0, 4096), p.substr(shift, 4096));
    EXPECT_NE(pattern_bytes(64, 1), pattern_bytes(64, 2));
}

} // namespace
