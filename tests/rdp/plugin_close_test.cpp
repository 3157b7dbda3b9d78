// A CLOSE from the agent after its last DATA, over both bindings of the full build: the
// application gets every byte sent before the CLOSE, in order, then the end of the stream,
// while the channel itself ends at once. The application is the test's own socket, read
// only when the test says so.
#include <poll.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "app_peer.h"
#include "binding_fixture.h"

namespace standin {
namespace {

using vqtest::AppListener;
using vqtest::AppPeer;

constexpr uint32_t APP = 7, CONN = 1;

// Bytes that show their own position, so a loss or a reordering is seen.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 7 + i / 251) & 0xFF);
    return s;
}

// Reads until the stream ends; false if it did not end within max_ms.
bool read_to_end(AppPeer &peer, int max_ms = 10000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (peer.pump()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd p = {peer.fd(), POLLIN, 0};
        poll(&p, 1, 20);
    }
    return true;
}

// Whether the process's descriptors become exactly `expected` within max_ms.
bool fds_become(const std::set<int> &expected, int max_ms = 10000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (vqtest::open_fds() != expected) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class CloseTest : public BindingTest {
  protected:
    void SetUp() override
    {
        BindingTest::SetUp();
        ASSERT_TRUE(listener.ok());
    }
    // The I/O thread must be gone before the stand-in client: it may still write (a CLOSE
    // for an application socket the test closed).
    void TearDown() override
    {
        if (started && !stopped)
            stop();
    }
    void stop()
    {
        stopped = true;
        ASSERT_NO_FATAL_FAILURE(terminate());
    }
    // Starts the plug-in; limit_ms, when not 0, shortens every linger limit of the library.
    void start(unsigned limit_ms = 0)
    {
        if (limit_ms != 0) {
            auto set_limit = lib.function<void (*)(unsigned)>("fdchan_linger_test_limit");
            ASSERT_NE(set_limit, nullptr);
            set_limit(limit_ms);
        }
        ASSERT_NO_FATAL_FAILURE(enter());
        started = true;
        lib.capture();
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_NO_FATAL_FAILURE(deliver(init_packet(2)));
        ASSERT_EQ(written(1), std::vector<std::string>{"INIT v2"});
    }
    // Channel APP:CONN opened to a new socket of the test's application.
    void open_channel(AppPeer &peer)
    {
        fds_before_open = vqtest::open_fds();
        ASSERT_NO_FATAL_FAILURE(deliver(open_packet(APP, CONN)));
        peer = AppPeer(listener.accept_fd());
        ASSERT_TRUE(peer.ok());
        ASSERT_EQ(written(1), std::vector<std::string>{"ACK 7:1 0"});
    }
    // The descriptors as before the last OPEN, with the application's end of its socket.
    std::set<int> fds_without_plugin_socket(const AppPeer &peer) const
    {
        std::set<int> fds = fds_before_open;
        fds.insert(peer.fd());
        return fds;
    }

    AppListener listener{APP};
    std::set<int> fds_before_open;
    bool started = false, stopped = false;
};

// DATA and CLOSE in one chunk: the application gets everything, then a clean end. The same
// app:conn is opened afresh for each case: the CLOSE ended the channel.
TEST_P(CloseTest, DataAndCloseInOneChunkReachTheApplication)
{
    struct Case {
        const char *name;
        size_t bytes;
        size_t per_packet;
    };
    const Case cases[] = {
        {"11 bytes", 11, 11},
        {"1 MiB in 1600-byte packets", 1 << 20, 1600},
    };
    ASSERT_NO_FATAL_FAILURE(start());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AppPeer peer;
        ASSERT_NO_FATAL_FAILURE(open_channel(peer));
        const std::string sent = pattern(c.bytes);
        ASSERT_NO_FATAL_FAILURE(
            deliver(vqtest::data_packets(APP, CONN, sent, c.per_packet) + close_packet(APP, CONN)));
        ASSERT_TRUE(read_to_end(peer));
        EXPECT_EQ(peer.error(), 0);
        EXPECT_EQ(peer.buffered().size(), sent.size());
        EXPECT_TRUE(peer.buffered() == sent);
        EXPECT_TRUE(fds_become(fds_without_plugin_socket(peer)));
    }
    EXPECT_FALSE(lib.has("", 'E')) << lib.lines().front();
    EXPECT_FALSE(lib.has("", 'W')) << lib.lines().front();
}

// A backlog of 1 MiB to an application that starts reading late, the CLOSE coming while it
// still waits: every byte in order, then the end of the stream.
TEST_P(CloseTest, BacklogReachesALateReaderThenTheStreamEnds)
{
    ASSERT_NO_FATAL_FAILURE(start());
    AppPeer peer;
    ASSERT_NO_FATAL_FAILURE(open_channel(peer));
    const std::string sent = pattern(1 << 20);
    const size_t quarter = sent.size() / 4;
    for (size_t at = 0; at < sent.size(); at += quarter)
        ASSERT_NO_FATAL_FAILURE(
            deliver(vqtest::data_packets(APP, CONN, sent.substr(at, quarter), 1600)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_NO_FATAL_FAILURE(deliver(close_packet(APP, CONN)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    ASSERT_TRUE(read_to_end(peer));
    EXPECT_EQ(peer.error(), 0);
    EXPECT_EQ(peer.buffered().size(), sent.size());
    EXPECT_TRUE(peer.buffered() == sent);
    EXPECT_TRUE(fds_become(fds_without_plugin_socket(peer)));
}

// The channel opened again while its old socket still lingers: a fresh channel on a new
// socket, relaying both ways; the old socket still gets its bytes; nothing answered the
// CLOSE.
TEST_P(CloseTest, ChannelReopenedWhileTheOldSocketLingers)
{
    ASSERT_NO_FATAL_FAILURE(start());
    AppPeer old_peer;
    ASSERT_NO_FATAL_FAILURE(open_channel(old_peer));
    const std::string sent = pattern(1 << 20);
    ASSERT_NO_FATAL_FAILURE(
        deliver(vqtest::data_packets(APP, CONN, sent, 1600) + close_packet(APP, CONN)));

    AppPeer peer;
    ASSERT_NO_FATAL_FAILURE(open_channel(peer));
    ASSERT_NO_FATAL_FAILURE(deliver(data_packet(APP, CONN, "fresh")));
    ASSERT_TRUE(peer.send("reply"));
    EXPECT_EQ(data_written(5), "reply");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (peer.pump() && peer.buffered().size() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(peer.buffered(), "fresh");

    ASSERT_TRUE(read_to_end(old_peer));
    EXPECT_EQ(old_peer.error(), 0);
    EXPECT_EQ(old_peer.buffered().size(), sent.size());
    EXPECT_TRUE(old_peer.buffered() == sent);

    // The new channel is live: its application's end still ends it with a CLOSE.
    EXPECT_FALSE(peer.eof());
    peer.close();
    EXPECT_EQ(written(1), std::vector<std::string>{"CLOSE 7:1"});
}

// An application that never reads: its socket is closed once the limit has passed without
// progress, the loss logged, the descriptors released; it then finds part of the bytes
// and a clean end.
TEST_P(CloseTest, ApplicationThatNeverReadsIsClosedAfterTheLimit)
{
    ASSERT_NO_FATAL_FAILURE(start(300));
    AppPeer peer;
    ASSERT_NO_FATAL_FAILURE(open_channel(peer));
    const std::string sent = pattern(1 << 20);
    ASSERT_NO_FATAL_FAILURE(
        deliver(vqtest::data_packets(APP, CONN, sent, 1600) + close_packet(APP, CONN)));

    EXPECT_TRUE(lib.wait_for("nothing written for 300 ms", 'W'));
    EXPECT_TRUE(fds_become(fds_without_plugin_socket(peer)));
    ASSERT_TRUE(read_to_end(peer));
    EXPECT_EQ(peer.error(), 0);
    EXPECT_LT(peer.buffered().size(), sent.size());
    EXPECT_TRUE(peer.buffered() == sent.substr(0, peer.buffered().size()));
}

// Resets drop what a lingering socket still holds, at once (long before the limit): the
// session's end, a new INIT, the plug-in's end (its I/O thread stopped).
TEST_P(CloseTest, ResetsDropALingeringSocketAtOnce)
{
    const std::string sent = pattern(1 << 20);
    auto linger = [&](AppPeer &peer) {
        ASSERT_NO_FATAL_FAILURE(open_channel(peer));
        ASSERT_NO_FATAL_FAILURE(
            deliver(vqtest::data_packets(APP, CONN, sent, 1600) + close_packet(APP, CONN)));
    };
    auto dropped = [&](AppPeer &peer) {
        EXPECT_TRUE(fds_become(fds_without_plugin_socket(peer), 3000));
        ASSERT_TRUE(read_to_end(peer, 3000));
        EXPECT_LT(peer.buffered().size(), sent.size());
    };
    ASSERT_NO_FATAL_FAILURE(start());
    {
        SCOPED_TRACE("session end");
        AppPeer peer;
        ASSERT_NO_FATAL_FAILURE(linger(peer));
        ASSERT_NO_FATAL_FAILURE(disconnect());
        ASSERT_NO_FATAL_FAILURE(dropped(peer));
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_NO_FATAL_FAILURE(deliver(init_packet(2)));
        ASSERT_EQ(written(1), std::vector<std::string>{"INIT v2"});
    }
    {
        SCOPED_TRACE("INIT reset");
        AppPeer peer;
        ASSERT_NO_FATAL_FAILURE(linger(peer));
        ASSERT_NO_FATAL_FAILURE(deliver(init_packet(2)));
        ASSERT_NO_FATAL_FAILURE(dropped(peer));
        ASSERT_EQ(written(1), std::vector<std::string>{"INIT v2"});
    }
    {
        SCOPED_TRACE("plug-in end");
        AppPeer peer;
        ASSERT_NO_FATAL_FAILURE(linger(peer));
        ASSERT_NO_FATAL_FAILURE(stop());
        ASSERT_NO_FATAL_FAILURE(dropped(peer));
    }
}

INSTANTIATE_TEST_SUITE_P(Full, CloseTest,
                         ::testing::Combine(::testing::Values(Build::Full),
                                            ::testing::Values(Binding::Static, Binding::Dynamic)),
                         binding_test_name);

} // namespace
} // namespace standin
