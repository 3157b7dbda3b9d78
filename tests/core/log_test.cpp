/*
 * Tests the logger: formats built from percent items, level filtering, rendering into a growable
 * line buffer, hex dumps, errno preservation, allocation failures, concurrent use, the
 * per-call-site rate limit and the three stock writers. Most tests use a fixture whose logger
 * hands every rendered line to a Capture, with the level at DUMP so that nothing is filtered.
 * Calls go straight to __logx and __logdump with explicit file, line and function arguments, so
 * each test chooses the site the rate limit keys on. Rate tests install a fake millisecond clock
 * moved by hand, and syslog is intercepted by the wrappers at the end.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <pthread.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fail.h"
#include "log.h"

namespace {

// Collects what the logger hands its writer; runs under the logger's mutex.
struct Capture {
    std::string text;
    std::vector<std::string> calls;
    std::vector<int> levels;
};

// Keeps the joined text as well as each call and level separately, so tests can check both the
// output and how many writer calls produced it.
void capture_writer(int level, const char *text, void *ctx)
{
    auto *c = static_cast<Capture *>(ctx);
    c->text += text;
    c->calls.emplace_back(text);
    c->levels.push_back(level);
}

// A writer that trashes errno, as a failing write would.
void errno_clobbering_writer(int level, const char *text, void *ctx)
{
    // Records first, so the clobbered errno cannot affect what is captured.
    capture_writer(level, text, ctx);
    errno = EBADF;
}

struct LogTest : ::testing::Test {
    logger lg;
    Capture cap;

    void SetUp() override
    {
        // Level DUMP is 6, the highest, so every level from 1 up is written.
        ASSERT_EQ(log_init(&lg), 0);
        log_set_writer(&lg, capture_writer, &cap);
        log_set_level(&lg, LOG_LEVEL_DUMP);
    }
    void TearDown() override { log_deinit(&lg); }
};

TEST(LogFormat, ReservesPerItemAndForTheSystemFormats)
{
    struct {
        const char *format;
        size_t size;
    } cases[] = {
        {"", 0},          {"ab", 2},        {"%%", 1},
        {"%n", 1},        {"%v", 1},        {"%V", 8},
        {"%D", 24},       {"%P", 24},       {"%T", 24},
        {"%t", 24},       {"%l", 24},       {"%f", 64},
        {"%F", 64},       {"%m", 0},        {"%v: %F:%l: %m%n", 95},
        {"%D %v: %F:%l: %m%n", 120},        {"%t [%v] %F: %m%n", 96},
    };
    logger lg;
    ASSERT_EQ(log_init(&lg), 0);
    for (const auto &c : cases) {
        EXPECT_EQ(log_set_format(&lg, c.format), 0) << c.format;
        // Literal characters, %% and %n reserve one byte each, %v one, %V eight, %D, %P, %T, %t
        // and %l 24, %f and %F 64, and %m nothing; "%v: %F:%l: %m%n" is 1+2+64+1+24+2+0+1 = 95.
        EXPECT_EQ(lg.format_size, c.size) << c.format;
        EXPECT_STREQ(lg.format, c.format);
    }
    log_deinit(&lg);
}

TEST_F(LogTest, RendersTheLineOfTheDaemonAndPluginFormat)
{
    ASSERT_EQ(log_set_format(&lg, "%v: %F:%l: %m%n"), 0);
    // ERROR renders as E under %v, and only the function and line appear, because the format uses
    // %F rather than %f.
    EXPECT_EQ(__logx(&lg, LOG_LEVEL_ERROR, "evt", 129, "evt_add", "malloc: %d", 12), 0);
    EXPECT_EQ(cap.text, "E: evt_add:129: malloc: 12\n");
    EXPECT_EQ(cap.levels, std::vector<int>{LOG_LEVEL_ERROR});
}

TEST_F(LogTest, RendersEachItem)
{
    char pid[32], tid[32];
    // The expected pid is printed as unsigned decimal and the thread handle as lower-case hex.
    snprintf(pid, sizeof pid, "%u", (unsigned)getpid());
    snprintf(tid, sizeof tid, "%lx", (unsigned long)pthread_self());
    struct {
        const char *format;
        int level;
        std::string expected;
    } cases[] = {
        {"<%%>", 2, "<%>"},
        {"a%nb", 2, "a\nb"},
        {"%v%v", 1, "SS"},
        {"%v", 6, "H"},
        {"[%v]", 0, "[]"},
        {"%V", 1, "SERVICE"},
        {"%V", 3, "WARNING"},
        {"%V", 6, "DUMP"},
        {"[%V]", 0, "[]"},
        {"%P", 2, pid},
        {"%T", 2, tid},
        {"%l", 2, "-42"},
        {"%f", 2, "io-socket"},
        {"%F", 2, "fn_name"},
        {"%m", 2, "msg 7"},
        {"no message", 2, "no message"},
    };
    // Level 0 renders as nothing under both %v and %V, and the line -42 prints with its sign; the
    // capture is reset so each case compares only its own line.
    for (const auto &c : cases) {
        cap = Capture{};
        ASSERT_EQ(log_set_format(&lg, c.format), 0);
        EXPECT_EQ(__logx(&lg, c.level, "io-socket", -42, "fn_name", "msg %d", 7), 0);
        EXPECT_EQ(cap.text, c.expected) << c.format << " at level " << c.level;
    }
}

TEST_F(LogTest, RendersClockItems)
{
    // The regex checks the date shape of %D with milliseconds and captures the seconds of %t,
    // which must lie between the time() readings taken before and after the call.
    ASSERT_EQ(log_set_format(&lg, "%D|%t"), 0);
    time_t before = time(NULL);
    ASSERT_EQ(__logx(&lg, 2, "f", 1, "fn", "x"), 0);
    time_t after = time(NULL);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        cap.text, m,
        std::regex(R"(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\|(\d+))")))
        << cap.text;
    unsigned long seconds = std::stoul(m[1]);
    EXPECT_GE(seconds, (unsigned long)before);
    EXPECT_LE(seconds, (unsigned long)after);
}

TEST_F(LogTest, LongNamesAreCutAt64AndTheLineGoesOn)
{
    // Both names exceed the 64 bytes reserved per name, so each is cut to 64 and the rest of the
    // line still follows.
    const std::string function(70, 'F'), file(100, 'f');
    ASSERT_EQ(log_set_format(&lg, "%F:%l|%f|%m%n"), 0);
    ASSERT_EQ(__logx(&lg, 2, file.c_str(), 5, function.c_str(), "tail"), 0);
    EXPECT_EQ(cap.text, std::string(64, 'F') + ":5|" + std::string(64, 'f') + "|tail\n");
}

TEST_F(LogTest, InvalidFormatIsRefusedAndTheOldOneKeepsWorking)
{
    ASSERT_EQ(log_set_format(&lg, "%v %m"), 0);
    // An unknown item, a percent sign at the end, and a lone percent sign are all refused with
    // -EINVAL; the old format and its reservation of 2, one for %v and one for the blank, stay.
    for (const char *bad : {"%q", "abc%", "%m %", "%"}) {
        EXPECT_EQ(log_set_format(&lg, bad), -EINVAL) << bad;
        EXPECT_STREQ(lg.format, "%v %m");
        EXPECT_EQ(lg.format_size, 2u);
    }
    ASSERT_EQ(__logx(&lg, 4, "f", 1, "fn", "still"), 0);
    EXPECT_EQ(cap.text, "I still");
}

TEST_F(LogTest, LevelFilter)
{
    ASSERT_EQ(log_set_format(&lg, "%m"), 0);
    struct {
        int logger_level, message_level;
        bool written;
    } cases[] = {
        {2, 3, false}, {2, 2, true}, {2, 1, true}, {0, 1, false},
        {6, 6, true},  {5, 6, false}, {-1, 1, false},
    };
    // A message goes out when its level is at most the logger's: logger 2 passes 1 and 2 but not
    // 3, and logger 0 or -1 passes none of these.
    for (const auto &c : cases) {
        cap = Capture{};
        log_set_level(&lg, c.logger_level);
        EXPECT_EQ(__logx(&lg, c.message_level, "f", 1, "fn", "m"), 0);
        EXPECT_EQ(cap.calls.size(), c.written ? 1u : 0u)
            << "logger " << c.logger_level << " message " << c.message_level;
    }
}

TEST_F(LogTest, NothingIsWrittenWithoutAFormatAndNullSwitchesOff)
{
    logger fresh;
    ASSERT_EQ(log_init(&fresh), 0);
    EXPECT_EQ(fresh.format, nullptr);
    // A fresh logger has no format, level 0 and no writer, so with the loop below nothing is
    // written at any level.
    EXPECT_EQ(fresh.level, 0);
    EXPECT_EQ(fresh.writer, nullptr);
    for (int level = 1; level <= 6; level++)
        EXPECT_EQ(__logx(&fresh, level, "f", 1, "fn", "m"), 0);
    log_set_writer(&fresh, capture_writer, &cap);
    log_set_level(&fresh, LOG_LEVEL_DUMP);
    EXPECT_EQ(__logx(&fresh, 1, "f", 1, "fn", "m"), 0);
    EXPECT_TRUE(cap.calls.empty()) << "writer and level 6, but no format";

    ASSERT_EQ(log_set_format(&fresh, "%m"), 0);
    EXPECT_EQ(__logx(&fresh, 1, "f", 1, "fn", "on"), 0);
    // A NULL format switches output off while level and writer stay, so the line and dump after it
    // are both dropped and only "on" is captured.
    ASSERT_EQ(log_set_format(&fresh, NULL), 0);
    EXPECT_EQ(fresh.format_size, 0u);
    EXPECT_EQ(fresh.level, LOG_LEVEL_DUMP);
    EXPECT_EQ(fresh.writer, capture_writer);
    EXPECT_EQ(__logx(&fresh, 1, "f", 1, "fn", "off"), 0);
    const char data[] = "x";
    EXPECT_EQ(__logdump(&fresh, 6, "f", 1, "fn", data, 1, "off"), 0);
    EXPECT_EQ(cap.text, "on");
    log_deinit(&fresh);
}

TEST_F(LogTest, WithoutWriterTheLineIsDropped)
{
    ASSERT_EQ(log_set_format(&lg, "%m"), 0);
    log_set_writer(&lg, NULL, NULL);
    EXPECT_EQ(__logx(&lg, 1, "f", 1, "fn", "gone"), 0);
    log_set_writer(&lg, capture_writer, &cap);
    EXPECT_EQ(__logx(&lg, 1, "f", 1, "fn", "here"), 0);
    EXPECT_EQ(cap.text, "here");
}

TEST_F(LogTest, FailingItemOrMessageWritesNothing)
{
    ASSERT_EQ(log_set_format(&lg, "%V %m"), 0);
    // Level 100 lets levels 7 and -1 past the filter, so their -EINVAL comes from rendering rather
    // than filtering.
    log_set_level(&lg, 100);
    EXPECT_EQ(__logx(&lg, 7, "f", 1, "fn", "m"), -EINVAL);
    EXPECT_EQ(__logx(&lg, -1, "f", 1, "fn", "m"), -EINVAL);
    const char data[] = "abc";
    EXPECT_EQ(__logdump(&lg, 7, "f", 1, "fn", data, 3, "m"), -EINVAL);
    // A wide character with no narrow form in the C locale makes the message unrenderable.
    EXPECT_EQ(__logx(&lg, 2, "f", 1, "fn", "%ls", L"\u00e9"), -EINVAL);
    EXPECT_EQ(__logdump(&lg, 6, "f", 1, "fn", data, 3, "%ls", L"\u00e9"), -EINVAL);
    EXPECT_TRUE(cap.calls.empty());
}

// A message logged twice in one line must come out whole both times, however long.
TEST_F(LogTest, MessageNamedTwiceRendersFullyEachTime)
{
    // 3000 bytes make the line hold two full copies of the message; in the dump's hex line the
    // first %m takes the hex text and the second still takes the label, as the expected string
    // shows.
    const std::string msg(3000, 'x');
    ASSERT_EQ(log_set_format(&lg, "%m|%m%n"), 0);
    ASSERT_EQ(__logx(&lg, 2, "f", 1, "fn", "%s", msg.c_str()), 0);
    EXPECT_EQ(cap.text, msg + "|" + msg + "\n");

    cap = Capture{};
    const char data[] = "ABC";
    ASSERT_EQ(__logdump(&lg, 6, "f", 1, "fn", data, 3, "%s", msg.c_str()), 0);
    // Each byte column takes 3 characters of the 48-wide hex area, so 13 missing bytes leave 39
    // blanks, and the 3 printable characters are padded to 16.
    std::string body = "00000000  41 42 43 " + std::string(39, ' ') + "  |ABC" +
                       std::string(13, ' ') + "|";
    EXPECT_EQ(cap.text, msg + "|" + msg + "\n" + body + "|" + msg + "\n");
}

TEST_F(LogTest, LineBufferGrowsOnlyForLongerLines)
{
    ASSERT_EQ(log_set_format(&lg, "%v %m%n"), 0);
    ASSERT_EQ(__logx(&lg, 2, "f", 1, "fn", "%s", std::string(200, 'a').c_str()), 0);
    size_t grown = lg.buf_size;
    // "%v %m%n" reserves 3, plus the 200-byte message and one byte for the terminator, giving 204.
    EXPECT_EQ(grown, lg.format_size + 200 + 1);
    // A shorter line fits the buffer already grown, so it neither allocates nor changes the size.
    EXPECT_EQ(vqtest::count_allocations([&] { __logx(&lg, 2, "f", 1, "fn", "short"); }), 0u);
    EXPECT_EQ(lg.buf_size, grown);
    ASSERT_EQ(log_set_format(&lg, "%m"), 0);
    EXPECT_EQ(lg.buf_size, grown) << "a format change does not touch the line buffer";
}

// ---- hex dump ----

struct LogDumpTest : LogTest {
    void SetUp() override
    {
        LogTest::SetUp();
        ASSERT_EQ(log_set_format(&lg, "%v: %F:%l: %m%n"), 0);
    }
    int dump(const void *data, size_t size)
    {
        // The label's %d is the byte count, so each label line names the dump's size.
        return __logdump(&lg, LOG_LEVEL_DUMP, "evt", 7, "fn", data, size, "label %d", (int)size);
    }
};

const std::string full_body = "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  "
                              "|ABCDEFGHIJKLMNOP|";

TEST_F(LogDumpTest, SixteenBytesGiveLabelAndOneLine)
{
    // 8 offset digits, 2 blanks, 16 byte columns of 3 characters, 2 blanks, then 16 characters
    // between two bars.
    ASSERT_EQ(full_body.size(), 78u);
    ASSERT_EQ(dump("ABCDEFGHIJKLMNOP", 16), 0);
    // The label line and every hex line are joined into one block before reaching the writer.
    ASSERT_EQ(cap.calls.size(), 1u) << "one writer call for the whole block";
    EXPECT_EQ(cap.levels[0], LOG_LEVEL_DUMP);
    EXPECT_EQ(cap.text, "H: fn:7: label 16\nH: fn:7: " + full_body + "\n");
}

TEST_F(LogDumpTest, ShortLastLineKeepsTheWidth)
{
    ASSERT_EQ(dump("ABCDEFGHIJKLMNOPabc", 19), 0);
    std::string second = "00000010  61 62 63 " + std::string(39, ' ') + "  |abc" +
                         std::string(13, ' ') + "|";
    ASSERT_EQ(second.size(), 78u);
    EXPECT_EQ(cap.text,
              "H: fn:7: label 19\nH: fn:7: " + full_body + "\nH: fn:7: " + second + "\n");

    cap = Capture{};
    ASSERT_EQ(dump("ABCDEFGHIJKLMNOPQ", 17), 0);
    // The single byte takes 2 of the 48 hex characters, 46 blanks pad the rest, and the offset
    // 00000010 is 16 in hex.
    EXPECT_EQ(cap.text, "H: fn:7: label 17\nH: fn:7: " + full_body + "\nH: fn:7: 00000010  51" +
                            std::string(46, ' ') + "  |Q" + std::string(15, ' ') + "|\n");
}

TEST_F(LogDumpTest, UnprintableBytesShowAsDots)
{
    // Bytes 0x20 to 0x7e print as themselves, including the space, backslash and percent sign;
    // control bytes, 0x7f and everything above it show as dots.
    const unsigned char data[] = {0x00, 0x7f, 0x20, 0x80, 0xff, 0x0a, 0x41, 0x7e,
                                  0x09, 0x1f, 0x30, 0x5c, 0x25, 0x01, 0xfe, 0x7b};
    ASSERT_EQ(dump(data, sizeof data), 0);
    EXPECT_EQ(cap.text, "H: fn:7: label 16\nH: fn:7: 00000000  00 7f 20 80 ff 0a 41 7e  "
                        "09 1f 30 5c 25 01 fe 7b  |.. ...A~..0\\%..{|\n");
}

TEST_F(LogDumpTest, ManyLinesCountOffsetsUp)
{
    std::string data;
    for (int i = 0; i < 300; i++)
        data += (char)('a' + i % 26);
    ASSERT_EQ(dump(data.data(), data.size()), 0);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = cap.text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(cap.text.substr(start, nl - start));
    EXPECT_EQ(start, cap.text.size());
    // 300 bytes need 19 hex lines, 18 full and one of 12 bytes, plus the label line; every hex
    // line keeps the full width.
    ASSERT_EQ(lines.size(), 1u + 19u);
    for (size_t i = 1; i < lines.size(); i++) {
        char offset[32];
        snprintf(offset, sizeof offset, "%08zx", (i - 1) * 16);
        EXPECT_EQ(lines[i].size(), strlen("H: fn:7: ") + 78) << i;
        // The offset starts after the 9-character prefix and counts up by 16 in 8 hex digits.
        EXPECT_EQ(lines[i].substr(9, 8), offset);
    }
}

TEST_F(LogDumpTest, FormatWithoutMessageGoesBeforeLabelAndEveryLine)
{
    ASSERT_EQ(log_set_format(&lg, "[%v]"), 0);
    ASSERT_EQ(dump("ABCDEFGHIJKLMNOP", 16), 0);
    // Without %m the prefix precedes the label and the hex line, and with no %n nothing separates
    // them.
    EXPECT_EQ(cap.text, "[H]label 16[H]" + full_body);
}

TEST_F(LogDumpTest, NothingForEmptyDataMissingDataOrWriter)
{
    // Zero size, null data, no writer, or a logger level below DUMP each return 0 and call no
    // writer.
    EXPECT_EQ(dump("abc", 0), 0);
    EXPECT_EQ(dump(NULL, 16), 0);
    log_set_writer(&lg, NULL, NULL);
    EXPECT_EQ(dump("abc", 3), 0);
    log_set_writer(&lg, capture_writer, &cap);
    log_set_level(&lg, LOG_LEVEL_DEBUG);
    EXPECT_EQ(dump("abc", 3), 0);
    EXPECT_TRUE(cap.calls.empty());
}

// ---- errno ----

TEST_F(LogTest, ErrnoSurvivesEveryPath)
{
    // This writer sets errno after every call, so the checks below also cover errno changed inside
    // the writer.
    log_set_writer(&lg, errno_clobbering_writer, &cap);
    ASSERT_EQ(log_set_format(&lg, "%V %m%n"), 0);
    const char data[] = "0123456789abcdefXYZ";
    struct {
        const char *what;
        int expected;
        std::function<int()> call;
    } cases[] = {
        {"written", 0, [&] { return __logx(&lg, 2, "f", 1, "fn", "m"); }},
        {"filtered", 0, [&] { return __logx(&lg, 7, "f", 1, "fn", "m"); }},
        {"bad item", -EINVAL, [&] { log_set_level(&lg, 9);
             // Level 9 lets message level 7 through the filter so %V must render it; restoring 6
             // keeps later cases unfiltered.
             int rc = __logx(&lg, 7, "f", 1, "fn", "m");
             log_set_level(&lg, 6);
             return rc; }},
        {"bad message", -EINVAL, [&] { return __logx(&lg, 2, "f", 1, "fn", "%ls", L"\u00e9"); }},
        {"no buffer", -ENOMEM, [&] {
             // 5000 bytes exceed the line buffer grown by the earlier short lines, so this call
             // has to allocate, and that allocation fails.
             vqtest::AllocFailure fail(1);
             return __logx(&lg, 2, "f", 1, "fn", "%s", std::string(5000, 'z').c_str()); }},
        {"dump", 0, [&] { return __logdump(&lg, 6, "f", 1, "fn", data, 19, "d"); }},
        {"dump filtered", 0, [&] { return __logdump(&lg, 6, "f", 1, "fn", data, 0, "d"); }},
        {"dump no block", -ENOMEM, [&] {
             vqtest::AllocFailure fail(1);
             return __logdump(&lg, 6, "f", 1, "fn", data, 19, "d"); }},
        {"dump no text", -ENOMEM, [&] {
             // A dump allocates its block and then its text; failing the second allocation tests
             // the later one.
             vqtest::AllocFailure fail(2);
             return __logdump(&lg, 6, "f", 1, "fn", data, 19, "d"); }},
    };
    for (const auto &c : cases) {
        // Setting an unusual errno first shows that each call restores it, whatever its return
        // code.
        errno = EXDEV;
        EXPECT_EQ(c.call(), c.expected) << c.what;
        EXPECT_EQ(errno, EXDEV) << c.what;
    }
}

// ---- allocation failures ----

TEST_F(LogTest, FailedFormatAllocationKeepsTheOldFormat)
{
    // "A%m" reserves 1; the failed copy of the longer format leaves this one and its size in
    // place.
    ASSERT_EQ(log_set_format(&lg, "A%m"), 0);
    {
        vqtest::AllocFailure fail(1);
        EXPECT_EQ(log_set_format(&lg, "a much longer format %v %m%n"), -ENOMEM);
    }
    EXPECT_STREQ(lg.format, "A%m");
    EXPECT_EQ(lg.format_size, 1u);
    ASSERT_EQ(__logx(&lg, 2, "f", 1, "fn", "x"), 0);
    EXPECT_EQ(cap.text, "Ax");
}

TEST_F(LogTest, FailedLineBufferKeepsTheOldOne)
{
    ASSERT_EQ(log_set_format(&lg, "%m"), 0);
    ASSERT_EQ(__logx(&lg, 2, "f", 1, "fn", "first"), 0);
    char *buf = lg.buf;
    size_t size = lg.buf_size;
    {
        vqtest::AllocFailure fail(1);
        // 1000 bytes exceed the buffer grown for "first", so the call must allocate; its failure
        // keeps the old pointer and size.
        EXPECT_EQ(__logx(&lg, 2, "f", 1, "fn", "%s", std::string(1000, 'y').c_str()), -ENOMEM);
    }
    EXPECT_EQ(lg.buf, buf);
    EXPECT_EQ(lg.buf_size, size);
    ASSERT_EQ(__logx(&lg, 2, "f", 1, "fn", "again"), 0);
    EXPECT_EQ(cap.calls, (std::vector<std::string>{"first", "again"}));
}

TEST_F(LogTest, DumpFailsCleanlyAtEachAllocation)
{
    ASSERT_EQ(log_set_format(&lg, "%m%n"), 0);
    const char data[] = "0123456789abcdefXYZ";
    // Counts the allocations of one dump, then fails each of them in turn below.
    unsigned long n = vqtest::count_allocations([&] { __logdump(&lg, 6, "f", 1, "fn", data, 19, "d"); });
    ASSERT_EQ(n, 2u) << "the dump block and the format text, on every call";
    cap = Capture{};
    for (unsigned long i = 1; i <= n; i++) {
        vqtest::AllocFailure fail(i);
        EXPECT_EQ(__logdump(&lg, 6, "f", 1, "fn", data, 19, "d"), -ENOMEM) << i;
    }
    EXPECT_TRUE(cap.calls.empty());
    // A small dump after the failures still writes one block, so no failure left the logger
    // half-changed.
    ASSERT_EQ(__logdump(&lg, 6, "f", 1, "fn", data, 3, "d"), 0);
    EXPECT_EQ(cap.calls.size(), 1u);
}

// ---- threads ----

TEST_F(LogTest, ConcurrentLinesStayWhole)
{
    ASSERT_EQ(log_set_format(&lg, "<%T %m>%n"), 0);
    constexpr int threads = 6, lines = 300;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            // Lengths vary so the line buffer keeps growing under contention.
            // One call site per line number, each logging once per thread: below the rate
            // limit, while its table turns over under contention.
            for (int i = 0; i < lines; i++)
                __logx(&lg, 2, "f", i, "fn", "%d:%d:%s", t, i, std::string(i % 97, 'a' + t).c_str());
        });
    // Reconfiguring while others log must be safe too.
    pool.emplace_back([&] {
        for (int i = 0; i < lines; i++) {
            // Alternating between ERROR and WARNING keeps admitting the level-2 lines, so every
            // line should still be written while the setters race with logging.
            log_set_level(&lg, LOG_LEVEL_ERROR + i % 2);
            log_set_writer(&lg, capture_writer, &cap);
        }
    });
    for (auto &th : pool)
        th.join();

    // 6 threads times 300 lines gives 1800 writer calls, each of which must match the whole-line
    // pattern.
    ASSERT_EQ(cap.calls.size(), (size_t)threads * lines);
    std::regex line(R"(<[0-9a-f]+ (\d+):(\d+):([a-z]*)>\n)");
    // Next expected index per thread; threads interleave, but one thread's lines must arrive in
    // increasing order.
    std::vector<int> next(threads, 0);
    for (const auto &call : cap.calls) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(call, m, line)) << call;
        int t = std::stoi(m[1]), i = std::stoi(m[2]);
        ASSERT_LT(t, threads);
        EXPECT_EQ(i, next[t]++) << "each thread's lines arrive in order";
        EXPECT_EQ(m[3].str(), std::string(i % 97, 'a' + t));
    }
}

// ---- rate limit of repeated lines ----

std::atomic<uint64_t> fake_ms{1000000};
// The rate limit reads this clock in milliseconds; tests advance fake_ms by hand, so windows pass
// without waiting.
uint64_t fake_clock() { return fake_ms.load(); }

struct LogRateTest : LogTest {
    void SetUp() override
    {
        LogTest::SetUp();
        ASSERT_EQ(log_set_format(&lg, "%F:%l: %m"), 0);
        // The atomic is global and shared by all rate tests, so each one restarts it from the same
        // time.
        fake_ms = 1000000;
        log_set_rate_clock(&lg, fake_clock);
    }

    // n lines from the flood's own call site; returns the lines written meanwhile.
    std::vector<std::string> flood(int n, int level = LOG_LEVEL_ERROR)
    {
        size_t before = cap.calls.size();
        for (int i = 0; i < n; i++)
            __logx(&lg, level, "file", 7, "flood", "line %d", i);
        return {cap.calls.begin() + before, cap.calls.end()};
    }
};

// In its first second a flooding site gets its burst plus that second's allowance.
constexpr int kBurstAndSecond = LOG_RATE_BURST + LOG_RATE_PER_SECOND;

TEST_F(LogRateTest, FloodGetsItsBurstThenAFewASecondThenTheCount)
{
    std::vector<std::string> got = flood(1000);
    ASSERT_EQ(got.size(), (size_t)kBurstAndSecond);
    EXPECT_EQ(got.front(), "flood:7: line 0");
    EXPECT_EQ(got.back(), "flood:7: line " + std::to_string(kBurstAndSecond - 1));
    // Dropped before rendering: a message that cannot be rendered is not even looked at.
    EXPECT_EQ(__logx(&lg, LOG_LEVEL_ERROR, "file", 7, "flood", NULL), 0);

    // A second on, still flooding: the count, then the second's few.
    fake_ms += 1000;
    got = flood(100);
    ASSERT_EQ(got.size(), 1u + LOG_RATE_PER_SECOND);
    // The count covers the 1000 - kBurstAndSecond dropped flood lines plus the NULL-message call,
    // which was dropped too.
    EXPECT_EQ(got[0], "flood:7: " + std::to_string(1000 - kBurstAndSecond + 1) +
                          " similar lines suppressed");
    EXPECT_EQ(got[1], "flood:7: line 0");

    // The flood goes on for two more windows: no new burst, the same each second.
    for (int second = 2; second <= 2 * LOG_RATE_WINDOW_MS / 1000; second++) {
        fake_ms += 1000;
        got = flood(100);
        ASSERT_EQ(got.size(), 1u + LOG_RATE_PER_SECOND) << "second " << second;
        EXPECT_EQ(got[0], "flood:7: " + std::to_string(100 - LOG_RATE_PER_SECOND) +
                              " similar lines suppressed");
    }

    // A window after its last drop the site has its burst again, after its last count.
    fake_ms += LOG_RATE_WINDOW_MS;
    // After a quiet window the count of the last second's drops comes first, then a full burst
    // passes.
    got = flood(LOG_RATE_BURST);
    ASSERT_EQ(got.size(), 1u + LOG_RATE_BURST);
    EXPECT_EQ(got[0], "flood:7: " + std::to_string(100 - LOG_RATE_PER_SECOND) +
                          " similar lines suppressed");
}

TEST_F(LogRateTest, OtherSitesAndVerboseLevelsAreNotHeldBack)
{
    ASSERT_EQ(flood(1000).size(), (size_t)kBurstAndSecond);
    // Another line number, function or file is another site (keyed by the pointers).
    static const char other_file[] = "file";
    struct {
        const char *file;
        int line;
        const char *function;
    } sites[] = {{"file", 8, "flood"}, {"file", 7, "other"}, {other_file, 7, "flood"}};
    for (const auto &site : sites) {
        cap = Capture{};
        for (int i = 0; i < 10; i++)
            __logx(&lg, LOG_LEVEL_WARNING, site.file, site.line, site.function, "m");
        EXPECT_EQ(cap.calls.size(), 10u) << site.function << ":" << site.line;
    }
    // INFO and more verbose lines of the flooded site itself all go out; SERVICE does not.
    cap = Capture{};
    for (int level : {LOG_LEVEL_INFO, LOG_LEVEL_DEBUG, LOG_LEVEL_DUMP})
        EXPECT_EQ(flood(300, level).size(), 300u) << level;
    // SERVICE lines of the flooded site are still held back, and the site has used up its
    // allowance, so none pass.
    EXPECT_EQ(flood(300, LOG_LEVEL_SERVICE).size(), 0u);
    unsigned char bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(__logdump(&lg, LOG_LEVEL_DUMP, "file", 7, "flood", bytes, 4, "dump"), 0);
    // Three levels of 300 lines each plus one dump make 901.
    EXPECT_EQ(cap.calls.size(), 901u);
}

// A full table gives the place of the site seen longest ago, never a flooding one's.
TEST_F(LogRateTest, FullTableEvictsTheSiteSeenLongestAgo)
{
    // Fills the table with LOG_RATE_SITES distinct sites, each logged once.
    for (int line = 1; line <= LOG_RATE_SITES; line++)
        __logx(&lg, LOG_LEVEL_ERROR, "file", 1000 + line, "site", "once");
    ASSERT_EQ(flood(1000).size(), (size_t)kBurstAndSecond); // takes line 1001's place
    for (int round = 0; round < 3; round++)
        for (int line = 1; line <= LOG_RATE_SITES; line++) {
            __logx(&lg, LOG_LEVEL_ERROR, "file", 1000 + line, "site", "again");
            // If a one-shot site had taken the flooding site's place, the flood would start over
            // with a new burst and this single line would be written.
            EXPECT_EQ(flood(1).size(), 0u) << "round " << round << ", line " << line;
        }
}

TEST_F(LogRateTest, ThreadsFloodingOneSiteShareItsLimit)
{
    constexpr int threads = 6, lines = 500;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&] {
            for (int i = 0; i < lines; i++)
                __logx(&lg, LOG_LEVEL_ERROR, "file", 7, "flood", "line");
        });
    for (auto &th : pool)
        th.join();
    // Six threads make 3000 calls, but together they get only one burst and one second's
    // allowance.
    EXPECT_EQ(cap.calls.size(), (size_t)kBurstAndSecond);
    fake_ms += 1000;
    std::vector<std::string> got = flood(1);
    ASSERT_EQ(got.size(), 2u);
    // A second later, the count of lines every thread lost comes first, then the new line.
    EXPECT_EQ(got[0], "flood:7: " + std::to_string(threads * lines - kBurstAndSecond) +
                          " similar lines suppressed");
}

// ---- writers ----

struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/vqlogtest.XXXXXX";
        const char *p = mkdtemp(tmpl);
        // An empty path marks failure; every test asserts it is non-empty before use.
        path = p ? p : "";
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::string user_name()
{
    struct passwd *pw = getpwuid(geteuid());
    // The file writer puts the user name into its directory name, so the test rebuilds the path
    // with the effective user.
    return pw ? pw->pw_name : "";
}

std::string slurp(const std::string &path)
{
    std::string out;
    // "<missing>" lets an absent file be told apart from an empty one.
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return "<missing>";
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

mode_t current_umask()
{
    // The mask can only be read by setting it, so it is set to 0 and restored at once.
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

TEST(FileWriter, AppendsToAPerUserPerProcessFile)
{
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    file_writer_ctx ctx = {tmp.path.c_str(), "vqtest", "run"};
    // A direct call before any logger exists; the logger's line is then appended to the same file.
    file_writer(LOG_LEVEL_ERROR, "first line\n", &ctx);

    logger lg;
    ASSERT_EQ(log_init(&lg), 0);
    ASSERT_EQ(log_set_format(&lg, "%v %m%n"), 0);
    log_set_level(&lg, LOG_LEVEL_DEBUG);
    log_set_writer(&lg, file_writer, &ctx);
    ASSERT_EQ(__logx(&lg, LOG_LEVEL_INFO, "f", 1, "fn", "second"), 0);
    log_deinit(&lg);

    // The expected layout, from the fields of the context: directory, then name joined with the
    // user, then prefix joined with the pid and .log.
    std::string dir = tmp.path + "/vqtest-" + user_name();
    std::string file = dir + "/run-" + std::to_string(getpid()) + ".log";
    EXPECT_EQ(slurp(file), "first line\nI second\n");
    struct stat st;
    mode_t mask = current_umask();
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The directory is made 0700 and the file 0600, both reduced by the umask.
    EXPECT_EQ(st.st_mode & 07777, 0700 & ~mask);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600 & ~mask);
}

TEST(FileWriter, DropsSilentlyWhatItCannotWrite)
{
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    // A 4096-character directory name and a 4100-character prefix produce paths too long to open.
    std::string too_long = tmp.path + "/" + std::string(4096, 'd');
    std::string plain_file = tmp.path + "/plain";
    std::string long_prefix(4100, 'p');
    FILE *f = fopen(plain_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);

    file_writer_ctx cases[] = {
        {too_long.c_str(), "n", "p"},
        {plain_file.c_str(), "n", "p"}, // the directory cannot be made under a file
        {tmp.path.c_str(), "n", long_prefix.c_str()},
        {NULL, "n", "p"},
        {tmp.path.c_str(), NULL, "p"},
        {tmp.path.c_str(), "n", NULL},
    };
    for (auto &ctx : cases)
        file_writer(LOG_LEVEL_ERROR, "text\n", &ctx);
    file_writer(LOG_LEVEL_ERROR, "text\n", NULL);
    // The plain file stays empty, so nothing was written under it or in its place.
    EXPECT_EQ(slurp(plain_file), "");

    // Through a logger the call still succeeds and leaves errno alone.
    logger lg;
    ASSERT_EQ(log_init(&lg), 0);
    ASSERT_EQ(log_set_format(&lg, "%m%n"), 0);
    log_set_level(&lg, LOG_LEVEL_ERROR);
    log_set_writer(&lg, file_writer, &cases[1]);
    errno = EXDEV;
    EXPECT_EQ(__logx(&lg, LOG_LEVEL_ERROR, "f", 1, "fn", "lost"), 0);
    EXPECT_EQ(errno, EXDEV);
    log_deinit(&lg);
}

// What reached the system logger: the test binary is linked with syslog (and its fortified
// form) wrapped, so the writer's calls land here instead of in /dev/log.
struct SyslogCall {
    int priority;
    std::string text;
};
std::vector<SyslogCall> syslog_calls;

// Expands the format and arguments as syslog would, truncated to 511 characters, and records the
// priority.
void note_syslog(int priority, const char *format, va_list ap)
{
    char text[512];
    vsnprintf(text, sizeof text, format, ap);
    syslog_calls.push_back({priority, text});
}

TEST(SyslogWriter, SendsEachLineAsItStandsAtDebugPriorityExceptNoneAndDump)
{
    syslog_calls.clear();
    // NONE and DUMP are not forwarded, so only levels 1, 2 and 5 reach syslog.
    for (int level : {LOG_LEVEL_NONE, LOG_LEVEL_SERVICE, LOG_LEVEL_ERROR, LOG_LEVEL_DUMP,
                      LOG_LEVEL_DEBUG})
        syslog_writer(level, ("level " + std::to_string(level) + " 100% %s\n").c_str(), NULL);
    ASSERT_EQ(syslog_calls.size(), 3u);
    const char *expected[] = {"level 1 100% %s\n", "level 2 100% %s\n", "level 5 100% %s\n"};
    for (size_t k = 0; k < 3; k++) {
        EXPECT_EQ(syslog_calls[k].priority, LOG_DEBUG) << k;
        // note_syslog expands whatever format it receives, so the percent signs survive intact
        // only if the line arrived as an argument.
        EXPECT_EQ(syslog_calls[k].text, expected[k]); // never read as a format
    }
}

TEST(StderrWriter, WritesTheTextUnchanged)
{
    testing::internal::CaptureStderr();
    // The writer adds no newline, and unlike syslog it also writes DUMP lines.
    stderr_writer(LOG_LEVEL_ERROR, "no newline added", NULL);
    stderr_writer(LOG_LEVEL_DUMP, "|next\n", NULL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "no newline added|next\n");
}

TEST(LogDeathTest, NullLoggerIsAProgrammingError)
{
    EXPECT_DEATH(__logx(NULL, 1, "f", 1, "fn", "m"), "log:[0-9]+: __logx: Assertion");
}

} // namespace

// Takes the place of syslog in the linked binary and passes the argument list on to note_syslog.
extern "C" void __wrap_syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    note_syslog(priority, format, ap);
    va_end(ap);
}

// The fortified form carries an extra flag before the format; it is ignored so that both forms
// record alike.
extern "C" void __wrap___syslog_chk(int priority, int flag, const char *format, ...)
{
    (void)flag;
    va_list ap;
    va_start(ap, format);
    note_syslog(priority, format, ap);
    va_end(ap);
}
