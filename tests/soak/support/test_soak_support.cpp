/*
 * Tests the soak support code against its edges. These are the common parser with its suffixes,
 * ranges and per-program bounds, and the pattern stream filled piecewise and checked against
 * changed, lost or foreign bytes. They also cover the memory tolerance at its limits and the
 * descriptor and resident figures of this process.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "soak_support.h"

namespace {

// Runs the common parser over a command line ("prog" first); false on any bad word.
bool parse(std::vector<std::string> words, soak::Options *o)
{
    // parse_options starts at argv[1], so a program name goes first.
    words.insert(words.begin(), "prog");
    std::vector<char *> argv;
    // The words vector is a copy owned by this call, so the char pointers stay valid through the
    // parse.
    for (std::string &w : words)
        argv.push_back(&w[0]);
    return soak::parse_options(static_cast<int>(argv.size()), argv.data(), o);
}

TEST(soak_support, CommandLine)
{
    soak::Options o;
    // 2K is 2 × 1024 = 2048 and 3M is 3 × 2^20; live 400 and kill-percent 100 sit exactly on their
    // default upper bounds.
    ASSERT_TRUE(parse({"--cycles", "2K", "--seconds", "1.5", "--live", "400", "--kill-percent", "100",
                       "--bytes", "3M"},
                      &o));
    EXPECT_EQ(o.cycles, 2048u);
    EXPECT_EQ(o.seconds, 1.5);
    EXPECT_EQ(o.live, 400u);
    EXPECT_EQ(o.kill_percent, 100u);
    EXPECT_EQ(o.bytes, 3u << 20);
    soak::Options g;
    ASSERT_TRUE(parse({"--bytes", "1g"}, &g));
    EXPECT_EQ(g.bytes, 1ull << 30);

    // Each fails on its own: no value, zero cycles, a sign, a stray letter, an empty value, 2^34 G
    // overflowing 64 bits, seconds of zero, infinite or with a unit, live one past 400, percent
    // past 100, bytes below the default minimum of 1, an unknown option, and a suffix that is not
    // K, M or G.
    const std::vector<std::vector<std::string>> bad = {
        {"--cycles"},        {"--cycles", "0"},       {"--cycles", "-1"},     {"--cycles", "10X"},
        {"--cycles", ""},    {"--cycles", "17179869184G"}, {"--seconds", "0"}, {"--seconds", "inf"},
        {"--seconds", "1s"}, {"--live", "401"},       {"--kill-percent", "101"}, {"--bytes", "0"},
        {"--other", "1"},    {"--bytes", "2T"},
    };
    for (const auto &words : bad) {
        soak::Options b;
        EXPECT_FALSE(parse(words, &b)) << words[0] << " " << (words.size() > 1 ? words[1] : "");
    }
    // The program's bounds.
    soak::Options wide;
    // Raising live_max and dropping bytes_min to 0 admits values the defaults refuse.
    wide.live_max = 1000;
    wide.bytes_min = 0;
    EXPECT_TRUE(parse({"--live", "1000", "--bytes", "0"}, &wide));
    soak::Options narrow;
    narrow.bytes_min = 16;
    narrow.bytes_max = 1ull << 32;
    // 15 is one below bytes_min, "4G1" has text after its suffix, and 4G is 2^32, exactly
    // bytes_max.
    EXPECT_FALSE(parse({"--bytes", "15"}, &narrow));
    EXPECT_FALSE(parse({"--bytes", "4G1"}, &narrow));
    EXPECT_TRUE(parse({"--bytes", "4G"}, &narrow));
}

TEST(soak_support, ProgramOptionsAreLeftToTheProgram)
{
    char prog[] = "prog", dyn[] = "--dynamic", live[] = "--live", three[] = "3";
    char *argv[] = {prog, dyn, live, three};
    soak::Options o;
    int i = 1;
    // An unknown word returns 0 and leaves i where it was for the program's own parser; a common
    // one moves i onto its value.
    EXPECT_EQ(soak::parse_common(4, argv, &i, &o), 0);
    EXPECT_EQ(i, 1);
    i = 2;
    EXPECT_EQ(soak::parse_common(4, argv, &i, &o), 1);
    EXPECT_EQ(i, 3);
    EXPECT_EQ(o.live, 3u);
}

TEST(soak_support, PatternShowsEveryFault)
{
    const uint64_t seed = soak::pattern_seed(7, 0);
    std::vector<uint8_t> whole(200000);
    soak::pattern_fill(seed, 0, whole.data(), whole.size());
    // Filled in odd pieces it is the same stream, and it checks from any offset.
    std::vector<uint8_t> pieces(whole.size());
    // Piece lengths follow n = n × 3 % 1001 + 1 (1, 4, 13, 40, 121, 364, 92, ...), so the pieces
    // start at uneven offsets, and the last one is cut to what remains.
    for (size_t off = 0, n = 1; off < pieces.size(); off += n, n = n * 3 % 1001 + 1)
        soak::pattern_fill(seed, off, pieces.data() + off, std::min(n, pieces.size() - off));
    EXPECT_EQ(pieces, whole);
    // pattern_check returns how many leading bytes match, here all 5000 starting from offset
    // 12345.
    EXPECT_EQ(soak::pattern_check(seed, 12345, whole.data() + 12345, 5000), 5000u);

    // One byte changed.
    std::vector<uint8_t> data = whole;
    data[99999] ^= 0x10;
    // The count stops at the changed byte, so it equals that byte's offset.
    EXPECT_EQ(soak::pattern_check(seed, 0, data.data(), data.size()), 99999u);
    // A run lost in the middle, of any length (64256 bytes: one of the pattern's periods
    // before).
    for (size_t lost : {1u, 8u, 251u, 64256u}) {
        // Bytes from further on, checked as though they sat at offset 1000, must fail within their
        // first 16.
        size_t at = 1000, got = soak::pattern_check(seed, at, whole.data() + at + lost, 4096);
        EXPECT_LT(got, 16u) << lost;
    }
    // The stream of another channel, or of the other direction.
    for (uint64_t other : {soak::pattern_seed(7, 1), soak::pattern_seed(8, 0), soak::pattern_seed(6, 1)})
        EXPECT_LT(soak::pattern_check(other, 0, whole.data(), 4096), 16u);
}

TEST(soak_support, MemoryTolerance)
{
    // +10 % or +4 MiB, whichever is larger.
    EXPECT_FALSE(soak::resident_grew(100000, 110000));
    // 110000 is exactly at the allowance; one more KiB grew.
    EXPECT_TRUE(soak::resident_grew(100000, 110001));
    EXPECT_FALSE(soak::resident_grew(1000, 5096));
    EXPECT_TRUE(soak::resident_grew(1000, 5097));
    EXPECT_FALSE(soak::resident_grew(5000, 3000));
}

TEST(soak_support, ProcessFigures)
{
    long before = soak::descriptor_count(0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The pipe adds exactly two descriptors.
    EXPECT_EQ(soak::descriptor_count(0), before + 2);
    // By pid the listing's own descriptor is among them.
    EXPECT_EQ(soak::descriptor_count(getpid()), before + 3);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(soak::descriptor_count(0), before);
    // Both readings, with malloc_trim and without, give a non-zero figure.
    EXPECT_GT(soak::resident_kib(0), 0u);
    EXPECT_GT(soak::resident_kib(getpid()), 0u);
    EXPECT_EQ(soak::descriptor_count(-1), -1);
}

} // namespace
