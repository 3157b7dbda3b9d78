// vqrdpws and the ends of a channel. The agent's CLOSE: the bytes of the DATA before it reach
// the application, then the end of stream, however the two arrive (one WebSocket message, two
// messages of one TCP write) and however the application reads or answers meanwhile; the
// channel itself ends at once (the same app:conn opens afresh, later DATA goes nowhere). A
// reset still drops what is queued. The application's end: what it wrote reaches the agent,
// then CLOSE, also when DATA for it finds it gone.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_peer.h"
#include "ending_app.h"
#include "harness.h"
#include "nlwire.h"
#include "nl_codec.h"
#include "proc_figures.h"
#include "ws_client.h"
#include "test_apps.h"

using namespace vqtest;
using vqtest::AppListener;
using vqtest::AppPeer;
using vqtest::Daemon;

namespace {

#ifdef VQ_UNDER_EMULATOR
const int SLOW = 4;
#else
const int SLOW = 1;
#endif

const uint32_t APP = 51;
const uint32_t ABSENT_APP = 59; // nobody listens
const size_t MIB = 1 << 20;

// Reads until the daemon ends the stream, or until at least `until` bytes came (0: only the
// end counts): whether that happened within max_ms.
bool read_on(AppPeer &peer, size_t until, int max_ms)
{
    auto deadline = after_ms(max_ms);
    for (;;) {
        bool open = peer.pump();
        if (!open || (until != 0 && peer.buffered().size() >= until))
            return true;
        int left = ms_left(deadline);
        if (left == 0)
            return false;
        pollfd p = {peer.fd(), POLLIN, 0};
        poll(&p, 1, left < 100 ? left : 100);
    }
}

// The daemon in the foreground, an application that the test reads itself, and an
// initialised connection.
class DaemonClose : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(listener_.ok());
        daemon_ = std::make_unique<Daemon>(std::vector<std::string>{"-D", "-v", "warning"});
        ASSERT_TRUE(daemon_->wait_ready(20000 * SLOW));
        ASSERT_TRUE(ws_.connect());
        ASSERT_TRUE(ws_.upgrade("vqnl3", 10000 * SLOW));
        ASSERT_TRUE(ws_.send_frame(OP_BINARY, init_packet()));
        uint8_t type;
        std::string body;
        ASSERT_TRUE(ws_.next_packet(&type, &body, 10000 * SLOW));
        ASSERT_EQ(type, NL_PACKET_INIT);
    }

    void TearDown() override
    {
        ws_.close();
        int status = daemon_->stop(SIGTERM, 30000 * SLOW);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (HasFailure()) {
            for (const auto &l : daemon_->lines())
                fprintf(stderr, "daemon: %s\n", l.c_str());
        }
    }

    // OPEN of APP:conn answered with ACK 0; the application's end of the new socket.
    AppPeer open_channel(uint32_t conn) { return AppPeer(open_fd(conn)); }
    int open_fd(uint32_t conn)
    {
        EXPECT_TRUE(ws_.send_frame(OP_BINARY, open_packet(APP, conn)));
        int fd = listener_.accept_fd(10000 * SLOW);
        EXPECT_GE(fd, 0) << "no connection to the application";
        uint8_t type;
        std::string body;
        EXPECT_TRUE(ws_.next_packet(&type, &body, 10000 * SLOW));
        EXPECT_EQ(type, NL_PACKET_ACK);
        EXPECT_EQ(body.size() >= 12 ? nl_get_le32(body.data() + 8) : 99u,
                  static_cast<uint32_t>(NL_ACK_OPENED));
        return fd;
    }

    AppListener listener_{APP};
    std::unique_ptr<Daemon> daemon_;
    RawWs ws_;
};

// The last words and the CLOSE together, as an agent ends a transfer: in one WebSocket
// message, or in two messages that one TCP write carries.
TEST_F(DaemonClose, LastWordsBeforeCloseReachTheApplication)
{
    const std::string last = "last words";
    for (bool one_message : {true, false}) {
        SCOPED_TRACE(one_message ? "one message" : "two messages, one write");
        uint32_t conn = one_message ? 1 : 2;
        AppPeer peer = open_channel(conn);
        ASSERT_TRUE(peer.ok());
        std::string data = data_packet(APP, conn, last), close = close_packet(APP, conn);
        ASSERT_TRUE(ws_.send_raw(one_message ? ws_frame(OP_BINARY, data + close)
                                             : ws_frame(OP_BINARY, data) +
                                                   ws_frame(OP_BINARY, close)));
        ASSERT_TRUE(read_on(peer, 0, 10000 * SLOW));
        EXPECT_EQ(peer.buffered(), last);
        EXPECT_TRUE(peer.eof());
        EXPECT_EQ(peer.error(), 0) << "the stream did not end cleanly";
    }
}

// 1 MiB queued for an application that starts reading 0.5 s after the CLOSE: every byte, in
// order, then the end of the stream.
TEST_F(DaemonClose, BacklogReachesALateReaderThenTheStreamEnds)
{
    AppPeer peer = open_channel(1);
    ASSERT_TRUE(peer.ok());
    const std::string bytes = vqtest::pattern(0, MIB);
    ASSERT_TRUE(ws_.send_frame(OP_BINARY,
                               vqtest::data_packets(APP, 1, bytes, 1600) + close_packet(APP, 1)));
    usleep(500000);
    ASSERT_TRUE(read_on(peer, 0, 20000 * SLOW));
    EXPECT_EQ(peer.buffered().size(), bytes.size());
    EXPECT_TRUE(peer.buffered() == bytes) << "the bytes differ from what the agent sent";
    EXPECT_TRUE(peer.eof());
}

// While the old socket still writes out its backlog, the channel is gone from the protocol:
// DATA for it is dropped, and the same app:conn opens afresh on a new socket, which gets its
// own bytes; the old one still gets all of its own.
TEST_F(DaemonClose, ChannelReopensWhileTheOldSocketLingers)
{
    AppPeer old_peer = open_channel(1);
    ASSERT_TRUE(old_peer.ok());
    const std::string bytes = vqtest::pattern(0, MIB);
    ASSERT_TRUE(ws_.send_frame(OP_BINARY, vqtest::data_packets(APP, 1, bytes, 1600) +
                                              close_packet(APP, 1) +
                                              data_packet(APP, 1, "too late")));
    ASSERT_TRUE(daemon_->wait_line("no such connection 51:1"));
    AppPeer new_peer = open_channel(1);
    ASSERT_TRUE(new_peer.ok());
    ASSERT_TRUE(ws_.send_frame(OP_BINARY, data_packet(APP, 1, "fresh")));
    ASSERT_TRUE(read_on(new_peer, 5, 10000 * SLOW));
    EXPECT_EQ(new_peer.buffered(), "fresh");

    ASSERT_TRUE(read_on(old_peer, 0, 20000 * SLOW));
    EXPECT_TRUE(old_peer.buffered() == bytes);
    EXPECT_TRUE(old_peer.eof());
    // The new channel is open still: the daemon answers an OPEN of it with 2.
    ASSERT_TRUE(ws_.send_frame(OP_BINARY, open_packet(APP, 1)));
    uint8_t type;
    std::string body;
    ASSERT_TRUE(ws_.next_packet(&type, &body, 10000 * SLOW));
    EXPECT_EQ(type, NL_PACKET_ACK);
    EXPECT_EQ(nl_get_le32(body.data() + 8), static_cast<uint32_t>(NL_ACK_ALREADY_OPENED));
    EXPECT_FALSE(read_on(new_peer, 6, 300)) << "more for the new channel: " << new_peer.buffered();
}

// A client that leaves right after its CLOSE frees its bridge at once (no other connection
// is open): the lingering socket is no longer the bridge's, and still writes everything out.
TEST_F(DaemonClose, ClientThatLeavesAfterCloseLosesNothing)
{
    AppPeer peer = open_channel(1);
    ASSERT_TRUE(peer.ok());
    const std::string bytes = vqtest::pattern(0, MIB);
    ASSERT_TRUE(ws_.send_frame(OP_BINARY,
                               vqtest::data_packets(APP, 1, bytes, 1600) + close_packet(APP, 1)));
    ws_.close();
    usleep(500000);
    ASSERT_TRUE(read_on(peer, 0, 20000 * SLOW));
    EXPECT_TRUE(peer.buffered() == bytes) << peer.buffered().size() << " bytes came";
    EXPECT_TRUE(peer.eof());
}

// A reset is no end of a channel: an INIT drops what the closed channel still held, at once.
TEST_F(DaemonClose, InitResetDropsWhatALingeringSocketHolds)
{
    AppPeer peer = open_channel(1);
    ASSERT_TRUE(peer.ok());
    // No more than the daemon's 1 MiB mark: beyond it, the CLOSE and the INIT would wait
    // until the application reads.
    const std::string bytes = vqtest::pattern(0, MIB);
    ASSERT_TRUE(ws_.send_frame(OP_BINARY,
                               vqtest::data_packets(APP, 1, bytes, 1600) + close_packet(APP, 1)));
    ASSERT_TRUE(ws_.send_frame(OP_BINARY, init_packet()));
    uint8_t type;
    std::string body;
    ASSERT_TRUE(ws_.next_packet(&type, &body, 10000 * SLOW));
    ASSERT_EQ(type, NL_PACKET_INIT);
    ASSERT_TRUE(read_on(peer, 0, 10000 * SLOW));
    EXPECT_TRUE(peer.eof());
    EXPECT_LT(peer.buffered().size(), bytes.size());
    EXPECT_TRUE(peer.buffered() == bytes.substr(0, peer.buffered().size()));
}

// The agent's CLOSE with nothing queued for the application, while bytes the application wrote
// wait unread at the daemon (the client reads nothing, so the daemon rests at its 1 MiB
// mark): the application still reads a clean end of its stream, not a reset.
TEST_F(DaemonClose, CloseWithNothingQueuedEndsTheStreamCleanly)
{
    AppPeer peer = open_channel(1);
    ASSERT_TRUE(peer.ok());
    ASSERT_GT(vqtest::write_until_full(peer.fd(), 200 * SLOW), MIB);
    ASSERT_TRUE(ws_.send_frame(OP_BINARY, close_packet(APP, 1)));
    ASSERT_TRUE(read_on(peer, 0, 10000 * SLOW));
    EXPECT_TRUE(peer.eof());
    EXPECT_EQ(peer.error(), 0) << "the stream ended in a reset";
    EXPECT_EQ(peer.buffered(), "");
}

// Applications as they behave at their channel's end, 20 channels of each kind at once, each
// sent 250,000 bytes and the CLOSE in one message: every byte in order, then a clean end of
// its stream (never ECONNRESET, no write refused), whether it answers, lags or never closes;
// only one that never reads loses bytes, with one line naming the drop each; in the end every
// socket is closed (one that never closes is closed by the short wait after its end of
// stream).
TEST_F(DaemonClose, EveryKindOfApplicationGetsEveryByteThenItsEnd)
{
    const int REPEATS = 20;
    const std::string sent = vqtest::pattern(0, 250000);
    const long fds = descriptor_count(daemon_->pid());
    ASSERT_GT(fds, 0);
    struct Run {
        const EndingCase *row;
        uint32_t conn;
        std::unique_ptr<EndingApp> app;
    };
    std::vector<Run> runs;
    uint32_t conn = 0;
    for (const EndingCase &row : ending_cases()) {
        for (int i = 0; i < REPEATS; ++i) {
            int fd = open_fd(++conn);
            ASSERT_GE(fd, 0);
            runs.push_back({&row, conn, std::make_unique<EndingApp>(fd, row.ending)});
        }
    }
    for (const Run &r : runs) {
        ASSERT_TRUE(ws_.send_frame(OP_BINARY, data_packet(APP, r.conn, sent) +
                                                  close_packet(APP, r.conn),
                                   30000 * SLOW));
    }
    size_t short_of_bytes = 0;
    for (Run &r : runs) {
        SCOPED_TRACE(std::string(r.row->name) + ", channel " + std::to_string(r.conn));
        ASSERT_TRUE(r.app->wait(60000 * SLOW));
        EndingApp::Result result = r.app->result();
        check_clean_end(result, sent, *r.row);
        if (result.received.size() < sent.size())
            ++short_of_bytes;
    }
    // The line comes through the daemon's standard error, which may lag behind the close the
    // application saw.
    daemon_->wait_count("dropped", short_of_bytes, 5000 * SLOW);
    EXPECT_EQ(daemon_->count("dropped"), short_of_bytes);
    // One that never closes is closed for it, and the line names its channel.
    for (const Run &r : runs) {
        if (r.row->ending != Ending::NeverCloses)
            continue;
        EXPECT_TRUE(daemon_->wait_line("channel 51:" + std::to_string(r.conn) +
                                       ": still open 2000 ms after its end of stream, closed"));
    }
    auto deadline = after_ms(10000 * SLOW);
    while (descriptor_count(daemon_->pid()) != fds && ms_left(deadline) > 0)
        usleep(20000);
    EXPECT_EQ(descriptor_count(daemon_->pid()), fds) << "sockets left open";
}

// An application's last words: it writes more than its socket holds while the client reads
// nothing (so the daemon rests at its 1 MiB mark), then closes without reading, and only then
// does DATA for it come. That DATA finds it gone and is dropped, counted; what it wrote still
// reaches the client once the client reads again, every byte in order, then CLOSE.
TEST_F(DaemonClose, LastWordsOfAnApplicationOutliveDataThatFindsItGone)
{
    int fd = open_fd(1);
    ASSERT_GE(fd, 0);
    size_t written = vqtest::write_until_full(fd, 200 * SLOW);
    close(fd);
    ASSERT_GT(written, MIB);
    ASSERT_TRUE(ws_.send_frame(OP_BINARY, data_packet(APP, 1, "too late")));
    usleep(300000 * SLOW);
    ASSERT_TRUE(ws_.send_frame(OP_BINARY, data_packet(APP, 1, "later")));
    usleep(300000 * SLOW);

    std::string got;
    bool closed = false;
    uint8_t type;
    std::string body;
    while (!closed && ws_.next_packet(&type, &body, 20000 * SLOW)) {
        ASSERT_GE(body.size(), 8u);
        ASSERT_EQ(nl_get_le32(body.data()), APP);
        ASSERT_EQ(nl_get_le32(body.data() + 4), 1u);
        if (type == NL_PACKET_DATA)
            got.append(body, 8, std::string::npos);
        else
            closed = type == NL_PACKET_CLOSE;
        ASSERT_TRUE(type == NL_PACKET_DATA || closed) << "packet type " << int(type);
    }
    EXPECT_TRUE(closed) << "no CLOSE";
    EXPECT_EQ(got.size(), written);
    EXPECT_TRUE(got == vqtest::pattern(0, written)) << "the bytes differ from what it wrote";
    EXPECT_TRUE(daemon_->wait_line("channel 51:1: application gone, 13 bytes of DATA dropped"));
}

// The application's end read before any write to it failed, with DATA still queued for it at
// the daemon (it reads nothing while 512 KiB come, more than its socket holds). However it ends, every queued byte either
// reaches it or is counted: a reset (it closes with our bytes unread) is counted before the
// channel's error line; an application that ended only its writing (its last words, then
// SHUT_WR) gets CLOSE sent after its last words and the queued DATA written out, and if it
// then closes without reading, the lingering close counts what it dropped, naming the channel.
TEST_F(DaemonClose, EveryByteQueuedForAnEndingApplicationIsDeliveredOrCounted)
{
    enum class Then { Nothing, Closes, Reads };
    struct Row {
        const char *name;
        const char *last_words;
        bool half_close; // SHUT_WR after its last words, then waits for CLOSE to reach us
        Then then;
        bool end_of_stream; // its error line says code 0, else the reset's or the write's errno
        bool counted;
    };
    const Row rows[] = {
        // Silent, so that its reset is what the daemon reads first.
        {"reset: closes with our bytes unread", "", false, Then::Nothing, false, true},
        {"ends its writing, then closes unread", "bye", true, Then::Closes, true, true},
        {"ends its writing, then reads", "last words", true, Then::Reads, true, false},
    };
    const std::string bytes = vqtest::pattern(0, MIB / 2);
    uint32_t conn = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ++conn;
        const std::string channel = "channel 51:" + std::to_string(conn);
        AppPeer peer = open_channel(conn);
        ASSERT_TRUE(peer.ok());
        // The DATA, then an OPEN for an absent application: its ACK tells that the daemon
        // has taken every byte before it.
        ASSERT_TRUE(ws_.send_frame(OP_BINARY, vqtest::data_packets(APP, conn, bytes, 1600) +
                                                  open_packet(ABSENT_APP, conn)));
        uint8_t type;
        std::string body;
        ASSERT_TRUE(ws_.next_packet(&type, &body, 10000 * SLOW));
        ASSERT_EQ(type, NL_PACKET_ACK);
        ASSERT_EQ(nl_get_le32(body.data()), ABSENT_APP);
        ASSERT_TRUE(peer.send(row.last_words));
        if (row.half_close)
            ASSERT_EQ(shutdown(peer.fd(), SHUT_WR), 0);
        else
            peer.close();

        // The last words, then CLOSE.
        std::string got;
        bool closed = false;
        while (!closed && ws_.next_packet(&type, &body, 10000 * SLOW)) {
            ASSERT_GE(body.size(), 8u);
            ASSERT_EQ(nl_get_le32(body.data() + 4), conn);
            if (type == NL_PACKET_DATA)
                got.append(body, 8, std::string::npos);
            closed = type == NL_PACKET_CLOSE;
        }
        ASSERT_TRUE(closed) << "no CLOSE";
        EXPECT_EQ(got, row.last_words);

        if (row.then == Then::Closes)
            peer.close();
        if (row.then == Then::Reads) {
            ASSERT_TRUE(read_on(peer, 0, 20000 * SLOW));
            EXPECT_EQ(peer.buffered().size(), bytes.size());
            EXPECT_TRUE(peer.buffered() == bytes) << "the bytes differ from what the agent sent";
            EXPECT_TRUE(peer.eof());
            EXPECT_EQ(peer.error(), 0) << "the stream did not end cleanly";
        }

        const std::string error_line = "error in channel 51:" + std::to_string(conn) + " in 1, ";
        ASSERT_TRUE(daemon_->wait_line(error_line));
        EXPECT_EQ(daemon_->find(error_line, "code 0") != "", row.end_of_stream);
        const std::string gone = channel + ": application gone, ";
        if (row.counted) {
            ASSERT_TRUE(daemon_->wait_line(gone, 15000 * SLOW));
            std::string line = daemon_->find(gone);
            size_t at = line.find(gone) + gone.size();
            unsigned long n = strtoul(line.c_str() + at, nullptr, 10);
            EXPECT_GT(n, 0u) << line;
            EXPECT_LE(n, bytes.size()) << line;
            EXPECT_NE(line.find(" bytes of DATA dropped"), std::string::npos) << line;
            if (!row.half_close) {
                // Said before the channel's error line.
                std::vector<std::string> lines = daemon_->lines();
                size_t count_at = 0, error_at = 0;
                for (size_t i = 0; i < lines.size(); ++i) {
                    if (lines[i].find(gone) != std::string::npos)
                        count_at = i;
                    if (lines[i].find(error_line) != std::string::npos)
                        error_at = i;
                }
                EXPECT_LT(count_at, error_at);
            }
        } else {
            usleep(300000 * SLOW);
            EXPECT_EQ(daemon_->find(channel + ":"), "") << "a line of its lingering close";
        }
    }
}

} // namespace
