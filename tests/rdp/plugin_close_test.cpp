// A channel's end over both bindings of the full build. A CLOSE from the agent after its
// last DATA: the application gets every byte sent before the CLOSE, in order, then the end
// of the stream, while the channel itself ends at once; its socket closes once the
// application has closed too. An application that closes while the agent's DATA is on its
// way: what it wrote still reaches the agent, then the CLOSE. The application is the test's
// own socket, read only when the test says so, or one of the applications of ending_app.h.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "app_peer.h"
#include "binding_fixture.h"
#include "ending_app.h"
#include "eventually.h"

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

    // The application's end of its socket is closed (as an application does at its end of
    // stream); then the plug-in's goes too, at once, and the descriptors are as before the
    // last OPEN.
    void expect_closed_after_application(AppPeer &peer)
    {
        peer.close();
        EXPECT_TRUE(fds_become(fds_before_open, 3000));
    }
    // Packets written until n ACKs are among them; the ACKs, described.
    std::vector<std::string> acks_written(size_t n)
    {
        std::vector<std::string> acks;
        for (const Packet &p : written([n](const std::vector<Packet> &seen) {
                 size_t count = 0;
                 for (const Packet &q : seen)
                     count += q.type == NL_PACKET_ACK;
                 return count >= n;
             }))
            if (p.type == NL_PACKET_ACK)
                acks.push_back(vqtest::describe(p));
        return acks;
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
        expect_closed_after_application(peer);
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
    expect_closed_after_application(peer);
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

    EXPECT_TRUE(lib.wait_for("channel 7:1: nothing written for 300 ms", 'E'));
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

// Applications as they behave at their channel's end, 20 channels of each at once (one
// connection each), each sent 250,000 bytes of DATA and then CLOSE in one delivery: every
// byte in order, then a clean end of stream; only one that never reads loses bytes, and the
// loss is logged; every descriptor goes.
TEST_P(CloseTest, EveryApplicationEndingEndsCleanly)
{
    const size_t bytes = 250000;
    const uint32_t repeats = 20;
    ASSERT_NO_FATAL_FAILURE(start());
    auto set_limit = lib.function<void (*)(unsigned)>("fdchan_linger_test_limit");
    ASSERT_NE(set_limit, nullptr);
    for (const vqtest::EndingCase &row : vqtest::ending_cases()) {
        SCOPED_TRACE(row.name);
        // The write bound shortened where it ends the linger; the wait after the end of
        // stream is short as it is (2 s), far above the time an application needs to read
        // the rest on a loaded machine. The late reader meets neither.
        bool never_reads = row.ending == vqtest::Ending::NeverReads;
        bool never_closes = row.ending == vqtest::Ending::NeverCloses;
        set_limit(never_reads ? 300 : 0);
        lib.clear_log();
        const std::set<int> fds_before = vqtest::open_fds();

        // Opened in batches the application's accept queue holds (its backlog is 16).
        const uint32_t batch = 10;
        std::vector<std::unique_ptr<vqtest::EndingApp>> apps;
        std::vector<std::string> sent;
        std::string stream;
        for (uint32_t first = 1; first <= repeats; first += batch) {
            std::string opens;
            std::vector<std::string> expected_acks;
            for (uint32_t conn = first; conn < first + batch && conn <= repeats; conn++) {
                opens += open_packet(APP, conn);
                expected_acks.push_back("ACK 7:" + std::to_string(conn) + " 0");
            }
            ASSERT_NO_FATAL_FAILURE(deliver(opens));
            ASSERT_EQ(acks_written(expected_acks.size()), expected_acks);
            for (uint32_t conn = first; conn < first + batch && conn <= repeats; conn++) {
                int fd = listener.accept_fd(); // in the order of the OPENs
                ASSERT_GE(fd, 0);
                apps.push_back(std::make_unique<vqtest::EndingApp>(fd, row.ending));
                sent.push_back(vqtest::pattern(conn * 7, bytes));
                stream +=
                    vqtest::data_packets(APP, conn, sent.back(), 1600) + close_packet(APP, conn);
            }
        }
        ASSERT_NO_FATAL_FAILURE(deliver(stream));

        for (uint32_t i = 0; i < repeats; i++) {
            SCOPED_TRACE("connection " + std::to_string(i + 1));
            ASSERT_TRUE(apps[i]->wait(20000));
            vqtest::check_clean_end(apps[i]->result(), sent[i], row);
        }
        apps.clear();
        EXPECT_TRUE(fds_become(fds_before, 3000));
        EXPECT_EQ(lib.has("dropped"), row.loses_bytes);
        // At ERROR, the level the plug-ins' log keeps: the bounds' own lines, one for each
        // channel that met one, and nothing else.
        size_t stalled = lib.count("nothing written for 300 ms", 'E');
        size_t kept_open = lib.count("still open 2000 ms after its end of stream, closed", 'E');
        EXPECT_EQ(stalled, never_reads ? repeats : 0);
        EXPECT_EQ(kept_open, never_closes ? repeats : 0);
        EXPECT_EQ(lib.count("", 'E'), stalled + kept_open) << lib.lines().front();
    }
}

// The dynamic channel's writes, held while closed: the client takes no data, and the
// plug-in's I/O thread waits in its write as it would behind a congested channel.
class WriteGate {
  public:
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = false;
        changed_.notify_all();
    }
    void write(const uint8_t *data, size_t size)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !closed_; });
        bytes_.append(reinterpret_cast<const char *>(data), size);
        changed_.notify_all();
    }
    // The packets written from the start, once pred holds for them (or after max_ms).
    std::vector<Packet> packets(const std::function<bool(const std::vector<Packet> &)> &pred,
                                int max_ms = 10000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        std::vector<Packet> seen;
        changed_.wait_for(lock, std::chrono::milliseconds(max_ms), [&] {
            seen = vqtest::parse_stream(bytes_).packets;
            return pred(seen);
        });
        return seen;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    std::string bytes_;
};

bool closed(const std::vector<Packet> &seen, uint32_t conn)
{
    return std::any_of(seen.begin(), seen.end(), [&](const Packet &p) {
        return p.type == NL_PACKET_CLOSE && p.app == APP && p.conn == conn;
    });
}

// An application writes more than its socket holds while the agent's side takes no data,
// and closes without reading; the agent's DATA then arrives, and its write finds the
// application gone. Once the agent's side takes data again, everything the application
// wrote reaches it in order, then the CLOSE; the DATA that could not be written is counted
// in one line.
TEST_P(CloseTest, ApplicationsLastWordsReachTheAgentWhenAWriteToItFails)
{
    WriteGate gate;
    if (dynamic()) {
        dyn.on_write = [&](const std::string &, const uint8_t *data, size_t size) {
            gate.write(data, size);
        };
        ASSERT_NO_FATAL_FAILURE(enter());
        started = true;
        lib.capture();
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_NO_FATAL_FAILURE(deliver(init_packet(2)));
        ASSERT_EQ(described(gate.packets([](const auto &seen) { return !seen.empty(); })),
                  std::vector<std::string>{"INIT v2"});
    } else {
        ASSERT_NO_FATAL_FAILURE(start());
    }
    const std::string for_the_application = "lost with the application";
    for (uint32_t conn = 1; conn <= 3; conn++) {
        SCOPED_TRACE("connection " + std::to_string(conn));
        lib.clear_log();
        ASSERT_NO_FATAL_FAILURE(deliver(open_packet(APP, conn)));
        AppPeer peer(listener.accept_fd());
        ASSERT_TRUE(peer.ok());
        if (dynamic()) {
            auto acked = [&](const std::vector<Packet> &seen) {
                return std::any_of(seen.begin(), seen.end(), [&](const Packet &p) {
                    return p.type == NL_PACKET_ACK && p.conn == conn && p.status == 0;
                });
            };
            ASSERT_TRUE(acked(gate.packets(acked)));
            gate.close();
        } else {
            ASSERT_EQ(acks_written(1), std::vector<std::string>{"ACK 7:" + std::to_string(conn) + " 0"});
        }

        // The static client completes no write meanwhile: reading pauses at the bytes in
        // flight.
        const size_t total = vqtest::write_until_full(peer.fd());
        ASSERT_GT(total, (size_t)IO_INFLIGHT_LIMIT);
        peer.close();

        std::vector<Packet> seen;
        if (dynamic()) {
            // The data callback would wait for the writer's lock, which the held write keeps:
            // the DATA goes to the receive buffer as that callback hands it on, so that the
            // thread finds it as soon as its write returns.
            auto receive = lib.function<int (*)(const uint8_t *, uint64_t)>("io_nl_receive");
            ASSERT_NE(receive, nullptr);
            const std::string packet = data_packet(APP, conn, for_the_application);
            ASSERT_EQ(receive(reinterpret_cast<const uint8_t *>(packet.data()), packet.size()), 0);
            gate.open();
            seen = gate.packets([&](const auto &s) { return closed(s, conn); });
        } else {
            ASSERT_NO_FATAL_FAILURE(deliver(data_packet(APP, conn, for_the_application)));
            // Its write is tried before the client takes data again.
            EXPECT_TRUE(lib.wait_for("Received data packet: channel: 7:" + std::to_string(conn)));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            seen = written([&](const auto &s) { return closed(s, conn); });
        }
        std::string relayed, last;
        for (const Packet &p : seen) {
            if (p.conn != conn || p.type == NL_PACKET_ACK)
                continue;
            if (p.type == NL_PACKET_DATA)
                relayed += p.payload;
            last = vqtest::describe(p);
        }
        EXPECT_EQ(relayed.size(), total);
        EXPECT_TRUE(relayed == vqtest::pattern(0, total)) << "bytes lost or out of order";
        EXPECT_EQ(last, "CLOSE 7:" + std::to_string(conn)); // after the last DATA
        EXPECT_TRUE(lib.wait_for("channel 7:" + std::to_string(conn) + ": application gone, " +
                                     std::to_string(for_the_application.size()) +
                                     " bytes of DATA dropped",
                                 'E'));
    }
}

// Bytes in the application's receive queue, not read yet.
size_t unread(int fd)
{
    int n = 0;
    return ioctl(fd, SIOCINQ, &n) == 0 ? (size_t)n : 0;
}

// The application's end is read while the agent's DATA for it is still queued (its socket
// is full: it has not read yet). An application that ended only its writing and reads on
// gets every byte, then its end of stream; one that is gone has what was dropped counted,
// at ERROR, whether the plug-in reads its end of stream (the lingering close counts then) or
// a reset. Either way its own last words reach the agent, then the CLOSE.
TEST_P(CloseTest, DataQueuedForAnApplicationAtItsEndIsWrittenOrCounted)
{
    enum class Then { ReadsAll, Closes, Resets };
    struct Case {
        const char *name;
        bool ends_writing; // shutdown(SHUT_WR) first
        Then then;
    };
    const Case cases[] = {
        {"ends its writing, then reads everything", true, Then::ReadsAll},
        {"ends its writing, then closes without reading", true, Then::Closes},
        {"closes without reading (a reset)", false, Then::Resets},
    };
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string sent = pattern(1 << 20);
    uint32_t conn = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        conn++;
        const std::string ch = "7:" + std::to_string(conn);
        lib.clear_log();
        const std::set<int> fds_before = vqtest::open_fds();
        ASSERT_NO_FATAL_FAILURE(deliver(open_packet(APP, conn)));
        AppPeer peer(listener.accept_fd());
        ASSERT_TRUE(peer.ok());
        ASSERT_EQ(acks_written(1), std::vector<std::string>{"ACK " + ch + " 0"});

        ASSERT_TRUE(peer.send("request"));
        const std::string stream = vqtest::data_packets(APP, conn, sent, 1600);
        ASSERT_NO_FATAL_FAILURE(deliver(stream));
        // Every DATA handled, and the socket full: the rest waits in the plug-in.
        const size_t packets = vqtest::parse_stream(stream).packets.size();
        ASSERT_TRUE(vqtest::eventually(
            [&] { return lib.count("Received data packet: channel: " + ch + ",") == packets; },
            10000));
        size_t queued = 0;
        for (int stable = 0; stable < 25; stable++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            size_t now = unread(peer.fd());
            if (now != queued)
                stable = 0;
            queued = now;
        }
        ASSERT_GT(queued, 0u);
        ASSERT_LT(queued, sent.size());

        if (c.ends_writing) {
            ASSERT_EQ(shutdown(peer.fd(), SHUT_WR), 0);
        } else {
            queued = unread(peer.fd());
            peer.close(); // unread bytes: the plug-in's read fails with ECONNRESET
        }
        // The application's words, then the CLOSE.
        std::string relayed, last;
        for (const Packet &p : written([&](const auto &seen) { return closed(seen, conn); })) {
            if (p.type == NL_PACKET_DATA)
                relayed += p.payload;
            last = vqtest::describe(p);
        }
        EXPECT_EQ(relayed, "request");
        EXPECT_EQ(last, "CLOSE " + ch);

        if (c.then == Then::ReadsAll) {
            ASSERT_TRUE(read_to_end(peer));
            EXPECT_EQ(peer.error(), 0);
            EXPECT_EQ(peer.buffered().size(), sent.size());
            EXPECT_TRUE(peer.buffered() == sent);
            EXPECT_FALSE(lib.has("dropped")) << lib.lines().front();
        } else {
            if (c.then == Then::Closes) {
                queued = unread(peer.fd());
                peer.close();
            }
            EXPECT_TRUE(lib.wait_for("channel " + ch + ": application gone, " +
                                         std::to_string(sent.size() - queued) +
                                         " bytes of DATA dropped",
                                     'E'))
                << lib.lines().back();
            EXPECT_EQ(lib.count("dropped"), 1u);
        }
        peer.close();
        EXPECT_TRUE(fds_become(fds_before, 3000));
    }
}

INSTANTIATE_TEST_SUITE_P(Full, CloseTest,
                         ::testing::Combine(::testing::Values(Build::Full),
                                            ::testing::Values(Binding::Static, Binding::Dynamic)),
                         binding_test_name);

} // namespace
} // namespace standin
