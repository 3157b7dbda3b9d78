// The lingering close over real socket pairs and a real event loop: what is queued reaches
// the peer, within a limit, and every descriptor and record goes in every path.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "capture_logger.h"
#include "ending_app.h"
#include "evt_run.h"
#include "fd_fill.h"
#include "fdchan.h"
#include "line_filter.h"
#include "test_apps.h"

namespace {

using Clock = std::chrono::steady_clock;

bool fd_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Bytes that show their own position, so a loss or a reordering is seen.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 7 + i / 251) & 0xFF);
    return s;
}

bool logged_containing(const vqtest::CapturingLogger &log, const std::string &text)
{
    for (const std::string &line : log.lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// A WARNING or ERROR line (the test's format starts with the level's letter).
bool warned(const vqtest::CapturingLogger &log)
{
    for (const std::string &line : log.lines)
        if (line.rfind("W:", 0) == 0 || line.rfind("E:", 0) == 0)
            return true;
    return false;
}

// One channel over a socket pair, its peer end held by the test (non-blocking).
struct Pair {
    int peer = -1;
    fdchan *ch = nullptr;
    int fd = -1; // the channel's descriptor

    Pair(evt *ev, int sndbuf = 0)
    {
        int sp[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0)
            return;
        if (sndbuf != 0)
            setsockopt(sp[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        fcntl(sp[1], F_SETFL, fcntl(sp[1], F_GETFL) | O_NONBLOCK);
        peer = sp[1];
        fd = sp[0];
        ch = fdchan_create(sp[0], ev, nullptr);
        if (ch != nullptr)
            fdchan_set_io(ch, fdchan_io_socket, nullptr);
    }
    ~Pair()
    {
        if (peer != -1)
            close(peer);
    }

    // Reads what the peer has (at most max bytes); false once the stream has ended.
    bool read_some(std::string &into, size_t max = SIZE_MAX)
    {
        char buf[65536];
        while (max > 0) {
            ssize_t n = recv(peer, buf, std::min(sizeof buf, max), 0);
            if (n > 0) {
                into.append(buf, (size_t)n);
                max -= (size_t)n;
                continue;
            }
            if (n < 0 && errno == EAGAIN)
                return true;
            ended = n == 0 ? "eof" : "error " + std::to_string(errno);
            return false;
        }
        return true;
    }
    std::string ended;
};

struct FdchanLingerTest : ::testing::Test {
    vqtest::CapturingLogger log{"%v: %F: %m", LOG_LEVEL_DEBUG};
    evt *ev = evt_create();
    fdchan_linger_set set = FDCHAN_LINGER_SET_INIT;
    std::set<int> fds_before = vqtest::open_fds();

    void SetUp() override
    {
        ASSERT_NE(ev, nullptr);
        evt_set_logger(ev, &log.lg);
    }
    void TearDown() override
    {
        fdchan_linger_test_limit(0);
        fdchan_linger_drop(&set);
        vqtest::run_passes(ev, 2);
        EXPECT_TRUE(TAILQ_EMPTY(&ev->handlers));
        EXPECT_TRUE(TAILQ_EMPTY(&ev->deferred));
        evt_destroy(ev);
    }
    // Queues n bytes of the pattern on the pair's channel and lingers it; the bytes sent.
    std::string linger(Pair &p, size_t n, unsigned limit_ms = FDCHAN_LINGER_LIMIT_MS)
    {
        std::string sent = pattern(n);
        fdchan_write(p.ch, sent.data(), sent.size(), nullptr);
        fdchan_linger(p.ch, &set, limit_ms);
        return sent;
    }
    // The peer reads (read_more decides when, and how much) until the stream ends: all of
    // sent, then a clean end. The channel waits for the peer's close, then nothing of it is
    // left open.
    void expect_everything(Pair &p, const std::string &sent,
                           const std::function<bool(std::string &)> &read_more)
    {
        std::string got;
        EXPECT_TRUE(vqtest::run_until(ev, [&] { return !read_more(got); }));
        EXPECT_EQ(p.ended, "eof");
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent);
        expect_closed_after_peer(p);
    }
    // The peer closes, as an application does at its end of stream: the channel goes at
    // once, quietly.
    void expect_closed_after_peer(Pair &p)
    {
        vqtest::run_passes(ev, 2);
        EXPECT_TRUE(fd_open(p.fd)) << "closed before its peer: the peer's last words would reset";
        close(p.peer);
        p.peer = -1;
        auto start = Clock::now();
        EXPECT_TRUE(vqtest::run_until(ev, [&] { return !fd_open(p.fd); }));
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(FDCHAN_LINGER_LIMIT_MS / 2));
        EXPECT_EQ(set.first, nullptr);
        EXPECT_FALSE(warned(log)) << ::testing::PrintToString(log.lines);
        expect_only_peers_open({});
    }
    void expect_everything(Pair &p, const std::string &sent)
    {
        expect_everything(p, sent, [&](std::string &got) { return p.read_some(got); });
    }
    // Every descriptor of the test's channels and timers is closed (the peers aside).
    void expect_only_peers_open(std::initializer_list<const Pair *> pairs)
    {
        std::set<int> expected = fds_before;
        for (const Pair *p : pairs)
            expected.insert(p->peer);
        EXPECT_EQ(vqtest::open_fds(), expected);
    }
};

// A backlog of 1 MiB to a peer that starts reading late: all of it, in order, then the end
// of the stream; the descriptor closes once everything is out.
TEST_F(FdchanLingerTest, BacklogReachesALateReaderWholeThenEndOfStream)
{
    Pair p(ev);
    ASSERT_NE(p.ch, nullptr);
    const std::string sent = linger(p, 1 << 20);
    EXPECT_EQ(set.first, p.ch);

    vqtest::run_passes(ev, 5, 20); // the peer does not read yet
    EXPECT_TRUE(fd_open(p.fd));
    expect_everything(p, sent);
}

// A peer that never reads: closed once the limit has passed without a byte going out, the
// loss logged; the peer then finds part of the bytes and a clean end.
TEST_F(FdchanLingerTest, PeerThatNeverReadsIsClosedAfterTheLimit)
{
    Pair p(ev);
    ASSERT_NE(p.ch, nullptr);
    fdchan_linger_test_limit(300); // in place of the 10 s given
    auto start = Clock::now();
    const std::string sent = linger(p, 1 << 20);

    EXPECT_TRUE(vqtest::run_until(ev, [&] { return !fd_open(p.fd); }));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_TRUE(logged_containing(log, "nothing written for 300 ms,"))
        << ::testing::PrintToString(log.lines);
    EXPECT_EQ(set.first, nullptr);
    expect_only_peers_open({&p});

    std::string got;
    while (p.read_some(got)) {
    }
    EXPECT_EQ(p.ended, "eof");
    EXPECT_LT(got.size(), sent.size());
    EXPECT_TRUE(got == sent.substr(0, got.size()));
}

// The limit counts from the last byte that went out: a slow reader that takes longer than
// the limit in all, but never pauses that long, gets everything.
TEST_F(FdchanLingerTest, SlowButSteadyReaderGetsEverything)
{
    Pair p(ev, 4096);
    ASSERT_NE(p.ch, nullptr);
    const unsigned limit_ms = 600;
    auto start = Clock::now();
    const std::string sent = linger(p, 64 * 1024, limit_ms);

    auto next_read = Clock::now();
    expect_everything(p, sent, [&](std::string &got) {
        if (Clock::now() < next_read)
            return true;
        next_read = Clock::now() + std::chrono::milliseconds(150);
        return p.read_some(got, 8192);
    });
    EXPECT_GT(Clock::now() - start, std::chrono::milliseconds(limit_ms));
}

// Nothing left to write: the peer reads its end of stream at once, and what it wrote and
// still writes is read and discarded, so its read ends cleanly (not in ECONNRESET) and its
// writes are not refused; the channel closes when the peer does.
TEST_F(FdchanLingerTest, NothingQueuedEndsTheStreamAtOnceAndWaitsForThePeer)
{
    Pair p(ev);
    ASSERT_NE(p.ch, nullptr);
    ASSERT_EQ(send(p.peer, "last words", 10, 0), 10); // the channel's user never read them
    fdchan_linger(p.ch, &set, FDCHAN_LINGER_LIMIT_MS);
    std::string got;
    EXPECT_TRUE(vqtest::run_until(ev, [&] { return !p.read_some(got); }));
    EXPECT_EQ(p.ended, "eof");
    EXPECT_EQ(got, "");
    EXPECT_EQ(send(p.peer, "more", 4, MSG_NOSIGNAL), 4);
    expect_closed_after_peer(p);
}

// A peer that keeps its socket open after its end of stream, sending all the while, is
// closed once the limit has passed from our shutdown: what it sends does not extend the
// wait, and the line tells that nothing of ours was lost.
TEST_F(FdchanLingerTest, PeerStillOpenAfterItsEndOfStreamIsClosedAfterTheLimit)
{
    Pair p(ev);
    ASSERT_NE(p.ch, nullptr);
    fdchan_linger_test_limit(300);
    auto start = Clock::now();
    const std::string sent = linger(p, 64 * 1024);
    std::string got;
    EXPECT_TRUE(vqtest::run_until(ev, [&] { return !p.read_some(got); }));
    EXPECT_EQ(p.ended, "eof");
    EXPECT_TRUE(got == sent);

    EXPECT_TRUE(vqtest::run_until(ev, [&] {
        (void)send(p.peer, "chatter", 7, MSG_NOSIGNAL);
        return !fd_open(p.fd);
    }));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_TRUE(logged_containing(log, "still open 300 ms after its end of stream, closed"))
        << ::testing::PrintToString(log.lines);
    EXPECT_FALSE(logged_containing(log, "dropped")) << ::testing::PrintToString(log.lines);
    EXPECT_EQ(set.first, nullptr);
    expect_only_peers_open({&p});
}

// Applications as they behave at their channel's end, 20 of each at once, each sent 250,000
// bytes before the linger: every byte in order, then a clean end of stream; only one that
// never reads loses bytes, and the loss is logged; every descriptor goes.
TEST_F(FdchanLingerTest, EveryApplicationEndingEndsCleanly)
{
    const size_t bytes = 250000;
    const int repeats = 20;
    for (const vqtest::EndingCase &row : vqtest::ending_cases()) {
        SCOPED_TRACE(row.name);
        log.lines.clear();
        // Short where the bound ends the linger; the late reader must not meet it.
        bool bounded = row.ending == vqtest::Ending::NeverReads ||
                       row.ending == vqtest::Ending::NeverCloses;
        fdchan_linger_test_limit(bounded ? 300 : 0);
        std::vector<std::unique_ptr<vqtest::EndingApp>> apps;
        std::vector<std::string> sent;
        for (int i = 0; i < repeats; i++) {
            int sp[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
            fdchan *ch = fdchan_create(sp[0], ev, nullptr);
            ASSERT_NE(ch, nullptr);
            fdchan_set_io(ch, fdchan_io_socket, nullptr);
            apps.push_back(std::make_unique<vqtest::EndingApp>(sp[1], row.ending));
            sent.push_back(vqtest::pattern((uint64_t)i * 7, bytes));
            fdchan_write(ch, sent.back().data(), bytes, nullptr);
            fdchan_linger(ch, &set, FDCHAN_LINGER_LIMIT_MS);
        }
        EXPECT_TRUE(vqtest::run_until(ev, [&] {
            if (set.first != nullptr)
                return false;
            for (auto &app : apps)
                if (!app->wait(0))
                    return false;
            return true;
        }, 1000000, 20000));
        for (int i = 0; i < repeats; i++)
            if (apps[i]->wait(0))
                vqtest::check_clean_end(apps[i]->result(), sent[i], row);
        apps.clear();
        EXPECT_EQ(logged_containing(log, "dropped"), row.loses_bytes)
            << ::testing::PrintToString(log.lines);
        EXPECT_EQ(vqtest::open_fds(), fds_before);
    }
}

// A peer that ended only its own writing reads on and gets everything; what it sent before
// is read and discarded by the channel, which closes as soon as the last byte is out: its
// end of stream was read, so nothing can be left unread.
TEST_F(FdchanLingerTest, PeerThatEndedItsWritingStillGetsEverything)
{
    Pair p(ev);
    ASSERT_NE(p.ch, nullptr);
    ASSERT_EQ(send(p.peer, "late words", 10, 0), 10);
    ASSERT_EQ(shutdown(p.peer, SHUT_WR), 0);
    const std::string sent = linger(p, 512 * 1024);
    vqtest::run_passes(ev, 5, 20);
    std::string got;
    EXPECT_TRUE(vqtest::run_until(ev, [&] { return !p.read_some(got); }));
    EXPECT_EQ(p.ended, "eof");
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE(vqtest::run_until(ev, [&] { return !fd_open(p.fd); }, 100000, 1000));
    EXPECT_EQ(set.first, nullptr);
    EXPECT_FALSE(warned(log)) << ::testing::PrintToString(log.lines);
    expect_only_peers_open({&p});
}

// A peer that closes its socket ends the linger at once, long before the limit: also one
// that ended its writing first (the channel then watches writability alone).
TEST_F(FdchanLingerTest, PeerClosingEndsTheLingerAtOnce)
{
    for (bool shut_first : {false, true}) {
        SCOPED_TRACE(shut_first ? "writing ended first" : "closed");
        log.lines.clear();
        Pair p(ev);
        ASSERT_NE(p.ch, nullptr);
        if (shut_first) {
            ASSERT_EQ(shutdown(p.peer, SHUT_WR), 0);
        }
        linger(p, 1 << 20);
        vqtest::run_passes(ev, 3, 10);
        close(p.peer);
        p.peer = -1;

        auto start = Clock::now();
        EXPECT_TRUE(vqtest::run_until(ev, [&] { return !fd_open(p.fd); }));
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(FDCHAN_LINGER_LIMIT_MS / 2));
        EXPECT_TRUE(logged_containing(log, "peer gone")) << ::testing::PrintToString(log.lines);
        EXPECT_EQ(set.first, nullptr);
    }
    expect_only_peers_open({});
}

// The owner's reset: every channel of the set is closed before the call returns, what they
// held dropped; another set is left alone.
TEST_F(FdchanLingerTest, DropClosesEveryChannelOfTheSetAtOnce)
{
    Pair a(ev), b(ev), c(ev);
    ASSERT_TRUE(a.ch && b.ch && c.ch);
    fdchan_linger_set other = FDCHAN_LINGER_SET_INIT;
    const std::string sent = pattern(1 << 20);
    for (Pair *p : {&a, &b, &c})
        fdchan_write(p->ch, sent.data(), sent.size(), nullptr);
    fdchan_linger(a.ch, &set, FDCHAN_LINGER_LIMIT_MS);
    fdchan_linger(b.ch, &set, FDCHAN_LINGER_LIMIT_MS);
    fdchan_linger(c.ch, &other, FDCHAN_LINGER_LIMIT_MS);
    vqtest::run_passes(ev, 2, 10);

    fdchan_linger_drop(&set);
    EXPECT_EQ(set.first, nullptr);
    EXPECT_FALSE(fd_open(a.fd));
    EXPECT_FALSE(fd_open(b.fd));
    EXPECT_TRUE(fd_open(c.fd));
    EXPECT_EQ(other.first, c.ch);
    std::string got;
    while (a.read_some(got)) {
    }
    EXPECT_EQ(a.ended, "eof");
    EXPECT_LT(got.size(), sent.size());

    fdchan_linger_drop(&other);
    expect_only_peers_open({&a, &b, &c});
}

// Called from inside the channel's own read callback, with a second unit waiting for a
// deferred read: the deferred call does not end the linger, the reply goes out, and a drop
// in that same callback waits for the next pass (the read loop still holds the record).
struct InCallback {
    fdchan_linger_set *set;
    bool drop;
    int units = 0;
};

void linger_in_callback(fdchan *ch, const uint8_t *, size_t, void *context)
{
    auto *c = static_cast<InCallback *>(context);
    c->units++;
    fdchan_read(ch, linger_in_callback); // leaves a deferred read for the second unit
    fdchan_write(ch, "bye\n", 4, nullptr);
    fdchan_linger(ch, c->set, FDCHAN_LINGER_LIMIT_MS);
    if (c->drop)
        fdchan_linger_drop(c->set);
}

class FdchanLingerInCallbackTest : public FdchanLingerTest,
                                   public ::testing::WithParamInterface<bool> {};

TEST_P(FdchanLingerInCallbackTest, FromTheReadCallback)
{
    const bool drop = GetParam();
    Pair p(ev);
    ASSERT_NE(p.ch, nullptr);
    InCallback c{&set, drop};
    fdchan_set_context(p.ch, &c);
    fdchan_set_filter(p.ch, FDCHAN_DIRECTION_READ, line_filter, nullptr);
    fdchan_read(p.ch, linger_in_callback);
    ASSERT_EQ(send(p.peer, "one\ntwo\n", 8, 0), 8);

    std::string got;
    EXPECT_TRUE(vqtest::run_until(ev, [&] { return !p.read_some(got); }));
    EXPECT_EQ(c.units, 1);
    EXPECT_EQ(got, drop ? "" : "bye\n");
    EXPECT_EQ(p.ended, "eof");
    if (drop)
        expect_only_peers_open({&p});
    else
        expect_closed_after_peer(p);
}

INSTANTIATE_TEST_SUITE_P(Linger, FdchanLingerInCallbackTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? std::string("ThenDropped") : std::string("WritesOut");
                         });

// Where no bound can be kept (limit 0, no memory for the timer's handler record, a timer
// beyond what the loop can watch), the channel goes as fdchan_destroy would take it: at the
// start of the next pass, nothing left behind.
TEST_F(FdchanLingerTest, WithoutATimerItClosesLikeDestroy)
{
    enum class Hindrance { None, NoMemory, HighDescriptors };
    struct Case {
        const char *name;
        size_t queued;
        unsigned limit_ms;
        Hindrance hindrance;
        std::string log; // a line containing this, when not empty
    };
    const Case cases[] = {
        {"nothing queued, limit 0", 0, 0, Hindrance::None, ""},
        {"limit 0", 1, 0, Hindrance::None, ""},
        {"no memory", 1, FDCHAN_LINGER_LIMIT_MS, Hindrance::NoMemory,
         "cannot linger (" + std::to_string(ENOMEM) + "), 1 bytes dropped"},
        // Last: it may have to skip.
        {"timer too high", 1, FDCHAN_LINGER_LIMIT_MS, Hindrance::HighDescriptors,
         "cannot linger (" + std::to_string(EMFILE) + "), 1 bytes dropped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(ev);
        ASSERT_NE(p.ch, nullptr);
        fdchan_write(p.ch, "x", c.queued, nullptr);
        std::unique_ptr<vqtest::DescriptorFill> fill;
        if (c.hindrance == Hindrance::HighDescriptors) {
            fill = std::make_unique<vqtest::DescriptorFill>(EVT_FD_LIMIT, 2 * EVT_FD_LIMIT);
            if (!fill->skip_reason().empty())
                GTEST_SKIP() << fill->skip_reason();
        }
        {
            vqtest::AllocFailure fail(c.hindrance == Hindrance::NoMemory ? 1 : 0);
            fdchan_linger(p.ch, &set, c.limit_ms);
        }
        fill.reset();
        EXPECT_EQ(set.first, nullptr);
        if (!c.log.empty()) {
            EXPECT_TRUE(logged_containing(log, c.log)) << ::testing::PrintToString(log.lines);
        }
        EXPECT_TRUE(fd_open(p.fd));
        vqtest::run_passes(ev, 1);
        EXPECT_FALSE(fd_open(p.fd));
    }
    expect_only_peers_open({});
}

} // namespace
