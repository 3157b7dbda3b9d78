// What a channel closed by the agent leaves behind while its socket writes out, counted: the
// engine on the test thread, an application that never reads, and every block of the engine
// and the core library counted through --wrap on the allocator. ISOLATED: fixed abstract
// names.
#include "alloc_fail.h"
#include "engine_fixture.h"
#include "live_blocks.h"

namespace rdptest {
namespace {

class LingerTest : public EngineTest {
  protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_TRUE(listener.ok());
        start_session();
        blocks_before = vqtest::live_blocks();
        fds_before = vqtest::open_fds();
        feed(open_packet(7, 1));
        peer = AppPeer(listener.accept_fd());
        ASSERT_TRUE(peer.ok());
        ASSERT_EQ(sent(), std::vector<std::string>{"ACK 7:1 0"});
        fds_before.insert(peer.fd());
    }
    void TearDown() override
    {
        fdchan_linger_test_limit(0);
        EngineTest::TearDown();
    }
    // 1 MiB of DATA and the CLOSE, as one chunk.
    void close_with_backlog()
    {
        std::string bytes(1 << 20, 'v');
        std::string stream = vqtest::data_packets(7, 1, bytes, 1600);
        feed(stream + close_packet(7, 1));
        EXPECT_EQ(io_find_channel(7, 1), nullptr); // ended for the protocol at once
    }
    bool released()
    {
        return vqtest::open_fds() == fds_before && vqtest::live_blocks() == blocks_before;
    }

    AppListener listener{7};
    AppPeer peer;
    long blocks_before = 0;
    std::set<int> fds_before;
};

TEST_F(LingerTest, ApplicationThatNeverReadsLeavesNothingAfterTheLimit)
{
    fdchan_linger_test_limit(200);
    close_with_backlog();
    vqtest::run_passes(ev, 3);
    EXPECT_FALSE(released());
    EXPECT_TRUE(vqtest::run_until(ev, [&] { return released(); }));
    EXPECT_TRUE(log.has("channel 7:1: nothing written for 200 ms", 'E'));
    EXPECT_TRUE(sent().empty()); // nothing answered the CLOSE
}

// An application that reads everything and then keeps its socket open: its end of stream
// comes after the last byte, the socket is closed once the limit has passed from then, and
// nothing of the channel is left; no byte was lost, so nothing says "dropped".
TEST_F(LingerTest, ApplicationThatNeverClosesLeavesNothingAfterTheLimit)
{
    fdchan_linger_test_limit(200);
    close_with_backlog();
    EXPECT_TRUE(vqtest::run_until(ev, [&] { return !peer.pump(); }));
    EXPECT_TRUE(peer.eof());
    EXPECT_EQ(peer.error(), 0);
    EXPECT_EQ(peer.buffered().size(), (size_t)1 << 20);
    EXPECT_FALSE(released()); // waits for the application's close
    EXPECT_TRUE(vqtest::run_until(ev, [&] { return released(); }));
    EXPECT_TRUE(log.has("channel 7:1: still open 200 ms after its end of stream, closed", 'E'));
    EXPECT_FALSE(log.has("dropped"));
    EXPECT_TRUE(sent().empty());
}

TEST_F(LingerTest, ResetLeavesNothingAtOnce)
{
    close_with_backlog();
    vqtest::run_passes(ev, 3);
    EXPECT_FALSE(released());
    feed(init_packet(2));
    EXPECT_TRUE(released());
    EXPECT_EQ(sent(), std::vector<std::string>{"INIT v2"});
}

} // namespace
} // namespace rdptest
