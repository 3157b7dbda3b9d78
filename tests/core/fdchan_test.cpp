// The descriptor channel over real socket pairs, driven by a real event loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "alloc_fail.h"
#include "assert_report.h"
#include "capture_logger.h"
#include "ending_app.h"
#include "evt_run.h"
#include "fd_fill.h"
#include "fdchan.h"
#include "line_filter.h"
#include "log.h"
#include "test_apps.h"

namespace {

// What the channel told its user; the hooks let a test act from inside a callback.
struct Events {
    std::vector<std::string> units;
    int writes = 0;
    int other_writes = 0;
    std::vector<std::pair<int, int>> errors;
    int status_at_error = 0;
    std::function<void(fdchan *)> on_unit;
    std::function<void(fdchan *)> on_error;
};

void read_cb(fdchan *ch, const uint8_t *data, size_t size, void *ctx)
{
    auto *e = static_cast<Events *>(ctx);
    e->units.emplace_back((const char *)data, size);
    if (e->on_unit)
        e->on_unit(ch);
}

void write_cb(fdchan *, void *ctx) { ++static_cast<Events *>(ctx)->writes; }
void other_write_cb(fdchan *, void *ctx) { ++static_cast<Events *>(ctx)->other_writes; }

void error_cb(fdchan *ch, int where, int error, void *ctx)
{
    auto *e = static_cast<Events *>(ctx);
    e->errors.emplace_back(where, error);
    e->status_at_error = fdchan_status(ch);
    if (e->on_error)
        e->on_error(ch);
}


// A line filter that the test can hold back, as a protocol switch would.
struct Gate {
    bool open = true;
};
int gate_filter(fdchan *ch, int direction, iobuf *src, iobuf *dst, void *ctx)
{
    return static_cast<Gate *>(ctx)->open ? line_filter(ch, direction, src, dst, nullptr) : 0;
}

int failing_filter(fdchan *ch, int, iobuf *, iobuf *, void *)
{
    fdchan_set_error(ch, 77);
    return -1;
}

int counting_io(fdchan *ch, int direction, iobuf *raw, void *ctx)
{
    ++*static_cast<int *>(ctx);
    return fdchan_io_socket(ch, direction, raw, nullptr);
}

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

std::string err(const char *prefix, int code) { return prefix + std::to_string(code); }

struct FdchanTest : ::testing::Test {
    vqtest::CapturingLogger log;
    evt *ev = evt_create();
    int sp[2] = {-1, -1};
    fdchan *ch = nullptr; // over sp[0]; null once the test has destroyed it
    Events events;

    void SetUp() override
    {
        ASSERT_NE(ev, nullptr);
        evt_set_logger(ev, &log.lg);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
        ch = fdchan_create(sp[0], ev, &events);
        ASSERT_NE(ch, nullptr);
        fdchan_set_io(ch, fdchan_io_socket, nullptr);
        fdchan_set_error_cb(ch, error_cb);
    }

    void TearDown() override
    {
        if (ch)
            fdchan_destroy(ch);
        vqtest::run_passes(ev, 1); // frees whatever channel was destroyed

        if (sp[1] != -1)
            close(sp[1]);
        evt_destroy(ev);
    }

    void send_peer(const std::string &bytes)
    {
        ASSERT_EQ(write(sp[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }

    // One non-blocking receive of at most max bytes from the peer's end.
    std::string recv_peer(size_t max = 65536)
    {
        std::string buf(max, '\0');
        ssize_t n = recv(sp[1], buf.data(), max, MSG_DONTWAIT);
        return n > 0 ? buf.substr(0, (size_t)n) : std::string();
    }

    // One pass that waits (bounded) for what the test has already made ready.
    void dispatch_once()
    {
        struct timeval tv = {5, 0};
        ASSERT_EQ(evt_dispatch_timeout(ev, &tv), 0);
    }

    bool read_interest() { return FD_ISSET(sp[0], &ev->read_set); }
    bool write_interest() { return FD_ISSET(sp[0], &ev->write_set); }
};

using Units = std::vector<std::string>;

// Every unit that one read yields is delivered in that call, whether the reader re-arms
// or not; read interest is left only when the last unit re-armed it.
struct RearmCase {
    const char *name;
    bool rearm_first;
    bool rearm_later;
    bool interest_after;
};

void PrintTo(const RearmCase &c, std::ostream *os) { *os << c.name; }

struct FdchanRearmTest : FdchanTest, ::testing::WithParamInterface<RearmCase> {};

TEST_P(FdchanRearmTest, ThreeUnitsFromOneReadAreDeliveredInOneEvent)
{
    const RearmCase &c = GetParam();
    fdchan_set_filter(ch, FDCHAN_DIRECTION_READ, line_filter, nullptr);
    events.on_unit = [&](fdchan *chan) {
        if (events.units.size() == 1 ? c.rearm_first : c.rearm_later)
            fdchan_read(chan, read_cb);
    };
    fdchan_read(ch, read_cb);
    send_peer("a\nb\nc\n");

    dispatch_once();
    EXPECT_EQ(events.units, (Units{"a\n", "b\n", "c\n"}));
    EXPECT_EQ(read_interest(), c.interest_after);

    vqtest::run_passes(ev, 2);
    EXPECT_EQ(events.units.size(), 3u) << "no unit is delivered twice";
    EXPECT_TRUE(events.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Rearm, FdchanRearmTest,
                         ::testing::Values(RearmCase{"Never", false, false, false},
                                           RearmCase{"FirstUnitOnly", true, false, false},
                                           RearmCase{"EveryUnit", true, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Bytes left behind the unit in the raw buffer are filtered at the next pass, without
// waiting for the descriptor and without another read from it.
TEST_F(FdchanTest, RearmWithBytesLeftFiltersThemAtTheNextPass)
{
    Gate gate;
    int io_calls = 0;
    fdchan_set_io(ch, counting_io, &io_calls);
    fdchan_set_filter(ch, FDCHAN_DIRECTION_READ, gate_filter, &gate);
    events.on_unit = [&](fdchan *chan) {
        gate.open = false;
        fdchan_read(chan, read_cb);
    };
    fdchan_read(ch, read_cb);
    send_peer("a\nb\n");

    dispatch_once();
    ASSERT_EQ(events.units, (Units{"a\n"}));
    EXPECT_EQ(io_calls, 1);
    EXPECT_FALSE(TAILQ_EMPTY(&ev->deferred));

    gate.open = true;
    events.on_unit = nullptr;
    vqtest::run_passes(ev, 1);
    EXPECT_EQ(events.units, (Units{"a\n", "b\n"}));
    EXPECT_EQ(io_calls, 1);
}

// Destroying from the read callback ends the call at once: no further unit, no write
// half; the descriptor and the memory go at the start of the next pass.
TEST_F(FdchanTest, DestroyInsideReadCallbackStopsTheCallAndFreesAtTheNextPass)
{
    int fd = sp[0];
    fdchan_set_filter(ch, FDCHAN_DIRECTION_READ, line_filter, nullptr);
    events.on_unit = [&](fdchan *chan) {
        fdchan_destroy(chan);
        ch = nullptr;
    };
    fdchan_read(ch, read_cb);
    fdchan_write(ch, "xyz", 3, write_cb);
    send_peer("a\nb\nc\n");

    dispatch_once();
    EXPECT_EQ(events.units, (Units{"a\n"}));
    EXPECT_EQ(events.writes, 0);
    EXPECT_EQ(recv_peer(), "");
    EXPECT_TRUE(events.errors.empty());
    EXPECT_TRUE(fd_open(fd)) << "the record stays valid until the next pass";

    vqtest::run_passes(ev, 1);
    EXPECT_FALSE(fd_open(fd));
    EXPECT_TRUE(TAILQ_EMPTY(&ev->handlers));
    EXPECT_TRUE(TAILQ_EMPTY(&ev->deferred));
    EXPECT_EQ(events.units.size(), 1u);
}

// A write larger than the socket takes goes out over several writable events; interest
// stays meanwhile, and the write callback runs once, when nothing is left.
TEST_F(FdchanTest, PartialWritesKeepWriteInterestAndCallBackOnceAtTheEnd)
{
    int small = 4096;
    ASSERT_EQ(setsockopt(sp[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string payload(512 * 1024, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = (char)(i * 7 % 251);

    fdchan_write(ch, payload.data(), payload.size(), write_cb);
    EXPECT_EQ(recv_peer(), "") << "nothing is written from inside fdchan_write";
    EXPECT_TRUE(write_interest());

    std::string got;
    bool saw_partial = false;
    ASSERT_TRUE(vqtest::run_until(ev, [&] {
        if (!got.empty() && iobuf_size(ch->write_dir.raw) > 0) {
            saw_partial = true;
            EXPECT_TRUE(write_interest());
            EXPECT_EQ(events.writes, 0);
        }
        got += recv_peer(16384);
        return events.writes > 0 && got.size() == payload.size();
    }));
    EXPECT_TRUE(saw_partial);
    EXPECT_TRUE(got == payload);
    EXPECT_EQ(events.writes, 1);
    EXPECT_FALSE(write_interest());
    EXPECT_TRUE(events.errors.empty());
}

TEST_F(FdchanTest, TwoWritesBeforeWritabilityGiveOneCallbackTheLastOne)
{
    fdchan_write(ch, "ab", 2, other_write_cb);
    fdchan_write(ch, "cd", 2, write_cb);
    std::string got;
    ASSERT_TRUE(vqtest::run_until(ev, [&] {
        got += recv_peer();
        return got == "abcd" && events.writes == 1;
    }));
    vqtest::run_passes(ev, 2);
    EXPECT_EQ(events.writes, 1);
    EXPECT_EQ(events.other_writes, 0);
}

TEST_F(FdchanTest, ZeroByteWriteRegistersNothingAndNeverCallsBack)
{
    fdchan_write(ch, "", 0, write_cb);
    EXPECT_TRUE(TAILQ_EMPTY(&ev->handlers));
    vqtest::run_passes(ev, 2);
    EXPECT_EQ(events.writes, 0);
    EXPECT_TRUE(events.errors.empty());
}

// A failed read delivers nothing of that call and reaches the error callback only,
// with status already -1; the callback may destroy the channel, as users do.
struct ReadFailureCase {
    const char *name;
    fdchan_filter_cb filter;
    bool close_peer;
    Units units;
    int where;
    int error;
};

void PrintTo(const ReadFailureCase &c, std::ostream *os) { *os << c.name; }

struct FdchanReadFailureTest : FdchanTest, ::testing::WithParamInterface<ReadFailureCase> {};

TEST_P(FdchanReadFailureTest, NothingOfTheFailedCallIsDelivered)
{
    const ReadFailureCase &c = GetParam();
    fdchan_set_filter(ch, FDCHAN_DIRECTION_READ, c.filter, nullptr);
    events.on_unit = [](fdchan *chan) { fdchan_read(chan, read_cb); };
    events.on_error = [&](fdchan *chan) {
        fdchan_destroy(chan);
        ch = nullptr;
    };
    fdchan_read(ch, read_cb);
    send_peer("x\ny");
    if (c.close_peer) {
        close(sp[1]);
        sp[1] = -1;
    }

    ASSERT_TRUE(vqtest::run_until(ev, [&] { return !events.errors.empty(); }));
    EXPECT_EQ(events.units, c.units);
    EXPECT_EQ(events.errors, (std::vector<std::pair<int, int>>{{c.where, c.error}}));
    EXPECT_EQ(events.status_at_error, -1);
    EXPECT_TRUE(log.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FdchanReadFailureTest,
    ::testing::Values(
        ReadFailureCase{"EndOfStream", line_filter, true, {"x\n"}, FDCHAN_ERROR_IO, 0},
        ReadFailureCase{"Filter", failing_filter, false, {}, FDCHAN_ERROR_FILTER, 77}),
    [](const auto &info) { return std::string(info.param.name); });

// A write that finds the peer gone loses the bytes for the peer, not its last words: a
// channel that reads goes on reading all the peer wrote before it closed (and waits while its
// user pauses), then reports once, with the write's errno; what was queued for the peer and
// written later is counted as dropped. A channel that never read reports at once.
struct GonePeerCase {
    const char *name;
    bool reading;        // the user has armed reading
    bool unread_by_peer; // the peer closes with bytes of ours unread
    std::vector<int> errors; // the error the callback may get
};

void PrintTo(const GonePeerCase &c, std::ostream *os) { *os << c.name; }

struct FdchanGonePeerTest : FdchanTest, ::testing::WithParamInterface<GonePeerCase> {};

TEST_P(FdchanGonePeerTest, ItsLastWordsAreReadBeforeTheFailureIsReported)
{
    const GonePeerCase &c = GetParam();
    if (c.unread_by_peer) {
        fdchan_write(ch, "unread", 6, nullptr);
        ASSERT_TRUE(vqtest::run_until(ev, [&] { return !write_interest(); }));
    }
    const size_t total = vqtest::write_until_full(sp[1], 0);
    ASSERT_GT(total, 8192u);
    close(sp[1]);
    sp[1] = -1;

    bool paused = true; // after the first unit, until the test resumes
    events.on_unit = [&](fdchan *chan) {
        if (!paused)
            fdchan_read(chan, read_cb);
    };
    if (c.reading)
        fdchan_read(ch, read_cb);
    const std::string queued(1000, 'q');
    fdchan_write(ch, queued.data(), queued.size(), write_cb);

    if (!c.reading) {
        ASSERT_TRUE(vqtest::run_until(ev, [&] { return !events.errors.empty(); }));
        EXPECT_EQ(events.errors, (std::vector<std::pair<int, int>>{{FDCHAN_ERROR_IO, 0}}));
        EXPECT_EQ(fdchan_get_dropped(ch), 0u);
        return;
    }
    ASSERT_TRUE(vqtest::run_until(ev, [&] { return fdchan_get_dropped(ch) != 0; }));
    EXPECT_EQ(fdchan_get_dropped(ch), queued.size());
    EXPECT_FALSE(write_interest());
    fdchan_write(ch, queued.data(), 500, write_cb); // dropped, counted
    EXPECT_EQ(fdchan_get_dropped(ch), queued.size() + 500);
    EXPECT_FALSE(write_interest());
    vqtest::run_passes(ev, 3, 10);
    EXPECT_EQ(events.units.size(), 1u); // the user's pause holds
    EXPECT_TRUE(events.errors.empty());

    paused = false;
    fdchan_read(ch, read_cb);
    ASSERT_TRUE(vqtest::run_until(ev, [&] { return !events.errors.empty(); }));
    std::string got;
    for (const std::string &unit : events.units)
        got += unit;
    EXPECT_EQ(got.size(), total);
    EXPECT_TRUE(got == vqtest::pattern(0, total));
    ASSERT_EQ(events.errors.size(), 1u);
    EXPECT_EQ(events.errors[0].first, FDCHAN_ERROR_IO);
    EXPECT_THAT(c.errors, ::testing::Contains(events.errors[0].second));
    EXPECT_EQ(fdchan_get_error(ch), events.errors[0].second);
    EXPECT_EQ(fdchan_get_dropped(ch), queued.size() + 500);
    EXPECT_EQ(events.writes, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, FdchanGonePeerTest,
    ::testing::Values(GonePeerCase{"PeerClosed", true, false, {EPIPE}},
                      // The write meets ECONNRESET or EPIPE, by kernel; the read ends in
                      // ECONNRESET or an end of stream: all the peer wrote arrives either way.
                      GonePeerCase{"PeerClosedWithOurBytesUnread", true, true, {EPIPE, ECONNRESET}},
                      GonePeerCase{"ReadingNeverArmed", false, false, {0}}),
    [](const auto &info) { return std::string(info.param.name); });

int holding_filter(fdchan *, int, iobuf *, iobuf *, void *) { return 0; }

// What is queued for the peer, whichever write buffer holds it, until it is written: what
// the peer received and what is pending always make up what was written, and the error
// callback of a gone peer still sees what it drops; nothing once the channel is destroyed.
TEST_F(FdchanTest, PendingCountsBothWriteBuffersUntilWritten)
{
    fdchan_set_filter(ch, FDCHAN_DIRECTION_WRITE, holding_filter, nullptr);
    fdchan_write(ch, "held back", 9, nullptr);
    EXPECT_EQ(fdchan_get_pending(ch), 9u); // the cooked buffer
    fdchan_set_filter(ch, FDCHAN_DIRECTION_WRITE, filter_copy, nullptr);
    const std::string bulk = vqtest::pattern(0, 1 << 20);
    fdchan_write(ch, bulk.data(), bulk.size(), nullptr);
    EXPECT_EQ(fdchan_get_pending(ch), 9u + bulk.size()); // the raw buffer

    std::string got;
    for (int i = 0; i < 3; i++) {
        vqtest::run_passes(ev, 2, 10);
        // Sent over a UNIX socket is in the peer's queue at once: all of it is read here.
        for (std::string part; !(part = recv_peer()).empty();)
            got += part;
        EXPECT_EQ(got.size() + fdchan_get_pending(ch), 9u + bulk.size());
    }
    EXPECT_GT(fdchan_get_pending(ch), 0u);

    size_t pending_at_error = 0;
    events.on_error = [&](fdchan *chan) { pending_at_error = fdchan_get_pending(chan); };
    close(sp[1]); // with our bytes unread
    sp[1] = -1;
    ASSERT_TRUE(vqtest::run_until(ev, [&] { return !events.errors.empty(); }));
    EXPECT_GT(pending_at_error, 0u);
    fdchan_destroy(ch);
    EXPECT_EQ(fdchan_get_pending(ch), 0u);
    ch = nullptr;
}

// A burst's buffer goes once it is written out: a channel idle after 1 MiB holds none of it,
// and a small one keeps its buffer for the next write.
TEST_F(FdchanTest, WriteBufferOfABurstIsGivenBackOnceWritten)
{
    for (size_t size : {size_t(1) << 20, size_t(1000)}) {
        SCOPED_TRACE(size);
        const std::string bulk = vqtest::pattern(0, size);
        const int writes = events.writes;
        fdchan_write(ch, bulk.data(), bulk.size(), write_cb);
        EXPECT_GE(iobuf_capacity(ch->write_dir.raw), size);
        std::string got;
        ASSERT_TRUE(vqtest::run_until(ev, [&] {
            for (std::string part; !(part = recv_peer()).empty();)
                got += part;
            return events.writes > writes;
        }));
        EXPECT_EQ(fdchan_get_pending(ch), 0u);
        if (size > 64 * 1024)
            EXPECT_EQ(iobuf_capacity(ch->write_dir.raw), 0u);
        else
            EXPECT_GE(iobuf_capacity(ch->write_dir.raw), size);
        for (std::string part; !(part = recv_peer()).empty();)
            got += part;
        EXPECT_EQ(got, bulk);
    }
}

TEST_F(FdchanTest, ClosingChannelIgnoresOperationsWhileAccessorsStillAct)
{
    int fd = sp[0];
    fdchan *c = ch;
    ch = nullptr;
    fdchan_destroy(c);

    int io_calls = 0;
    Events other;
    fdchan_read(c, read_cb);
    fdchan_write(c, "abc", 3, write_cb);
    fdchan_set_io(c, counting_io, &io_calls);
    fdchan_set_filter(c, FDCHAN_DIRECTION_READ, line_filter, nullptr);
    fdchan_set_context(c, &other);
    fdchan_set_error(c, 5);

    EXPECT_EQ(c->read_cb, nullptr);
    EXPECT_EQ(c->write_cb, nullptr);
    EXPECT_EQ(iobuf_size(c->write_dir.cooked), 0u);
    EXPECT_EQ(c->io, fdchan_io_socket);
    EXPECT_EQ(c->read_dir.filter, filter_copy);
    EXPECT_EQ(fdchan_get_context(c), &other);
    EXPECT_EQ(fdchan_get_error(c), 5);
    EXPECT_TRUE(TAILQ_EMPTY(&ev->handlers));

    send_peer("data");
    vqtest::run_passes(ev, 1);
    EXPECT_FALSE(fd_open(fd));
    EXPECT_EQ(io_calls, 0);
    EXPECT_TRUE(events.units.empty() && other.units.empty());
    EXPECT_TRUE(events.errors.empty() && other.errors.empty());
}

// F_GETFL or F_SETFL failing: no channel, the descriptor stays the caller's and open,
// and the evt is left alone.
TEST_F(FdchanTest, CreateFailsWhenTheDescriptorCannotBeMadeNonBlocking)
{
    int path_fd = open(".", O_PATH); // F_GETFL works on it, F_SETFL does not
    ASSERT_NE(path_fd, -1);
    int unused = dup(path_fd); // a number that is not open: F_GETFL fails
    ASSERT_NE(unused, -1);
    close(unused);

    for (int fd : {path_fd, unused}) {
        SCOPED_TRACE(fd == path_fd ? "O_PATH descriptor" : "unopened number");
        log.lines.clear();
        EXPECT_EQ(fdchan_create(fd, ev, nullptr), nullptr);
        EXPECT_EQ(log.lines, (Units{err("fdchan_set_nonblock: fcntl: ", EBADF)}));
        EXPECT_TRUE(TAILQ_EMPTY(&ev->handlers) && TAILQ_EMPTY(&ev->deferred));
    }
    EXPECT_TRUE(fd_open(path_fd));
    close(path_fd);
}

// Each allocation of fdchan_create failing in turn: null, nothing leaked (sanitizer
// build), descriptor still open.
TEST_F(FdchanTest, CreateAllocationFailuresFreeEverythingAndKeepTheDescriptor)
{
    int fd = dup(sp[1]);
    ASSERT_NE(fd, -1);
    fdchan *probe = nullptr;
    unsigned long count =
        vqtest::count_allocations([&] { probe = fdchan_create(fd, ev, nullptr); });
    ASSERT_NE(probe, nullptr);
    fdchan_destroy(probe);
    vqtest::run_passes(ev, 1);
    ASSERT_FALSE(fd_open(fd));
    ASSERT_GE(count, 5u) << "the record and four buffers";

    fd = dup(sp[1]);
    ASSERT_NE(fd, -1);
    for (unsigned long nth = 1; nth <= count; ++nth) {
        SCOPED_TRACE(nth);
        log.lines.clear();
        fdchan *c;
        {
            vqtest::AllocFailure failure(nth);
            c = fdchan_create(fd, ev, nullptr);
        }
        EXPECT_EQ(c, nullptr);
        EXPECT_TRUE(fd_open(fd));
        EXPECT_EQ(log.lines, (Units{nth == 1 ? err("fdchan_create: malloc: ", ENOMEM)
                                             : "fdchan_create: fail to create iobuf"}));
    }
    close(fd);
}

// A descriptor that the loop could not watch: no channel, and the descriptor stays the
// caller's, as after every failed create.
TEST_F(FdchanTest, CreateRefusesADescriptorTheLoopCannotWatch)
{
    vqtest::DescriptorFill fill(EVT_FD_LIMIT, 2 * EVT_FD_LIMIT);
    if (!fill.skip_reason().empty())
        GTEST_SKIP() << fill.skip_reason();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_GE(fds[0], EVT_FD_LIMIT);
    log.lines.clear();
    EXPECT_EQ(fdchan_create(fds[0], ev, nullptr), nullptr);
    EXPECT_TRUE(fd_open(fds[0]));
    EXPECT_EQ(log.lines, (Units{"fdchan_create: fd out of range: " + std::to_string(fds[0])}));
    EXPECT_TRUE(TAILQ_EMPTY(&ev->handlers));
    EXPECT_TRUE(TAILQ_EMPTY(&ev->deferred));
    close(fds[0]);
    close(fds[1]);
}

// Failures inside fdchan_read and fdchan_write reach the error callback as API errors.
struct ApiFailureCase {
    const char *name;
    void (*call)(fdchan *);
    int error;
    Units log;
};

void PrintTo(const ApiFailureCase &c, std::ostream *os) { *os << c.name; }

struct FdchanApiFailureTest : FdchanTest, ::testing::WithParamInterface<ApiFailureCase> {};

TEST_P(FdchanApiFailureTest, ReportsThroughTheErrorCallback)
{
    const ApiFailureCase &c = GetParam();
    {
        vqtest::AllocFailure failure(1);
        c.call(ch);
    }
    EXPECT_EQ(events.errors, (std::vector<std::pair<int, int>>{{FDCHAN_ERROR_API, c.error}}));
    EXPECT_EQ(events.status_at_error, -1);
    EXPECT_EQ(fdchan_get_error(ch), c.error);
    if (!c.log.empty()) {
        EXPECT_EQ(log.lines, c.log);
    }
    EXPECT_TRUE(TAILQ_EMPTY(&ev->handlers));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FdchanApiFailureTest,
    ::testing::Values(
        ApiFailureCase{"WriteAppend",
                       [](fdchan *c) { fdchan_write(c, "abc", 3, write_cb); },
                       -1,
                       {"fdchan_write: fail to write to iobuf"}},
        // The evt logs its own message for this one.
        ApiFailureCase{"ReadRegistration", [](fdchan *c) { fdchan_read(c, read_cb); }, ENOMEM, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// A user record whose error callback ends it, as the header shows: the failure reported
// inside fdchan_write only marks the record, the caller still reads it after the call, and
// the next pass frees record, channel and descriptor.
struct Conn {
    fdchan *ch;
    bool failed;
    bool *freed;
    evt_close_req close_req;
};

void conn_free(void *context)
{
    auto *c = static_cast<Conn *>(context);
    fdchan_destroy(c->ch);
    *c->freed = true;
    delete c;
}

void conn_error(fdchan *ch, int, int, void *context)
{
    auto *c = static_cast<Conn *>(context);
    c->failed = true;
    evt_close_later(fdchan_get_evt(ch), &c->close_req, conn_free, c);
}

TEST_F(FdchanTest, ErrorCallbackInsideWriteEndsItsRecordAtTheNextPass)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    bool freed = false;
    auto *c = new Conn{nullptr, false, &freed, {}};
    c->ch = fdchan_create(fds[0], ev, c);
    ASSERT_NE(c->ch, nullptr);
    fdchan_set_error_cb(c->ch, conn_error);
    fdchan_set_filter(c->ch, FDCHAN_DIRECTION_WRITE, failing_filter, nullptr);

    fdchan_write(c->ch, "abc", 3, nullptr);
    EXPECT_TRUE(c->failed); // still there: the error callback only queued the close
    fdchan_write(c->ch, "abc", 3, nullptr); // a second report queues nothing more
    EXPECT_FALSE(freed);

    vqtest::run_passes(ev, 1);
    EXPECT_TRUE(freed);
    EXPECT_FALSE(fd_open(fds[0])); // the channel went in the same pass
    close(fds[1]);
}

TEST(FdchanDefaultEvt, ChannelOnNullEvtRegistersAndLogsOnTheDefaultInstance)
{
    vqtest::CapturingLogger log;
    evt_set_logger(nullptr, &log.lg);
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    Events events;
    fdchan *c = fdchan_create(sp[0], nullptr, &events);
    ASSERT_NE(c, nullptr);

    fdchan_read(c, read_cb);
    ASSERT_EQ(write(sp[1], "hi", 2), 2);
    EXPECT_TRUE(vqtest::run_until(nullptr, [&] { return events.units.size() == 1; }));
    EXPECT_EQ(events.units, (Units{"hi"}));

    {
        vqtest::AllocFailure failure(1);
        fdchan_write(c, "abc", 3, nullptr);
    }
    EXPECT_EQ(log.lines, (Units{"fdchan_write: fail to write to iobuf"}));

    fdchan_destroy(c);
    vqtest::run_passes(nullptr, 1);
    EXPECT_FALSE(fd_open(sp[0]));
    evt_set_logger(nullptr, nullptr);
    close(sp[1]);
}

using vqtest::assertion_report;

TEST(FdchanDeathTest, BadArgumentsAbortWithTheirCondition)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fdchan *c = fdchan_create(fds[0], nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    const char *direction =
        "direction == FDCHAN_DIRECTION_READ || direction == FDCHAN_DIRECTION_WRITE";

    EXPECT_DEATH(fdchan_create(-1, nullptr, nullptr),
                 assertion_report("fdchan", "fdchan_create", "fd != -1"));
    EXPECT_DEATH(fdchan_read(nullptr, read_cb),
                 assertion_report("fdchan", "fdchan_read", "channel != NULL"));
    EXPECT_DEATH(fdchan_write(nullptr, "", 0, nullptr),
                 assertion_report("fdchan", "fdchan_write", "channel != NULL"));
    EXPECT_DEATH(fdchan_set_io(c, nullptr, nullptr),
                 assertion_report("fdchan", "fdchan_set_io", "cb != NULL"));
    EXPECT_DEATH(fdchan_set_filter(c, 2, filter_copy, nullptr),
                 assertion_report("fdchan", "fdchan_set_filter", direction));
    EXPECT_DEATH(fdchan_set_filter(c, FDCHAN_DIRECTION_WRITE, nullptr, nullptr),
                 assertion_report("fdchan", "fdchan_set_filter", "cb != NULL"));
    EXPECT_DEATH(fdchan_get_fd(nullptr),
                 assertion_report("fdchan", "fdchan_get_fd", "channel != NULL"));
    EXPECT_DEATH(fdchan_set_context(nullptr, nullptr),
                 assertion_report("fdchan", "fdchan_set_context", "channel"));

    fdchan_destroy(c);
    vqtest::run_passes(nullptr, 1);
    close(fds[1]);
}

} // namespace

// A destroy whose deferred registration cannot be allocated still frees the record and
// closes the descriptor at the next pass; a second destroy meanwhile changes nothing.
TEST_F(FdchanTest, DestroyWithoutRoomForItsDeferredCallStillFreesAtTheNextPass)
{
    int fd = sp[0];
    {
        vqtest::AllocFailure fail(1);
        fdchan_destroy(ch);
    }
    EXPECT_EQ(fdchan_status(ch), -1);
    EXPECT_EQ(fdchan_get_error(ch), ENOMEM);
    fdchan_destroy(ch);
    EXPECT_TRUE(fd_open(fd)) << "the record stays valid until the next pass";
    ch = nullptr;

    vqtest::run_passes(ev, 1);
    EXPECT_FALSE(fd_open(fd));
    EXPECT_TRUE(TAILQ_EMPTY(&ev->handlers));
    EXPECT_TRUE(TAILQ_EMPTY(&ev->deferred));
}
