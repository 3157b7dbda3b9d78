// The lingering close over real socket pairs and a real event loop: what is queued reaches
// the peer, within a limit, and every descriptor and record goes in every path.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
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

size_t count_containing(const vqtest::CapturingLogger &log, const std::string &text)
{
    size_t n = 0;
    for (const std::string &line : log.lines)
        if (line.find(text) != std::string::npos)
            n++;
    return n;
}

bool logged_containing(const vqtest::CapturingLogger &log, const std::string &text)
{
    return count_containing(log, text) != 0;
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
// never reads loses bytes, and the loss is logged; one that keeps its socket open after its
// end of stream is closed after the short wait, long before the write limit; every
// descriptor goes.
TEST_F(FdchanLingerTest, EveryApplicationEndingEndsCleanly)
{
    const size_t bytes = 250000;
    const int repeats = 20;
    for (const vqtest::EndingCase &row : vqtest::ending_cases()) {
        SCOPED_TRACE(row.name);
        log.lines.clear();
        // Short where the write limit ends the linger; the late reader must not meet it.
        fdchan_linger_test_limit(row.ending == vqtest::Ending::NeverReads ? 300 : 0);
        std::vector<std::unique_ptr<vqtest::EndingApp>> apps;
        std::vector<std::string> sent;
        auto start = Clock::now();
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
        auto took = Clock::now() - start;
        for (int i = 0; i < repeats; i++)
            if (apps[i]->wait(0))
                vqtest::check_clean_end(apps[i]->result(), sent[i], row);
        apps.clear();
        EXPECT_EQ(logged_containing(log, "dropped"), row.loses_bytes)
            << ::testing::PrintToString(log.lines);
        if (row.ending == vqtest::Ending::NeverCloses) {
            EXPECT_EQ(count_containing(log, "still open 2000 ms after its end of stream, closed"),
                      (size_t)repeats)
                << ::testing::PrintToString(log.lines);
            EXPECT_GE(took, std::chrono::milliseconds(FDCHAN_LINGER_WAIT_MS));
            EXPECT_LT(took, std::chrono::milliseconds(FDCHAN_LINGER_LIMIT_MS));
        }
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

// Where no bound can be kept (limit 0, no memory to watch the descriptor), the channel goes
// as fdchan_destroy would take it: at the start of the next pass, nothing left behind.
TEST_F(FdchanLingerTest, WithoutALimitOrMemoryItClosesLikeDestroy)
{
    struct Case {
        const char *name;
        size_t queued;
        unsigned limit_ms;
        bool no_memory;
        std::string log; // a line containing this, when not empty
    };
    const Case cases[] = {
        {"nothing queued, limit 0", 0, 0, false, ""},
        {"limit 0", 1, 0, false, ""},
        // Never read nor written: the linger's registration is its first.
        {"no memory", 0, FDCHAN_LINGER_LIMIT_MS, true,
         "cannot linger (" + std::to_string(ENOMEM) + "), 0 bytes dropped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(ev);
        ASSERT_NE(p.ch, nullptr);
        fdchan_write(p.ch, "x", c.queued, nullptr);
        {
            vqtest::AllocFailure fail(c.no_memory ? 1 : 0);
            fdchan_linger(p.ch, &set, c.limit_ms);
        }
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

// Lingering channels hold their own sockets and, all together, the set's one timer: no
// descriptor each beyond the socket, and none at all once the set is empty.
TEST_F(FdchanLingerTest, LingeringChannelsHoldTheirSocketsAndOneTimer)
{
    const int n = 40;
    std::vector<std::unique_ptr<Pair>> pairs;
    const std::string sent = pattern(256 * 1024);
    std::set<int> expected = fds_before;
    for (int i = 0; i < n; i++) {
        pairs.push_back(std::make_unique<Pair>(ev));
        Pair &p = *pairs.back();
        ASSERT_NE(p.ch, nullptr);
        // Half still write to a peer that does not read, half only wait for its close.
        if (i % 2 == 0)
            fdchan_write(p.ch, sent.data(), sent.size(), nullptr);
        fdchan_linger(p.ch, &set, FDCHAN_LINGER_LIMIT_MS);
        expected.insert(p.fd);
        expected.insert(p.peer);
    }
    vqtest::run_passes(ev, 3, 10);
    std::set<int> open = vqtest::open_fds();
    std::vector<int> extra;
    std::set_difference(open.begin(), open.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    EXPECT_EQ(extra.size(), 1u) << "beyond the sockets: " << ::testing::PrintToString(extra);
    EXPECT_TRUE(std::includes(open.begin(), open.end(), expected.begin(), expected.end()));

    fdchan_linger_drop(&set);
    std::vector<const Pair *> peers;
    for (auto &p : pairs)
        peers.push_back(p.get());
    std::set<int> only_peers = fds_before;
    for (const Pair *p : peers)
        only_peers.insert(p->peer);
    EXPECT_EQ(vqtest::open_fds(), only_peers);
}

// Without a descriptor for the set's timer (every number the loop can watch taken), nothing
// of ours is lost: a channel that waits only for its peer is closed at once (the peer has
// its end of stream), one that still writes writes everything out and ends at its peer's
// close, as any other.
TEST_F(FdchanLingerTest, WithoutADescriptorForTheTimerNothingOfOursIsLost)
{
    Pair writing(ev), waiting(ev);
    ASSERT_TRUE(writing.ch && waiting.ch);
    const std::string sent = pattern(1 << 20);
    fdchan_write(writing.ch, sent.data(), sent.size(), nullptr);
    auto fill = std::make_unique<vqtest::DescriptorFill>(EVT_FD_LIMIT, 2 * EVT_FD_LIMIT);
    if (!fill->skip_reason().empty())
        GTEST_SKIP() << fill->skip_reason();
    fdchan_linger(writing.ch, &set, FDCHAN_LINGER_LIMIT_MS);
    fdchan_linger(waiting.ch, &set, FDCHAN_LINGER_LIMIT_MS);

    EXPECT_FALSE(fd_open(waiting.fd));
    std::string got;
    EXPECT_FALSE(waiting.read_some(got));
    EXPECT_EQ(waiting.ended, "eof");
    EXPECT_EQ(got, "");
    EXPECT_EQ(set.first, writing.ch);
    vqtest::run_passes(ev, 5, 20); // a late reader
    EXPECT_TRUE(vqtest::run_until(ev, [&] { return !writing.read_some(got); }));
    EXPECT_EQ(writing.ended, "eof");
    EXPECT_TRUE(got == sent);
    fill.reset();
    close(waiting.peer);
    waiting.peer = -1;
    expect_closed_after_peer(writing);
}

// The lines of the lingering close name the channel (at most 31 characters of its name),
// or its descriptor when it has no name, and come at the set's level; every byte still
// queued when the application is found gone is counted, whichever end shows it first.
TEST_F(FdchanLingerTest, LinesNameTheChannelAtTheSetsLevel)
{
    enum class Peer { NeverReads, NeverCloses, StopsReading, ClosesUnread };
    struct Case {
        const char *name; // nullptr: unnamed
        Peer peer;
        int level;
        char letter;      // the level letter its line starts with
        std::string text; // what the line says, up to the count
    };
    const std::string long_name = "channel 4294967295:4294967295 and more";
    const Case cases[] = {
        {"channel 4:1", Peer::NeverReads, LOG_LEVEL_ERROR, 'E',
         "channel 4:1: nothing written for 300 ms, "},
        {"channel 4:2", Peer::NeverCloses, LOG_LEVEL_ERROR, 'E',
         "channel 4:2: still open 300 ms after its end of stream, closed"},
        // A write fails first (EPIPE), then a read first (ECONNRESET).
        {"channel 4:3", Peer::StopsReading, 0, 'W', "channel 4:3: application gone, "},
        {long_name.c_str(), Peer::ClosesUnread, LOG_LEVEL_ERROR, 'E',
         long_name.substr(0, 31) + ": application gone, "},
        {nullptr, Peer::ClosesUnread, 0, 'W', ": peer gone (" + std::to_string(ECONNRESET) + "), "},
    };
    fdchan_linger_test_limit(300);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        log.lines.clear();
        set.level = c.level;
        Pair p(ev, 4096);
        ASSERT_NE(p.ch, nullptr);
        if (c.name != nullptr)
            fdchan_set_name(p.ch, c.name);
        const size_t queued = c.peer == Peer::NeverCloses ? 1000 : 1 << 20;
        linger(p, queued);
        vqtest::run_passes(ev, 3, 10);
        std::string got;
        if (c.peer == Peer::NeverCloses) {
            EXPECT_TRUE(vqtest::run_until(ev, [&] { return !p.read_some(got); }));
        } else if (c.peer == Peer::StopsReading) {
            // Room for more of ours, then no reader for it: the next send fails.
            p.read_some(got);
            ASSERT_EQ(shutdown(p.peer, SHUT_RD), 0);
        } else if (c.peer == Peer::ClosesUnread) {
            close(p.peer);
            p.peer = -1;
        }
        EXPECT_TRUE(vqtest::run_until(ev, [&] { return !fd_open(p.fd); }));
        std::vector<std::string> shown;
        for (const std::string &line : log.lines)
            // The I/O function tells its own failure ("recv: 104").
            if (line.rfind("D:", 0) != 0 && line.find("fdchan_io_socket") == std::string::npos)
                shown.push_back(line);
        ASSERT_EQ(shown.size(), 1u) << ::testing::PrintToString(log.lines);
        const std::string &line = shown[0];
        EXPECT_EQ(line[0], c.letter) << line;
        size_t at = line.find(c.text);
        ASSERT_NE(at, std::string::npos) << line;
        if (c.name == nullptr) {
            EXPECT_NE(line.find("fd " + std::to_string(p.fd) + c.text), std::string::npos) << line;
        }
        if (c.peer == Peer::NeverCloses)
            continue;
        unsigned long n = 0;
        const char *rest = line.c_str() + at + c.text.size();
        EXPECT_EQ(sscanf(rest, "%lu bytes", &n), 1) << line;
        EXPECT_GT(n, 0u) << line;
        EXPECT_LE(n, queued - got.size()) << line;
        if (c.name != nullptr && c.peer != Peer::NeverReads) {
            EXPECT_NE(line.find(" bytes of DATA dropped"), std::string::npos) << line;
        }
    }
    expect_only_peers_open({});
}

// More than FDCHAN_LINGER_SET_WAITING_MAX channels of one set waiting for their peers'
// close: the oldest go first, and their peers still end cleanly, though they had written
// to us what nobody read yet (read and discarded before the close).
TEST_F(FdchanLingerTest, ASetKeepsItsNewestWaitingChannels)
{
    const unsigned extra = 20;
    const unsigned n = FDCHAN_LINGER_SET_WAITING_MAX + extra;
    vqtest::DescriptorFill room(0, 2 * n + 64); // raises the limit, holds nothing
    if (!room.skip_reason().empty())
        GTEST_SKIP() << room.skip_reason();
    std::vector<std::unique_ptr<Pair>> pairs;
    for (unsigned i = 0; i < n; i++) {
        pairs.push_back(std::make_unique<Pair>(ev));
        ASSERT_NE(pairs.back()->ch, nullptr);
        ASSERT_EQ(send(pairs.back()->peer, "words", 5, 0), 5);
        fdchan_linger(pairs.back()->ch, &set, FDCHAN_LINGER_LIMIT_MS);
    }
    EXPECT_EQ(set.waiting, FDCHAN_LINGER_SET_WAITING_MAX);
    for (unsigned i = 0; i < n; i++) {
        Pair &p = *pairs[i];
        SCOPED_TRACE(i);
        std::string got;
        EXPECT_FALSE(p.read_some(got));
        EXPECT_EQ(p.ended, "eof");
        EXPECT_EQ(got, "");
        // Our end of a closed channel refuses what its peer writes.
        bool closed = send(p.peer, "x", 1, MSG_NOSIGNAL) == -1 && errno == EPIPE;
        EXPECT_EQ(closed, i < extra);
    }
    EXPECT_FALSE(warned(log)) << ::testing::PrintToString(log.lines);
}

// ---- at a low descriptor limit, with applications in another process ----

// Applications in a child process that accept connections on an abstract name, read every
// byte until their end of stream and never close. Told how many connections to expect, the
// child reports per connection what arrived.
class NeverClosingApps {
  public:
    struct Conn {
        uint64_t bytes;
        int32_t eof;   // 1: the end of stream was read
        int32_t error; // errno of a failed read
        int32_t bad;   // a byte that was not the pattern's
    };
    static constexpr int kMax = 1000;

    NeverClosingApps()
    {
        snprintf(name_, sizeof name_, "vqtest-linger-%d", (int)getpid());
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int ctl[2];
        if (listener < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl) != 0)
            return;
        struct sockaddr_un addr = address();
        if (bind(listener, (struct sockaddr *)&addr, length()) != 0 || listen(listener, 512) != 0) {
            close(listener);
            return;
        }
        child_ = fork();
        if (child_ == 0) {
            close(ctl[0]);
            serve(listener, ctl[1]);
        }
        close(listener);
        close(ctl[1]);
        ctl_ = ctl[0];
    }
    ~NeverClosingApps()
    {
        if (ctl_ != -1)
            close(ctl_);
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
    }
    bool ok() const { return child_ > 0 && ctl_ != -1; }

    // A socket connected to the applications; -1 with errno set when socket() fails.
    int connect_one()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        struct sockaddr_un addr = address();
        if (connect(fd, (struct sockaddr *)&addr, length()) != 0) {
            int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }

    // What the first n connections received, once each has ended (at most 10 s).
    std::vector<Conn> report(uint32_t n)
    {
        std::vector<Conn> conns(n);
        if (write(ctl_, &n, sizeof n) != (ssize_t)sizeof n)
            return {};
        size_t want = n * sizeof(Conn), got = 0;
        while (got < want) {
            ssize_t r = read(ctl_, (char *)conns.data() + got, want - got);
            if (r <= 0)
                return {};
            got += (size_t)r;
        }
        return conns;
    }

  private:
    struct sockaddr_un address() const
    {
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path + 1, name_, strlen(name_));
        return addr;
    }
    socklen_t length() const { return (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + strlen(name_)); }

    // The child: system calls and its own stack only.
    [[noreturn]] static void serve(int listener, int ctl)
    {
        static struct pollfd fds[kMax + 2];
        static Conn conns[kMax];
        int count = 0;
        uint32_t wanted = 0;
        struct timespec asked = {};
        for (;;) {
            fds[0] = {listener, POLLIN, 0};
            fds[1] = {ctl, wanted == 0 ? (short)POLLIN : (short)0, 0};
            for (int i = 0; i < count; i++)
                fds[2 + i].events = conns[i].eof || conns[i].error ? 0 : POLLIN;
            if (poll(fds, (nfds_t)(2 + count), 100) < 0 && errno != EINTR)
                _exit(1);
            if ((fds[0].revents & POLLIN) && count < kMax) {
                int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    fds[2 + count] = {fd, POLLIN, 0};
                    conns[count] = {};
                    count++;
                }
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                if (read(ctl, &wanted, sizeof wanted) != (ssize_t)sizeof wanted)
                    _exit(0);
                clock_gettime(CLOCK_MONOTONIC, &asked);
            }
            for (int i = 0; i < count; i++) {
                if (!(fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[65536];
                ssize_t r = read(fds[2 + i].fd, buf, sizeof buf);
                if (r > 0) {
                    for (ssize_t k = 0; k < r; k++)
                        if (buf[k] != vqtest::pattern_byte(conns[i].bytes + (uint64_t)k))
                            conns[i].bad = 1;
                    conns[i].bytes += (uint64_t)r;
                } else if (r == 0) {
                    conns[i].eof = 1;
                } else if (errno != EAGAIN && errno != EINTR) {
                    conns[i].error = errno;
                }
            }
            if (wanted == 0)
                continue;
            bool ended = count >= (int)wanted;
            for (uint32_t i = 0; ended && i < wanted; i++)
                ended = conns[i].eof || conns[i].error;
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (ended || now.tv_sec - asked.tv_sec > 10) {
                size_t n = (wanted < (uint32_t)count ? wanted : (uint32_t)count) * sizeof(Conn);
                if (write(ctl, conns, n) != (ssize_t)n)
                    _exit(1);
                wanted = 0;
            }
        }
    }

    char name_[64];
    pid_t child_ = -1;
    int ctl_ = -1;
};

// The process's soft descriptor limit, lowered for the scope.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t soft)
    {
        ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        struct rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = ok_ && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit()
    {
        if (ok_)
            setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool ok() const { return ok_; }

  private:
    struct rlimit saved_;
    bool ok_;
};

struct FdchanLingerBudgetTest : FdchanLingerTest {
    static constexpr rlim_t kLimit = 64;
    static constexpr size_t kBytes = 4000;
    NeverClosingApps apps; // forked before the test opens anything of its own
    std::vector<int> fds;  // the channels' descriptors, in order

    FdchanLingerBudgetTest() { fds_before = vqtest::open_fds(); }
    unsigned set_size() const
    {
        unsigned n = 0;
        for (fdchan *ch = set.first; ch != nullptr; ch = ch->linger_next)
            n++;
        return n;
    }

    // A channel to the applications sent kBytes then lingered; false when no socket came.
    bool open_and_linger(int fd)
    {
        fdchan *ch = fdchan_create(fd, ev, nullptr);
        if (ch == nullptr)
            return false;
        fdchan_set_io(ch, fdchan_io_socket, nullptr);
        const std::string sent = vqtest::pattern(0, kBytes);
        fdchan_write(ch, sent.data(), sent.size(), nullptr);
        fdchan_linger(ch, &set, FDCHAN_LINGER_LIMIT_MS);
        fds.push_back(fd);
        return true;
    }
    // Every application received every byte, then its end of stream.
    void expect_every_application_served()
    {
        std::vector<NeverClosingApps::Conn> conns = apps.report((uint32_t)fds.size());
        ASSERT_EQ(conns.size(), fds.size());
        for (size_t i = 0; i < conns.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(conns[i].bytes, kBytes);
            EXPECT_EQ(conns[i].eof, 1);
            EXPECT_EQ(conns[i].error, 0);
            EXPECT_EQ(conns[i].bad, 0);
        }
    }
};

// Channel after channel lingers on an application that never closes, at 64 descriptors: the
// process keeps making new sockets, since the oldest waiting channels make room by
// themselves, and nobody loses a byte or its end of stream.
TEST_F(FdchanLingerBudgetTest, NewSocketsKeepComingAtALowLimit)
{
    ASSERT_TRUE(apps.ok());
    DescriptorLimit limit(kLimit);
    ASSERT_TRUE(limit.ok());
    const int channels = 300;
    for (int i = 0; i < channels; i++) {
        int fd = apps.connect_one();
        ASSERT_GE(fd, 0) << "channel " << i << ": " << strerror(errno);
        ASSERT_TRUE(open_and_linger(fd));
        vqtest::run_passes(ev, 2, 1);
    }
    EXPECT_TRUE(vqtest::run_until(ev, [&] { return set.waiting == set_size(); }));
    expect_every_application_served();
    EXPECT_FALSE(warned(log)) << ::testing::PrintToString(log.lines);
    fdchan_linger_drop(&set);
    EXPECT_EQ(vqtest::open_fds(), fds_before);
}

// An owner whose socket() fails for want of a descriptor reclaims one: the oldest channel
// that waits only for its application's close goes, not one that still writes, and the
// next socket() succeeds.
TEST_F(FdchanLingerBudgetTest, ReclaimMakesRoomForTheNextSocket)
{
    ASSERT_TRUE(apps.ok());
    DescriptorLimit limit(kLimit);
    ASSERT_TRUE(limit.ok());
    Pair writing(ev);
    ASSERT_NE(writing.ch, nullptr);
    const std::string backlog = pattern(1 << 20);
    fdchan_write(writing.ch, backlog.data(), backlog.size(), nullptr);
    fdchan_linger(writing.ch, &set, FDCHAN_LINGER_LIMIT_MS);
    for (int i = 0; i < 3; i++) {
        int fd = apps.connect_one();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(open_and_linger(fd));
    }
    EXPECT_TRUE(vqtest::run_until(ev, [&] { return set.waiting == 3; }));

    std::vector<int> held;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        held.push_back(fd);
    EXPECT_EQ(apps.connect_one(), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(fdchan_linger_reclaim(&set, 1), 1u);
    EXPECT_FALSE(fd_open(fds[0]));
    EXPECT_TRUE(fd_open(fds[1]));
    EXPECT_TRUE(fd_open(writing.fd));
    int fd = apps.connect_one();
    for (int h : held)
        close(h);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(open_and_linger(fd));
    // Only waiting channels go, however many are asked for (the new one still writes).
    EXPECT_EQ(fdchan_linger_reclaim(&set, 10), 2u);
    EXPECT_TRUE(fd_open(writing.fd));
    EXPECT_TRUE(vqtest::run_until(ev, [&] { return set.waiting == 1; }));
    expect_every_application_served();
    EXPECT_FALSE(warned(log)) << ::testing::PrintToString(log.lines);
}

} // namespace
