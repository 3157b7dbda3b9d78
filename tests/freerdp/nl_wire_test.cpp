// The test agent's own vqnl encoder and cutter: a fault here would hide (or invent) faults
// of the add-ins under test, so their byte layout is pinned down.
#include <gtest/gtest.h>

#include "nl_wire.h"

namespace {

using namespace vqe2e;

TEST(AgentNlWire, BuildersWriteLittleEndianBytes)
{
    // Each row pairs a builder's packet with its exact wire bytes: a type byte, a little-endian
    // 32-bit body length, then the little-endian body; e.g. make_open(33000, 0x01020304) gives
    // type 2, length 8, then E8 80 00 00 (33000 is 0x80E8) and 04 03 02 01.
    struct Row {
        Packet packet;
        Bytes wire;
    };
    const Row rows[] = {
        {make_init(), {0, 4, 0, 0, 0, 2, 0, 0, 0}},
        {make_init(2, 0xFFFFFFFFu), {0, 8, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {make_open(33000, 0x01020304),
         {2, 8, 0, 0, 0, 0xE8, 0x80, 0, 0, 4, 3, 2, 1}},
        {make_ack(1, 2, NL_ACK_ALREADY_OPENED), {3, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}},
        {make_close(5, 6), {4, 8, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0}},
        {make_data(1, 1, {0xAA}), {1, 9, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0xAA}},
        {make_transit(9, {0xBB, 0xCC}), {10, 6, 0, 0, 0, 9, 0, 0, 0, 0xBB, 0xCC}},
    };
    // Each row is checked in both directions: encoding must match byte for byte, and a fresh
    // Cutter fed the same bytes must give back the same type and body.
    for (const Row &row : rows) {
        EXPECT_EQ(row.packet.encode(), row.wire) << row.packet.describe();
        Cutter c;
        c.append(row.wire);
        auto back = c.next();
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->type, row.packet.type);
        EXPECT_EQ(back->body, row.packet.body);
    }
    Packet open = make_open(33000, 0x01020304);
    EXPECT_EQ(open.app(), 33000u);
    EXPECT_EQ(open.conn(), 0x01020304u);
    EXPECT_EQ(make_transit(9, {}).conn(), 9u);
    EXPECT_EQ(make_ack(1, 2, 1).status(), 1u);
    EXPECT_FALSE(make_init().has_options());
    EXPECT_EQ(make_data(1, 1, {1, 2, 3}).payload(), (Bytes{1, 2, 3}));
}

TEST(AgentNlWire, CutterTakesWholePacketsWhateverTheUnits)
{
    Bytes stream = encode_all({make_init(), make_data(1, 2, pattern_bytes(3000)), make_close(1, 2)});
    // Every split of the stream into two pieces, and three-piece splits inside the first
    // header, give the same packets.
    for (size_t cut = 0; cut <= stream.size(); cut += (cut < 20 ? 1 : 97)) {
        Cutter c;
        std::vector<Packet> got;
        c.append(stream.data(), cut);
        while (auto p = c.next())
            got.push_back(*p);
        c.append(stream.data() + cut, stream.size() - cut);
        while (auto p = c.next())
            got.push_back(*p);
        ASSERT_EQ(got.size(), 3u) << "cut at " << cut;
        EXPECT_EQ(got[1].payload(), pattern_bytes(3000));
        // Whatever the cut, the cutter ends empty, so no byte is kept back or dropped at the seam.
        EXPECT_EQ(c.buffered(), 0u);
    }
    // The header comes in two 2-byte pieces; four bytes are short of the 5-byte header, so next
    // yields nothing until the rest arrives.
    Cutter c;
    c.append(stream.data(), 2);
    c.append(stream.data() + 2, 2);
    EXPECT_FALSE(c.next().has_value());
    c.append(stream.data() + 4, stream.size() - 4);
    EXPECT_EQ(c.next()->type, NL_INIT);
}

TEST(AgentNlWire, HugeLengthWaitsInsteadOfWrapping)
{
    Cutter c;
    // A DATA header claiming 0xFFFFFFFF body bytes, followed by only 8: the cutter must keep all
    // 13 bytes and wait rather than let header plus length wrap round to a small size.
    c.append(Bytes{1, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_FALSE(c.next().has_value());
    EXPECT_EQ(c.buffered(), 13u);
}

TEST(AgentNlWire, PatternHasNoShortPeriod)
{
    Bytes p = pattern_bytes(1 << 20);
    for (size_t shift : {1u, 1600u, 8192u, 65536u})
        EXPECT_NE(Bytes(p.begin(), p.begin() + 4096), Bytes(p.begin() + shift, p.begin() + shift + 4096));
    EXPECT_NE(pattern_bytes(64, 1), pattern_bytes(64, 2));
}

} // namespace
