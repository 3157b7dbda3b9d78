// The I/O thread end to end, in one process per test: rdp_init, the agent's bytes through
// io_nl_receive in odd-sized chunks, real local applications, and a packet writer whose
// DATA packets are completed from another thread through the control pipe, as the static
// channels do. ISOLATED (fixed abstract names) and THREADS.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "alloc.h"
#include "process_threads.h"
#include "rdp_test_util.h"
#include "vqrdpbr-internal.h"
#include "write_completer.h"

namespace rdptest {
namespace {

constexpr int WAIT_MS = 10000;

// Records every packet written by the I/O thread and frees it. DATA packets are completed
// by a thread of the writer's own unless auto_complete is off. A packet for which
// hold_when returns true keeps the I/O thread inside the writer until release().
class ThreadedWriter {
  public:
    ThreadedWriter()
    {
        current = this;
        io_nl_write = &ThreadedWriter::write;
    }
    ~ThreadedWriter()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        io_nl_write = nullptr;
        current = nullptr;
    }

    std::atomic<bool> auto_complete{true};
    std::atomic<int> result{0};
    std::function<bool(const Packet &)> hold_when; // set before the thread meets it
    // A packet for which this returns true is refused with -EIO, as by a closed channel;
    // set it only while the thread is held or before it writes.
    std::function<bool(const Packet &)> fail_when;

    std::vector<Packet> packets() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }
    std::vector<std::string> described() const { return rdptest::described(packets()); }
    bool wait(const std::function<bool(const std::vector<Packet> &)> &pred) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(WAIT_MS),
                                 [&] { return pred(packets_); });
    }
    bool wait_count(size_t n) const
    {
        return wait([n](const std::vector<Packet> &p) { return p.size() >= n; });
    }
    bool wait_held() const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] { return held_; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    // The write-complete command of one DATA packet, sent from the calling thread.
    static int complete(uint32_t app, uint32_t conn, uint32_t size)
    {
        return vqtest::send_write_complete(app, conn, size);
    }

  private:
    static int write(void *packet, uint32_t size, void *)
    {
        return current->record(parse(std::string(static_cast<char *>(packet), size)), packet);
    }

    int record(Packet p, void *packet)
    {
        vq_free(packet);
        std::unique_lock<std::mutex> lock(mutex_);
        bool hold = hold_when && hold_when(p);
        if (p.type == NL_PACKET_DATA && auto_complete)
            completer_.push(nullptr, p.app, p.conn, static_cast<uint32_t>(p.payload.size()));
        packets_.push_back(std::move(p));
        changed_.notify_all();
        if (hold) {
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] { return released_; });
        }
        if (fail_when && fail_when(packets_.back()))
            return -EIO;
        return result;
    }

    static ThreadedWriter *current;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Packet> packets_;
    bool held_ = false;
    bool released_ = false;
    vqtest::WriteCompleter completer_;
};

ThreadedWriter *ThreadedWriter::current = nullptr;

using vqtest::thread_count;

class IoThreadTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        writer = std::make_unique<ThreadedWriter>();
        ASSERT_EQ(rdp_init(), 0);
        initial_writer = rdp_logger.writer;
        initial_level = rdp_logger.level;
        initial_format = rdp_logger.format ? rdp_logger.format : "";
        log.attach(LOG_LEVEL_DEBUG, false);
    }

    void TearDown() override
    {
        if (!write_end_closed) {
            uint8_t stop = IO_CONTROL_STOP;
            notify_thread(control_pipe[1], &stop, 1);
        }
        EXPECT_TRUE(join());
        writer.reset();
        log.detach();
    }

    // Joins the I/O thread, at most WAIT_MS.
    bool join()
    {
        if (joined)
            return true;
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += WAIT_MS / 1000;
        joined = pthread_timedjoin_np(io_thread, nullptr, &deadline) == 0;
        return joined;
    }

    // The agent's bytes, delivered in chunks of the given size as a client thread would.
    void agent(const std::string &bytes, size_t chunk = 5)
    {
        for (size_t off = 0; off < bytes.size(); off += chunk) {
            std::string part = bytes.substr(off, chunk);
            ASSERT_EQ(io_nl_receive(reinterpret_cast<const uint8_t *>(part.data()), part.size()), 0);
        }
    }

    void command(const std::string &bytes)
    {
        ASSERT_EQ(notify_thread(control_pipe[1], bytes.data(), bytes.size()), 0);
    }

    // Waits until the thread has ended by itself.
    void expect_finished()
    {
        EXPECT_TRUE(log.wait_for("finished: 0", 'D'));
        EXPECT_TRUE(join());
        EXPECT_EQ(operate_check(&rdp_logger), 0);
    }

    void open_session()
    {
        agent(init_packet(2), 3);
        ASSERT_TRUE(writer->wait_count(1));
    }

    std::unique_ptr<ThreadedWriter> writer;
    LogCapture log;
    bool write_end_closed = false;
    bool joined = false;
    log_writer initial_writer = nullptr;
    int initial_level = -1;
    std::string initial_format;
};

TEST_F(IoThreadTest, StartUpLogsToStandardErrorAtErrorLevelAndRunsOnce)
{
    // As rdp_init left the logger, before the fixture's capture.
    EXPECT_EQ(initial_writer, &stderr_writer);
    EXPECT_EQ(initial_level, LOG_LEVEL_ERROR);
    EXPECT_EQ(initial_format, "%v: %F:%l: %m%n");
    EXPECT_EQ(operate_check(&rdp_logger), 1);

    // A second start-up, as from a second entry point, reuses the first.
    pthread_t first = io_thread;
    size_t threads = thread_count();
    EXPECT_EQ(rdp_init(), 0);
    EXPECT_EQ(thread_count(), threads);
    EXPECT_TRUE(pthread_equal(first, io_thread));
}

// A start-up whose thread cannot start returns that error, logs it to standard error, and
// a second call gives the same result without starting anything.
TEST(RdpStartUpDeathTest, FailedThreadStartIsReturnedAndKept)
{
#ifdef VQ_UNDER_EMULATOR
    // qemu-user tries to map the whole stack instead of refusing it.
    GTEST_SKIP() << "qemu-user cannot refuse the oversized stack";
#endif
    EXPECT_EXIT(
        {
            // No thread fits into a default stack of this size.
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, size_t(1) << 46);
            pthread_setattr_default_np(&attr);
            int first = rdp_init();
            int second = rdp_init();
            _exit(first != 0 && second == first && fcntl(control_pipe[1], F_GETFD) != -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "E: .*pthread_create: [0-9]+");
}

TEST_F(IoThreadTest, EchoThroughAnApplicationWithTheStreamInOddChunks)
{
    LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
    ASSERT_TRUE(app.ok());
    std::string stream = init_packet(2) + open_packet(7, 1) + data_packet(7, 1, "hello world");
    agent(stream, 3);
    ASSERT_TRUE(writer->wait_count(3));
    auto packets = writer->packets();
    EXPECT_EQ(describe(packets[0]), "INIT v2");
    EXPECT_EQ(describe(packets[1]), "ACK 7:1 0");
    EXPECT_EQ(packets[2].payload, "hello world");
    EXPECT_TRUE(log.wait_for("Write complete for channel 7:1, size 11", 'D'));

    // More, in 7-byte chunks, across packet boundaries.
    agent(data_packet(7, 1, "second") + data_packet(7, 1, "third"), 7);
    ASSERT_TRUE(writer->wait([](const std::vector<Packet> &p) {
        std::string all;
        for (size_t i = 2; i < p.size(); ++i)
            all += p[i].payload;
        return all == "hello worldsecondthird";
    }));
}

TEST_F(IoThreadTest, ApplicationThatClosesGetsAClose)
{
    LocalApp app(AppAddress::app_abstract(7), Script{Step::close()});
    ASSERT_TRUE(app.ok());
    agent(init_packet(2) + open_packet(7, 1));
    ASSERT_TRUE(writer->wait_count(3));
    EXPECT_EQ(writer->described(), (std::vector<std::string>{"INIT v2", "ACK 7:1 0", "CLOSE 7:1"}));
    EXPECT_TRUE(log.has("Channel 7:1 closed", 'D'));
}

TEST_F(IoThreadTest, ApplicationResetGetsAClose)
{
    AppListener listener(7);
    ASSERT_TRUE(listener.ok());
    agent(init_packet(2) + open_packet(7, 1));
    ASSERT_TRUE(writer->wait_count(2));
    AppPeer peer(listener.accept_fd());
    ASSERT_TRUE(peer.ok());
    agent(data_packet(7, 1, "never read"));
    pollfd p = {peer.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, WAIT_MS), 1);
    peer.close(); // with bytes unread: the plug-in's side sees ECONNRESET
    ASSERT_TRUE(writer->wait_count(3));
    EXPECT_EQ(writer->described().back(), "CLOSE 7:1");
    EXPECT_TRUE(log.has("Peer for channel 7:1 died", 'D'));
}

TEST_F(IoThreadTest, ReadingPausesAt64KiBInFlightAndResumesOnCompletion)
{
    writer->auto_complete = false;
    writer->hold_when = [](const Packet &p) {
        return p.type == NL_PACKET_ACK && p.app == 7;
    };
    AppListener listener(7);
    LocalApp echo(AppAddress::app_abstract(8), Script{Step::echo()});
    ASSERT_TRUE(listener.ok() && echo.ok());
    agent(init_packet(2) + open_packet(7, 1));

    // With the I/O thread held at the ACK, the application's bytes all wait on the socket:
    // every read then takes the most it may, 8192 bytes.
    ASSERT_TRUE(writer->wait_held());
    AppPeer peer(listener.accept_fd());
    ASSERT_TRUE(peer.ok());
    const size_t total = 80000;
    ASSERT_TRUE(peer.send(vqtest::pattern(0, total)));
    writer->release();

    auto data_of = [](const std::vector<Packet> &packets) {
        std::vector<std::string> out;
        for (const auto &p : packets)
            if (p.type == NL_PACKET_DATA && p.app == 7)
                out.push_back(p.payload);
        return out;
    };
    // A round trip through another application proves the loop went on meanwhile.
    auto round_trip = [&](uint32_t conn) {
        agent(open_packet(8, conn) + data_packet(8, conn, "ping"));
        ASSERT_TRUE(writer->wait([conn](const std::vector<Packet> &p) {
            for (const auto &q : p)
                if (q.type == NL_PACKET_DATA && q.app == 8 && q.conn == conn)
                    return true;
            return false;
        }));
    };

    ASSERT_TRUE(writer->wait([&](const std::vector<Packet> &p) { return data_of(p).size() >= 8; }));
    round_trip(1);
    auto data = data_of(writer->packets());
    ASSERT_EQ(data.size(), 8u);
    for (const auto &d : data)
        EXPECT_EQ(d.size(), 8192u);

    // One completion brings the count below the mark: one more read, then paused again.
    ASSERT_EQ(ThreadedWriter::complete(7, 1, 8192), 0);
    ASSERT_TRUE(writer->wait([&](const std::vector<Packet> &p) { return data_of(p).size() >= 9; }));
    round_trip(2);
    EXPECT_EQ(data_of(writer->packets()).size(), 9u);

    ASSERT_EQ(ThreadedWriter::complete(7, 1, 8 * 8192), 0);
    ASSERT_TRUE(writer->wait([&](const std::vector<Packet> &p) { return data_of(p).size() >= 10; }));
    std::string all;
    for (const auto &d : data_of(writer->packets()))
        all += d;
    EXPECT_EQ(all, vqtest::pattern(0, total));
}

TEST_F(IoThreadTest, StopCommandEndsTheThreadAfterOneMoreParse)
{
    // Bytes that arrived without their notify are parsed in the round of the stop.
    std::string init = init_packet(2);
    ASSERT_EQ(pthread_mutex_lock(&receive_mutex), 0);
    iobuf_write(receive_buf, init.data(), init.size());
    ASSERT_EQ(pthread_mutex_unlock(&receive_mutex), 0);
    command(std::string(1, IO_CONTROL_STOP));
    expect_finished();
    EXPECT_TRUE(log.has("Received stop command", 'D'));
    EXPECT_EQ(writer->described(), (std::vector<std::string>{"INIT v2"}));
}

TEST_F(IoThreadTest, CommandsArrivingTogetherAreHandledOneByOneInOrder)
{
    std::string complete(1, IO_CONTROL_WRITE_COMPLETE);
    uint32_t app = 5, conn = 6, size = 1;
    complete.append(reinterpret_cast<char *>(&app), 4);
    complete.append(reinterpret_cast<char *>(&conn), 4);
    complete.append(reinterpret_cast<char *>(&size), 4);
    command(std::string(2, IO_CONTROL_NOTIFY) + complete + std::string(1, IO_CONTROL_STOP));
    expect_finished();
    auto lines = log.lines();
    auto at = [&](const std::string &text) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos)
                return i;
        return lines.size();
    };
    EXPECT_LT(at("Message for absent channel 5:6"), at("Received stop command"));
    EXPECT_LT(at("Received stop command"), lines.size());
}

TEST_F(IoThreadTest, DisconnectDropsEveryChannelWithoutClose)
{
    LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
    ASSERT_TRUE(app.ok());
    agent(init_packet(2) + open_packet(7, 1) + open_packet(7, 2));
    ASSERT_TRUE(writer->wait_count(3));

    command(std::string(1, IO_CONTROL_DISCONNECT));
    ASSERT_TRUE(app.wait_closed(2));
    // The session is uninitialised until the agent sends INIT again.
    agent(data_packet(7, 1, "lost"));
    ASSERT_TRUE(log.wait_for("Received packet before initialization", 'W'));
    agent(init_packet(2) + open_packet(7, 1) + data_packet(7, 1, "again"));
    ASSERT_TRUE(writer->wait_count(6));
    EXPECT_EQ(writer->described(),
              (std::vector<std::string>{"INIT v2", "ACK 7:1 0", "ACK 7:2 0", "INIT v2",
                                        "ACK 7:1 0", "DATA 7:1 [5]"}));
}

// A session that ends while the thread is busy in a round, and the next one whose INIT and
// OPEN are delivered before that round is over: the old channels are dropped before the new
// bytes are parsed, so the ended session's DISCONNECT does not undo the new one.
TEST_F(IoThreadTest, NextSessionParsedOnlyOnceTheEndedOneIsDropped)
{
    LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
    ASSERT_TRUE(app.ok());
    agent(init_packet(2) + open_packet(7, 1));
    ASSERT_TRUE(writer->wait_count(2));
    // The echo keeps the thread inside the writer, in the round that read it.
    writer->hold_when = [](const Packet &p) { return p.type == NL_PACKET_DATA; };
    agent(data_packet(7, 1, "ping"));
    ASSERT_TRUE(writer->wait_held());
    ASSERT_EQ(rdp_end_session(), 0);
    agent(init_packet(2) + open_packet(7, 2));
    writer->release();

    ASSERT_TRUE(writer->wait_count(5)) << ::testing::PrintToString(writer->described());
    agent(data_packet(7, 2, "pong"));
    ASSERT_TRUE(writer->wait_count(6)) << ::testing::PrintToString(writer->described());
    EXPECT_EQ(writer->described(),
              (std::vector<std::string>{"INIT v2", "ACK 7:1 0", "DATA 7:1 [4]", "INIT v2",
                                        "ACK 7:2 0", "DATA 7:2 [4]"}));
}

// The channels of a session close while its application streams: until the thread handles
// the DISCONNECT, every write of that session is refused. Those packets are dropped, the
// thread runs on, and the next session is served.
TEST_F(IoThreadTest, RefusedWritesOfAnEndedSessionAreDroppedAndTheNextSessionIsServed)
{
    constexpr size_t STREAM = 1 << 20;
    LocalApp streamer(AppAddress::app_abstract(7),
                      Script{Step::expect(2), Step::send_count(STREAM)});
    LocalApp echo(AppAddress::app_abstract(8), Script{Step::echo()});
    ASSERT_TRUE(streamer.ok());
    ASSERT_TRUE(echo.ok());
    agent(init_packet(2) + open_packet(7, 1));
    ASSERT_TRUE(writer->wait_count(2));
    writer->hold_when = [](const Packet &p) { return p.type == NL_PACKET_DATA; };
    agent(data_packet(7, 1, "go"));
    ASSERT_TRUE(writer->wait_held());
    // The session ends with the thread inside the writer: from here on its channel refuses.
    writer->hold_when = nullptr;
    writer->fail_when = [](const Packet &p) { return p.conn == 1; };
    ASSERT_EQ(rdp_end_session(), 0);
    agent(init_packet(2) + open_packet(8, 2));
    writer->release();

    auto served = [](const std::vector<Packet> &ps) {
        return std::any_of(ps.begin(), ps.end(), [](const Packet &p) {
            return p.type == NL_PACKET_ACK && p.conn == 2;
        });
    };
    ASSERT_TRUE(writer->wait(served)) << ::testing::PrintToString(writer->described());
    agent(data_packet(8, 2, "pong"));
    ASSERT_TRUE(writer->wait([](const std::vector<Packet> &ps) {
        return ps.back().type == NL_PACKET_DATA && ps.back().conn == 2;
    })) << ::testing::PrintToString(writer->described());

    // The streamed DATA of the ended session (at least the held one) were refused; the
    // rest is the two sessions' exchange.
    std::vector<std::string> next;
    size_t ended = 0;
    for (const Packet &p : writer->packets()) {
        if (p.conn == 1 && p.type == NL_PACKET_DATA)
            ++ended;
        else
            next.push_back(vqtest::describe(p));
    }
    EXPECT_GE(ended, 1u);
    EXPECT_EQ(next, (std::vector<std::string>{"INIT v2", "ACK 7:1 0", "INIT v2", "ACK 8:2 0",
                                              "DATA 8:2 [4]"}));
    EXPECT_GE(log.count("Dropped a packet of the ended session: -5", 'D'), 1u);
    EXPECT_FALSE(log.has("VirtualChannelWrite", 'E'));
    EXPECT_EQ(operate_check(&rdp_logger), 1);
}

TEST_F(IoThreadTest, UndefinedCommandEndsTheThread)
{
    command(std::string(1, 7));
    expect_finished();
    EXPECT_TRUE(log.has("Error occured in control channel for I/O in 2, code -1", 'E'));
}

TEST_F(IoThreadTest, ClosedWriteEndEndsTheThread)
{
    writer->auto_complete = false;
    ASSERT_EQ(close(control_pipe[1]), 0);
    write_end_closed = true;
    expect_finished();
    EXPECT_TRUE(log.has("Control channel for I/O closed", 'D'));
}

TEST_F(IoThreadTest, RefusedWriteEndsTheThreadForGood)
{
    writer->result = 5;
    agent(init_packet(2));
    expect_finished();
    EXPECT_TRUE(log.has("VirtualChannelWrite: 5", 'E'));
    // The bytes that caused it stay where they were.
    ASSERT_EQ(pthread_mutex_lock(&receive_mutex), 0);
    EXPECT_EQ(iobuf_size(receive_buf), 9u);
    ASSERT_EQ(pthread_mutex_unlock(&receive_mutex), 0);
}

TEST_F(IoThreadTest, FailedDataPacketEndsTheThread)
{
    LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
    ASSERT_TRUE(app.ok());
    agent(init_packet(2) + open_packet(7, 1));
    ASSERT_TRUE(writer->wait_count(2));
    writer->result = 1;
    agent(data_packet(7, 1, "x"));
    expect_finished();
    EXPECT_TRUE(log.has("VirtualChannelWrite: 1", 'E'));
    EXPECT_EQ(writer->described().back(), "DATA 7:1 [1]");
}

} // namespace
} // namespace rdptest
