// vqrdpws at its bounds toward applications, as a process with clients on raw sockets.
// An application that does not read while its client sends: the daemon stops reading that
// client, so its resident memory stays under 64 MiB however much is sent, another client's
// echo answers meanwhile, and once the application reads it receives every byte in order;
// also when one DATA announces 4 GiB. A client that opens channels until refused leaves the
// descriptors that new clients need for their connections and channels.
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_peer.h"
#include "harness.h"
#include "nl_codec.h"
#include "nlwire.h"
#include "proc_figures.h"
#include "session.h"
#include "test_apps.h"
#include "ws_client.h"

using namespace vqtest;
using vqattack::session_on;

namespace {

const uint64_t MIB = 1 << 20;

// The daemon runs under an instruction-set emulator in the cross tree: waits stretch there,
// and the emulator's own memory counts in the daemon's resident figure.
#ifdef VQ_UNDER_EMULATOR
const int SLOW = 4;
const uint64_t STREAM = 32 * MIB; // above what the TCP buffers of a held client take
#else
const int SLOW = 1;
const uint64_t STREAM = 256 * MIB;
#endif
// An allocator quarantine (ASan) or shadow memory (TSan) keeps freed memory resident: the
// memory is not checked there, and a shorter stream serves the order of the bytes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool CHECK_RSS = false;
const uint64_t CHECKED_STREAM = std::min<uint64_t>(STREAM, 64 * MIB);
#else
const bool CHECK_RSS = true;
const uint64_t CHECKED_STREAM = STREAM;
#endif
// The documented bound of the daemon's resident memory while an application does not read.
const uint64_t RSS_BOUND = 64 * MIB;

const uint32_t ECHO_APP = 61;
const uint32_t SINK_APP = 62;

double mib(uint64_t bytes)
{
    return static_cast<double>(bytes) / static_cast<double>(MIB);
}

// The CPU time a process has used, in milliseconds (-1 when unknown).
long cpu_ms(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = stat.rfind(')');
    if (at == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(at + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) // state .. cmajflt
        fields >> skip;
    long utime = 0, stime = 0;
    if (!(fields >> utime >> stime))
        return -1;
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// An upgraded connection whose INIT was answered: "" or what failed.
std::string initialised(RawWs &ws)
{
    if (!ws.connect(10000 * SLOW))
        return "no TCP connection";
    if (!ws.upgrade("vqnl3", 10000 * SLOW))
        return "upgrade failed";
    if (!ws.send_frame(OP_BINARY, init_packet()))
        return "INIT not sent";
    uint8_t type;
    std::string body;
    if (!ws.next_packet(&type, &body, 10000 * SLOW) || type != NL_PACKET_INIT)
        return "INIT not answered";
    return "";
}

// OPEN of app:conn: the ACK's status, or -1 when none came.
long opened(RawWs &ws, uint32_t app, uint32_t conn)
{
    if (!ws.send_frame(OP_BINARY, open_packet(app, conn)))
        return -1;
    uint8_t type;
    std::string body;
    if (!ws.next_packet(&type, &body, 10000 * SLOW) || type != NL_PACKET_ACK || body.size() < 12)
        return -1;
    return nl_get_le32(body.data() + 8);
}

// A binary frame masked with a fixed key: ws_frame's random keys serve one thread only, and
// the frames here are sent from several.
std::string frame_of(const std::string &payload)
{
    const char key[4] = {1, 2, 3, 4};
    std::string frame;
    ws_put_frame(&frame, OP_BINARY, payload.data(), payload.size(), true, key);
    return frame;
}

// DATA through an echo channel and back: "" or what failed.
std::string echoed(RawWs &ws, uint32_t conn, const std::string &bytes, int max_ms)
{
    if (!ws.send_raw(frame_of(data_packet(ECHO_APP, conn, bytes))))
        return "DATA not sent";
    std::string back;
    auto deadline = after_ms(max_ms);
    while (back.size() < bytes.size()) {
        uint8_t type;
        std::string body;
        if (!ws.next_packet(&type, &body, ms_left(deadline)))
            return "no echo within " + std::to_string(max_ms) + " ms";
        if (type != NL_PACKET_DATA || nl_get_le32(body.data() + 4) != conn)
            return "packet type " + std::to_string(type) + " amid the echo";
        back.append(body, 8, std::string::npos);
    }
    return back == bytes ? "" : "the echo differs";
}

class WsBounds : public ::testing::Test {
  protected:
    void SetUp() override
    {
        echo_ = std::make_unique<LocalApp>(AppAddress::app_abstract(ECHO_APP),
                                           Script{Step::echo()});
        ASSERT_TRUE(echo_->ok());
        daemon_ = std::make_unique<Daemon>(std::vector<std::string>{"-D", "-v", "warning"});
        ASSERT_TRUE(daemon_->wait_ready(20000 * SLOW));
    }

    void TearDown() override
    {
        int status = daemon_->stop(SIGTERM, 30000 * SLOW);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (HasFailure()) {
            for (const auto &l : daemon_->lines())
                fprintf(stderr, "daemon: %s\n", l.c_str());
        }
    }

    std::unique_ptr<LocalApp> echo_;
    std::unique_ptr<Daemon> daemon_;
};

// Round trips on an echo channel of its own connection, one after another until stopped:
// each must come back within 1 s.
class Bystander {
  public:
    std::string start()
    {
        if (!ws_.connect(10000 * SLOW) || !ws_.upgrade("vqnl3", 10000 * SLOW))
            return "no upgraded connection";
        std::string failure = session_on(ws_, ECHO_APP, 1, 1000, 20000 * SLOW, true);
        if (failure.empty())
            thread_ = std::thread([this] { run(); });
        return failure;
    }
    // The rounds made, and "" or the first failure.
    std::string stop(int *rounds, int *slowest_ms)
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        *rounds = rounds_;
        *slowest_ms = slowest_ms_;
        return failure_;
    }

  private:
    void run()
    {
        while (!stop_) {
            auto t0 = Clock::now();
            failure_ = echoed(ws_, 1, "round " + std::to_string(rounds_), 1000 * SLOW);
            if (!failure_.empty())
                return;
            int ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
            slowest_ms_ = std::max(slowest_ms_, ms);
            ++rounds_;
            usleep(50000);
        }
    }

    RawWs ws_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int rounds_ = 0;
    int slowest_ms_ = 0;
    std::string failure_;
};

// STREAM bytes for an application that reads nothing for 3 s, then everything: as DATA
// packets of 16 KiB (each held whole), or as the payload of one DATA that announces 4 GiB
// (the client leaves before it ends). Before the daemon stopped reading such a client, it
// held what was sent: 256 MiB sent, 258 MiB resident; 256 MiB of the 4 GiB packet, 275 MiB,
// and none of it reached the application.
TEST_F(WsBounds, ApplicationThatDoesNotReadCostsTheMarkNotTheStream)
{
    for (bool huge : {false, true}) {
        SCOPED_TRACE(huge ? "one DATA announcing 4 GiB" : "DATA packets of 16 KiB");
        AppListener sink(SINK_APP);
        ASSERT_TRUE(sink.ok());
        Bystander bystander;
        ASSERT_EQ(bystander.start(), "");
        RawWs sender;
        ASSERT_EQ(initialised(sender), "");
        ASSERT_EQ(opened(sender, SINK_APP, 1), NL_ACK_OPENED);
        AppPeer peer(sink.accept_fd(10000 * SLOW));
        ASSERT_TRUE(peer.ok());
        const uint64_t idle = resident_bytes(daemon_->pid());
        const uint64_t bound = SLOW == 1 ? RSS_BOUND : idle + RSS_BOUND;

        std::atomic<uint64_t> sent{0};
        std::atomic<bool> send_ok{true};
        std::thread sending([&] {
            std::string frame;
            if (huge)
                frame = frame_of(header(NL_PACKET_DATA, 0xFFFFFFFFu) + le32(SINK_APP) + le32(1));
            for (uint64_t at = 0; at < CHECKED_STREAM; at += MIB) {
                std::string bytes = pattern(at, MIB);
                frame += frame_of(huge ? bytes : data_packets(SINK_APP, 1, bytes, 16 << 10));
                if (!sender.send_raw(frame, 120000 * SLOW)) {
                    send_ok = false;
                    return;
                }
                frame.clear();
                sent = at + MIB;
            }
        });

        // The application does not read: the client is held back, the daemon stays small,
        // and it waits rather than spins meanwhile (the first second fills the buffers).
        uint64_t peak = 0;
        auto until = after_ms(3000 * SLOW);
        long cpu_from = -1;
        while (ms_left(until) > 0) {
            peak = std::max(peak, resident_bytes(daemon_->pid()));
            usleep(100000);
            if (cpu_from < 0 && ms_left(until) < 2000 * SLOW)
                cpu_from = cpu_ms(daemon_->pid());
        }
        const long cpu_held = cpu_ms(daemon_->pid()) - cpu_from;
        const uint64_t sent_while_held = sent;

        // It reads: every byte, in order, while the client sends the rest.
        uint64_t got = 0, first_wrong = CHECKED_STREAM;
        auto last_sample = Clock::now();
        auto stall = after_ms(30000 * SLOW);
        while (got < CHECKED_STREAM && ms_left(stall) > 0) {
            if (!peer.pump())
                break;
            std::string bytes = peer.take(peer.buffered().size());
            for (size_t i = 0; i < bytes.size() && first_wrong == CHECKED_STREAM; ++i) {
                if (bytes[i] != pattern_byte(got + i))
                    first_wrong = got + i;
            }
            if (!bytes.empty())
                stall = after_ms(30000 * SLOW);
            got += bytes.size();
            if (Clock::now() - last_sample > std::chrono::milliseconds(100)) {
                peak = std::max(peak, resident_bytes(daemon_->pid()));
                last_sample = Clock::now();
            }
            if (bytes.empty())
                usleep(1000);
        }
        sending.join();
        int rounds = 0, slowest_ms = 0;
        std::string failure = bystander.stop(&rounds, &slowest_ms);
        printf("%s: %.0f MiB sent, %.1f MiB of it while the application did not read; daemon "
               "RSS idle %.1f MiB, peak %.1f MiB (bound %.1f MiB)%s; its CPU over 2 s held "
               "back %ld ms; %d round trips on another connection, the slowest %d ms\n",
               huge ? "one DATA announcing 4 GiB" : "DATA packets of 16 KiB", mib(CHECKED_STREAM),
               mib(sent_while_held), mib(idle), mib(peak), mib(bound),
               CHECK_RSS ? "" : " [not checked under a sanitizer]", cpu_held, rounds,
               slowest_ms);
        EXPECT_TRUE(send_ok);
        EXPECT_EQ(got, CHECKED_STREAM);
        EXPECT_EQ(first_wrong, CHECKED_STREAM) << "the bytes differ from byte " << first_wrong;
        // The TCP buffers took a few MiB, the daemon its mark: far from the whole stream.
        EXPECT_LT(sent_while_held, CHECKED_STREAM / 2) << "the client was never held back";
        // The round trips beside cost little; a loop that spins would take a whole core.
        EXPECT_LT(cpu_held, 1000) << "the daemon spins while it holds a client back";
        if (CHECK_RSS) {
            EXPECT_LE(peak, bound);
        }
        EXPECT_EQ(failure, "") << "another client's echo, after " << rounds << " rounds";
        EXPECT_GE(rounds, 5);
        sender.close();
    }
}

// A client that sends 1 MiB to a channel of an application that does not read, then closes
// the channel, 100 times over: the sockets of the closed channels hold those bytes, and they
// count toward the mark as the open channels' do, so the client is held back after the first
// few; once the applications read, each gets every byte of its channel in order, then the
// end of its stream. Before they counted, the client went through all 100 at once and the
// daemon held 98 MiB.
TEST_F(WsBounds, ClosedChannelsStillCountTowardTheMark)
{
    const uint32_t CHANNELS = 100;
    const std::string bytes = pattern(0, MIB);
    AppListener sink(SINK_APP);
    ASSERT_TRUE(sink.ok());
    RawWs sender;
    ASSERT_EQ(initialised(sender), "");
    std::atomic<uint32_t> sent{0};
    std::atomic<bool> send_ok{true};
    std::thread sending([&] {
        for (uint32_t conn = 1; conn <= CHANNELS; ++conn) {
            if (!sender.send_raw(frame_of(open_packet(SINK_APP, conn) +
                                          data_packets(SINK_APP, conn, bytes, 16 << 10) +
                                          close_packet(SINK_APP, conn)),
                                 120000 * SLOW)) {
                send_ok = false;
                return;
            }
            sent = conn;
        }
    });

    // Accepted as they come, read by nobody for 3 s, also under the emulator: a closed
    // channel's socket that writes nothing for 10 s drops what it holds.
    std::vector<std::unique_ptr<AppPeer>> peers;
    uint64_t peak = 0;
    auto until = after_ms(3000);
    while (ms_left(until) > 0) {
        int fd = sink.accept_fd(100);
        if (fd >= 0)
            peers.push_back(std::make_unique<AppPeer>(fd));
        peak = std::max(peak, resident_bytes(daemon_->pid()));
    }
    const uint32_t sent_while_held = sent;
    const uint64_t peak_held = peak;

    // Read: every channel its megabyte, then its end.
    auto stall = after_ms(30000 * SLOW);
    size_t ended = 0;
    while (ended < CHANNELS && ms_left(stall) > 0) {
        int fd = sink.accept_fd(peers.size() < CHANNELS ? 10 : 0);
        if (fd >= 0)
            peers.push_back(std::make_unique<AppPeer>(fd));
        ended = 0;
        for (auto &peer : peers) {
            size_t before = peer->buffered().size();
            if (!peer->pump())
                ++ended;
            if (peer->buffered().size() != before)
                stall = after_ms(30000 * SLOW);
        }
        peak = std::max(peak, resident_bytes(daemon_->pid()));
        usleep(1000);
    }
    sending.join();
    size_t whole = 0;
    for (auto &peer : peers)
        whole += peer->eof() && peer->buffered() == bytes;
    printf("%u channels of 1 MiB closed by the client, %u of them before the applications "
           "read; daemon RSS peak %.1f MiB while held back (bound %.1f MiB)%s, %.1f MiB while "
           "the applications read\n",
           CHANNELS, sent_while_held, mib(peak_held), mib(RSS_BOUND),
           CHECK_RSS ? "" : " [not checked under a sanitizer]", mib(peak));
    EXPECT_TRUE(send_ok);
    EXPECT_LT(sent_while_held, CHANNELS / 4) << "the client was never held back";
    EXPECT_EQ(peers.size(), size_t(CHANNELS));
    EXPECT_EQ(whole, size_t(CHANNELS)) << "channels whose bytes or end went missing";
    // Held back, the daemon holds about the mark. Afterwards each closed channel's socket
    // keeps its drained buffer (a megabyte's room) until its application closes its end, which
    // these never do: not checked here.
    if (CHECK_RSS && SLOW == 1) {
        EXPECT_LE(peak_held, RSS_BOUND);
    }
}

// One client opens channels until it is refused; then 10 new clients each connect and open
// 4 channels, every one served and echoing, while the first holds all it was given. Before
// the limits the first took 1,015 channels, and 46 of 60 new clients were dropped during
// their upgrade.
TEST_F(WsBounds, OneClientCannotTakeEveryDescriptor)
{
    // The echo application, in this process, holds its end of every channel.
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
        lim.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    RawWs greedy;
    ASSERT_EQ(initialised(greedy), "");
    uint32_t taken = 0;
    long status = NL_ACK_OPENED;
    for (int busy = 0; taken < 2000 && busy < 100;) {
        status = opened(greedy, ECHO_APP, taken + 1);
        if (status == NL_ACK_OPENED) {
            ++taken;
            continue;
        }
        // Refused by the daemon's limits (told once at WARNING), or the application's
        // accept backlog was full for a moment: that OPEN is tried again.
        if (status != NL_ACK_REFUSED || daemon_->count("refuse to connect channel") != 0)
            break;
        ++busy;
        usleep(20000);
    }
    printf("one client was given %u channels (ACK %ld then); daemon descriptors %ld\n", taken,
           status, descriptor_count(daemon_->pid()));
    ASSERT_EQ(status, NL_ACK_REFUSED);
    EXPECT_TRUE(daemon_->wait_line("refuse to connect channel"));

    std::vector<std::unique_ptr<RawWs>> clients;
    for (int c = 0; c < 10; ++c) {
        SCOPED_TRACE("new client " + std::to_string(c));
        clients.push_back(std::make_unique<RawWs>());
        RawWs &ws = *clients.back();
        ASSERT_EQ(initialised(ws), "");
        for (uint32_t conn = 1; conn <= 4; ++conn) {
            ASSERT_EQ(opened(ws, ECHO_APP, conn), NL_ACK_OPENED) << "channel " << conn;
            EXPECT_EQ(echoed(ws, conn, "client " + std::to_string(c), 10000 * SLOW), "");
        }
    }
    // The first client's channels still work.
    EXPECT_EQ(echoed(greedy, taken, "still here", 10000 * SLOW), "");
}

} // namespace
