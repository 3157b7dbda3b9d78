// The channel I/O functions and the copy filter, called directly on channels over real
// socket pairs and pipes.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alloc_fail.h"
#include "assert_report.h"
#include "capture_logger.h"
#include "evt_run.h"
#include "fdchan.h"
#include "log.h"

namespace {

using Lines = std::vector<std::string>;

// Copies the bytes between the read pointer and the end of the buffer without consuming them, so a
// test can check content and still leave the buffer as it was.
std::string unread(iobuf *buf)
{
    return std::string((const char *)iobuf_rptr(buf), iobuf_size(buf));
}

// Sets a signal's disposition for one scope.
struct SignalDisposition {
    int sig;
    struct sigaction old;
    SignalDisposition(int s, void (*handler)(int)) : sig(s)
    {
        // Zero-initialised, so the handler runs with an empty signal mask and no flags; the
        // previous disposition goes into old for the destructor to restore.
        struct sigaction sa = {};
        sa.sa_handler = handler;
        sigaction(sig, &sa, &old);
    }
    ~SignalDisposition() { sigaction(sig, &old, nullptr); }
};

// One instance of the suite for each I/O function; read_fn is the prefix expected at the front of
// that function's read-failure log line.
struct IoKind {
    const char *name;
    fdchan_io_cb io;
    bool socket; // socket pair, else a pipe
    const char *read_fn;
};

// Lets gtest print the parameter by its name instead of dumping its bytes.
void PrintTo(const IoKind &k, std::ostream *os) { *os << k.name; }

struct IoTest : ::testing::TestWithParam<IoKind> {
    vqtest::CapturingLogger log;
    evt *ev = evt_create();
    fdchan *ch = nullptr;
    int peer = -1;

    void SetUp() override
    {
        ASSERT_NE(ev, nullptr);
        evt_set_logger(ev, &log.lg);
    }

    // The channel is destroyed and one event pass is run before the peer is closed and the loop
    // itself is destroyed.
    void TearDown() override
    {
        if (ch)
            fdchan_destroy(ch);
        vqtest::run_passes(ev, 1);
        if (peer != -1)
            close(peer);
        evt_destroy(ev);
    }

    // A channel on one end (the reading or writing one for a pipe), the peer on the other.
    void open_channel(bool reading)
    {
        int fds[2];
        // A pipe's fds[0] only reads and fds[1] only writes; a socket pair works both ways.
        int rc = GetParam().socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds);
        ASSERT_EQ(rc, 0);
        // Reading over a pipe gives fds[0], writing over a pipe gives fds[1], and a socket pair
        // always gives fds[0].
        int mine = reading || GetParam().socket ? fds[0] : fds[1];
        peer = mine == fds[0] ? fds[1] : fds[0];
        // With a non-blocking peer, drain_peer's read fails with EAGAIN instead of blocking when
        // nothing is pending, and then yields an empty string.
        ASSERT_EQ(fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK), 0); // drains never hang
        ch = fdchan_create(mine, ev, nullptr);
        ASSERT_NE(ch, nullptr);
    }

    // In these tests the I/O function returns 1 for progress, 0 for "not now" and -1 for failure.
    int io_read() { return GetParam().io(ch, FDCHAN_DIRECTION_READ, ch->read_dir.raw, nullptr); }
    int io_write() { return GetParam().io(ch, FDCHAN_DIRECTION_WRITE, ch->write_dir.raw, nullptr); }

    std::string drain_peer(size_t max)
    {
        std::string buf(max, '\0');
        ssize_t n = read(peer, buf.data(), max);
        // Both end of stream (0) and EAGAIN (-1) come back as an empty string.
        return n > 0 ? buf.substr(0, (size_t)n) : std::string();
    }
};

// 10000 bytes are queued, so the first read takes 8192, the second the remaining 1808 for 10000 in
// total, and the third finds nothing.
TEST_P(IoTest, ReadTakesAtMost8192BytesPerCallAndStampsActivity)
{
    open_channel(true);
    std::string payload(10000, '\0');
    // A byte pattern of period 253 makes any lost or reordered chunk show up in the final
    // comparison.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = (char)(i % 253);
    ASSERT_EQ(write(peer, payload.data(), payload.size()), (ssize_t)payload.size());
    // A zero timestamp and a marker error of 99 show that a successful read stamps activity while
    // "not now" leaves the error untouched.
    fdchan_set_last_activity(ch, 0);
    fdchan_set_error(ch, 99);

    EXPECT_EQ(io_read(), 1);
    EXPECT_EQ(iobuf_size(ch->read_dir.raw), 8192u);
    time_t stamped = fdchan_get_last_activity(ch);
    EXPECT_NE(stamped, 0);
    EXPECT_LE(stamped, time(nullptr));

    EXPECT_EQ(io_read(), 1);
    EXPECT_EQ(iobuf_size(ch->read_dir.raw), 10000u);

    // Nothing left: "not now", buffer and error untouched.
    EXPECT_EQ(io_read(), 0);
    EXPECT_TRUE(unread(ch->read_dir.raw) == payload);
    EXPECT_EQ(fdchan_get_error(ch), 99);
    EXPECT_TRUE(log.lines.empty());
}

TEST_P(IoTest, EndOfStreamFailsWithErrorZeroAndNoMessage)
{
    open_channel(true);
    // With the peer closed, the read sees end of stream; the error drops from 99 to 0, telling a
    // clean close apart from a failure.
    close(peer);
    peer = -1;
    fdchan_set_error(ch, 99);
    EXPECT_EQ(io_read(), -1);
    EXPECT_EQ(fdchan_get_error(ch), 0);
    EXPECT_TRUE(log.lines.empty());
}

// The socket variant must not raise SIGPIPE even with the default disposition; the plain
// variant may, so it runs with the signal ignored, as its users do.
TEST_P(IoTest, WriteToVanishedPeerFailsWithErrorZeroAndNoMessage)
{
    // Under SIG_DFL an unexpected SIGPIPE would kill the test process.
    SignalDisposition sigpipe(SIGPIPE, GetParam().socket ? SIG_DFL : SIG_IGN);
    open_channel(false);
    close(peer);
    peer = -1;
    ASSERT_NE(iobuf_write(ch->write_dir.raw, "abc", 3), (size_t)-1);
    EXPECT_EQ(io_write(), -1);
    EXPECT_EQ(fdchan_get_error(ch), 0);
    // The failed write keeps all three pending bytes in the buffer.
    EXPECT_EQ(iobuf_size(ch->write_dir.raw), 3u);
    EXPECT_TRUE(log.lines.empty());

    // An empty buffer is done without a system call: no failure from the gone peer.
    iobuf_trunc(ch->write_dir.raw, 0);
    EXPECT_EQ(io_write(), 1);
}

// Output larger than the descriptor takes: each call consumes what went out and returns
// 0 until the last bytes leave.
TEST_P(IoTest, PartialWriteConsumesWhatWentOutUntilEverythingIsWritten)
{
    open_channel(false);
    if (GetParam().socket) {
        // A small send buffer keeps the 1 MiB payload from leaving in one call, so the first write
        // is partial.
        int small = 4096;
        ASSERT_EQ(setsockopt(fdchan_get_fd(ch), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    }
    std::string payload(1024 * 1024, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = (char)(i * 13 % 251);
    ASSERT_NE(iobuf_write(ch->write_dir.raw, payload.data(), payload.size()), (size_t)-1);

    EXPECT_EQ(io_write(), 0);
    size_t left = iobuf_size(ch->write_dir.raw);
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, payload.size());

    std::string got;
    int result = 0;
    // Each step frees up to 64 KiB at the peer and retries; the step limit only stops the loop if
    // the write never finishes.
    for (int step = 0; step < 100000 && result == 0; ++step) {
        got += drain_peer(65536);
        result = io_write();
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(iobuf_size(ch->write_dir.raw), 0u);
    // Bytes already sent may still be queued at the peer after the final write; an empty drain
    // before the payload is complete means data was lost, and asserting on it stops the loop.
    while (got.size() < payload.size()) {
        std::string more = drain_peer(65536);
        ASSERT_FALSE(more.empty());
        got += more;
    }
    EXPECT_TRUE(got == payload);
    EXPECT_TRUE(log.lines.empty());
}

TEST_P(IoTest, ReadFailsWhenTheBufferCannotGrow)
{
    open_channel(true);
    ASSERT_EQ(write(peer, "abc", 3), 3);
    {
        // Inside this scope the injected allocation failure keeps the read buffer from growing
        // even though three bytes are waiting.
        vqtest::AllocFailure failure(1);
        EXPECT_EQ(io_read(), -1);
    }
    // Allocation failure is recorded as -1, unlike the errno values stored for system call
    // failures.
    EXPECT_EQ(fdchan_get_error(ch), -1);
    EXPECT_EQ(log.lines, (Lines{std::string(GetParam().read_fn) + ": fail to expand iobuf"}));
}

// The name generator turns the instances into the Socket and Fd suffixes.
INSTANTIATE_TEST_SUITE_P(Io, IoTest,
                         ::testing::Values(IoKind{"Socket", fdchan_io_socket, true,
                                                  "fdchan_io_socket_read"},
                                           IoKind{"Fd", fdchan_io_fd, false, "fdchan_io_fd_read"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Failures other than "not now", end of stream and EPIPE: -1, the errno, a message.
TEST(IoErrorTest, SystemCallFailuresAreLoggedWithTheirErrno)
{
    struct Case {
        fdchan_io_cb io;
        int direction;
        bool on_read_end;
        int error;
        const char *message;
    };
    // Socket calls on a pipe fail with ENOTSOCK; plain read on a pipe's write end or write on its
    // read end fails with EBADF.
    const Case cases[] = {
        {fdchan_io_socket, FDCHAN_DIRECTION_READ, true, ENOTSOCK, "fdchan_io_socket_read: recv: "},
        {fdchan_io_socket, FDCHAN_DIRECTION_WRITE, false, ENOTSOCK,
         "fdchan_io_socket_write: send: "},
        {fdchan_io_fd, FDCHAN_DIRECTION_READ, false, EBADF, "fdchan_io_fd_read: read: "},
        {fdchan_io_fd, FDCHAN_DIRECTION_WRITE, true, EBADF, "fdchan_io_fd_write: write: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        vqtest::CapturingLogger log;
        evt *ev = evt_create();
        ASSERT_NE(ev, nullptr);
        evt_set_logger(ev, &log.lg);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        int mine = c.on_read_end ? fds[0] : fds[1];
        fdchan *ch = fdchan_create(mine, ev, nullptr);
        ASSERT_NE(ch, nullptr);
        iobuf *raw = c.direction == FDCHAN_DIRECTION_READ ? ch->read_dir.raw : ch->write_dir.raw;
        // Bytes must be pending, because an empty write buffer returns 1 without a system call and
        // so never fails.
        if (c.direction == FDCHAN_DIRECTION_WRITE) {
            ASSERT_NE(iobuf_write(raw, "abc", 3), (size_t)-1);
        }

        EXPECT_EQ(c.io(ch, c.direction, raw, nullptr), -1);
        EXPECT_EQ(fdchan_get_error(ch), c.error);
        // The expected log line is the function prefix followed by the decimal errno, for example
        // "fdchan_io_fd_read: read: " plus the value of EBADF.
        EXPECT_EQ(log.lines, (Lines{c.message + std::to_string(c.error)}));

        fdchan_destroy(ch);
        vqtest::run_passes(ev, 1);
        close(mine == fds[0] ? fds[1] : fds[0]);
        evt_destroy(ev);
    }
}

// dst starts out holding "d" so the tests can tell appending from overwriting.
struct FilterCopyTest : ::testing::Test {
    vqtest::CapturingLogger log;
    evt *ev = evt_create();
    int fds[2] = {-1, -1};
    fdchan *ch = nullptr;
    iobuf *src = iobuf_create();
    iobuf *dst = iobuf_create();

    void SetUp() override
    {
        ASSERT_NE(ev, nullptr);
        evt_set_logger(ev, &log.lg);
        ASSERT_EQ(pipe(fds), 0);
        ch = fdchan_create(fds[0], ev, nullptr);
        ASSERT_NE(ch, nullptr);
        ASSERT_NE(iobuf_write(dst, "d", 1), (size_t)-1);
    }

    void TearDown() override
    {
        iobuf_destroy(src);
        iobuf_destroy(dst);
        fdchan_destroy(ch);
        vqtest::run_passes(ev, 1);
        close(fds[1]);
        evt_destroy(ev);
    }
};

TEST_F(FilterCopyTest, MovesEverythingAvailableAsOneUnit)
{
    // With nothing in src, the filter returns 0 and dst is unchanged.
    EXPECT_EQ(filter_copy(ch, FDCHAN_DIRECTION_READ, src, dst, nullptr), 0);
    EXPECT_EQ(unread(dst), "d");

    ASSERT_NE(iobuf_write(src, "abc", 3), (size_t)-1);
    // The whole of src is appended in one call whatever the direction, which leaves src empty and
    // returns 1.
    EXPECT_EQ(filter_copy(ch, FDCHAN_DIRECTION_WRITE, src, dst, nullptr), 1);
    EXPECT_EQ(iobuf_size(src), 0u);
    EXPECT_EQ(unread(dst), "dabc");
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(FilterCopyTest, FailedAppendKeepsTheSourceAndReports)
{
    ASSERT_NE(iobuf_write(src, "abc", 3), (size_t)-1);
    {
        vqtest::AllocFailure failure(1);
        // When the append fails, src keeps its bytes, dst keeps only "d", and the channel's error
        // becomes -1.
        EXPECT_EQ(filter_copy(ch, FDCHAN_DIRECTION_READ, src, dst, nullptr), -1);
    }
    EXPECT_EQ(fdchan_get_error(ch), -1);
    EXPECT_EQ(unread(src), "abc");
    EXPECT_EQ(unread(dst), "d");
    EXPECT_EQ(log.lines, (Lines{"filter_copy: fail to write to iobuf"}));
}

using vqtest::assertion_report;

TEST(IoDeathTest, BadArgumentsAbortWithTheirCondition)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The channel is created here with no event loop, and later run_passes is given a null loop as
    // well.
    fdchan *ch = fdchan_create(fds[0], nullptr, nullptr);
    ASSERT_NE(ch, nullptr);
    iobuf *raw = ch->read_dir.raw;
    // The exact condition text that appears in the assertion report for an invalid direction.
    const char *direction =
        "direction == FDCHAN_DIRECTION_READ || direction == FDCHAN_DIRECTION_WRITE";

    EXPECT_DEATH(fdchan_io_socket(nullptr, FDCHAN_DIRECTION_READ, raw, nullptr),
                 assertion_report("io-socket", "fdchan_io_socket", "channel != NULL"));
    // Only READ and WRITE are accepted, so 2 and -1 both trip the direction assertion.
    EXPECT_DEATH(fdchan_io_socket(ch, 2, raw, nullptr),
                 assertion_report("io-socket", "fdchan_io_socket", direction));
    EXPECT_DEATH(fdchan_io_fd(nullptr, FDCHAN_DIRECTION_WRITE, raw, nullptr),
                 assertion_report("io-fd", "fdchan_io_fd", "channel != NULL"));
    EXPECT_DEATH(fdchan_io_fd(ch, -1, raw, nullptr),
                 assertion_report("io-fd", "fdchan_io_fd", direction));
    EXPECT_DEATH(filter_copy(nullptr, FDCHAN_DIRECTION_READ, raw, raw, nullptr),
                 assertion_report("filter-copy", "filter_copy", "channel != NULL"));
    EXPECT_DEATH(filter_copy(ch, 2, raw, raw, nullptr),
                 assertion_report("filter-copy", "filter_copy", direction));

    fdchan_destroy(ch);
    vqtest::run_passes(nullptr, 1);
    close(fds[1]);
}

} // namespace
