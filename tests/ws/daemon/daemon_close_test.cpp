// vqrdpws and the agent's CLOSE: the bytes of the DATA before it reach the application, then
// the end of stream, however the two arrive (one WebSocket message, two messages of one TCP
// write) and however late the application reads; the channel itself ends at once (the same
// app:conn opens afresh, later DATA goes nowhere). A reset still drops what is queued.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_peer.h"
#include "harness.h"
#include "nlwire.h"
#include "nl_codec.h"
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
    AppPeer open_channel(uint32_t conn)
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
        return AppPeer(fd);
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
    const std::string bytes = vqtest::pattern(0, 4 * MIB);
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

} // namespace
