// vqrdpws within its descriptors: the daemon at 1024 descriptors (the loop watches no more),
// applications in a process of their own that keep their socket open long after their end of
// stream. Lingering sockets must never cost an OPEN, a WebSocket client or a byte.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "nl_codec.h"
#include "nlwire.h"
#include "proc_figures.h"
#include "ws_client.h"

using namespace vqtest;

namespace {

#ifdef VQ_UNDER_EMULATOR
const int SLOW = 4;
#else
const int SLOW = 1;
#endif

const uint32_t HOLD_APP = 61; // reads everything, keeps its socket after its end of stream
const uint32_t ECHO_APP = 62;
const int HOLD_MS = 12000;

// What holding_app expects on a channel: its number, then BYTES of its pattern.
std::string channel_bytes(uint32_t conn, size_t n)
{
    std::string s = le32(conn);
    for (uint64_t k = 0; k < n; ++k)
        s.push_back(static_cast<char>((conn * 7 + k) % 251));
    return s;
}

// holding_app as a process; its "end" lines collected by a thread.
class HoldingApps {
  public:
    HoldingApps()
    {
        std::vector<std::string> cmd = daemon_command({});
        cmd.back() = VQ_HOLDING_APP; // the emulator's words stay in front
        cmd.insert(cmd.end(), {std::to_string(HOLD_APP), std::to_string(HOLD_MS),
                               std::to_string(ECHO_APP)});
        child_ = spawn(cmd, false, true, false);
        if (child_.out >= 0)
            reader_ = std::thread([this] { read_lines(); });
    }
    ~HoldingApps()
    {
        if (child_.pid > 0) {
            kill(child_.pid, SIGKILL);
            waitpid(child_.pid, nullptr, 0);
        }
        if (reader_.joinable())
            reader_.join();
        if (child_.out >= 0)
            close(child_.out);
    }
    bool wait_lines(size_t n, int max_ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(max_ms),
                                 [&] { return lines_.size() >= n; });
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

  private:
    void read_lines()
    {
        std::string partial;
        char buf[4096];
        ssize_t n;
        while ((n = read(child_.out, buf, sizeof buf)) > 0) {
            partial.append(buf, static_cast<size_t>(n));
            size_t at;
            while ((at = partial.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(partial.substr(0, at));
                partial.erase(0, at + 1);
                changed_.notify_all();
            }
        }
    }
    Child child_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A client message; masked with a fixed key, so that the two clients' threads share no
// random source.
std::string message(const std::string &payload)
{
    std::string frame;
    ws_put_frame(&frame, OP_BINARY, payload.data(), payload.size(), true, "\x5a\x13\xc4\x07");
    return frame;
}

// An initialised WebSocket client of the daemon.
bool start_client(RawWs &ws, int max_ms)
{
    uint8_t type;
    std::string body;
    return ws.connect(max_ms) && ws.upgrade("vqnl3", max_ms) &&
           ws.send_raw(message(init_packet())) && ws.next_packet(&type, &body, max_ms) &&
           type == NL_PACKET_INIT;
}

// The ACK of app:conn: its status, or -1 when none came.
int next_ack(RawWs &ws, uint32_t app, uint32_t conn, int max_ms)
{
    uint8_t type;
    std::string body;
    if (!ws.next_packet(&type, &body, max_ms) || type != NL_PACKET_ACK || body.size() < 12 ||
        nl_get_le32(body.data()) != app || nl_get_le32(body.data() + 4) != conn)
        return -1;
    return static_cast<int>(nl_get_le32(body.data() + 8));
}

// One echo round on app:conn: OPEN, a few bytes and their echo, CLOSE. 0: served; else
// what went wrong (1: refused).
int echo_round(RawWs &ws, uint32_t conn, int max_ms)
{
    if (!ws.send_raw(message(open_packet(ECHO_APP, conn))))
        return 2;
    int status = next_ack(ws, ECHO_APP, conn, max_ms);
    if (status != 0)
        return status == 1 ? 1 : 3;
    std::string ping = "ping " + std::to_string(conn);
    if (!ws.send_raw(message(data_packet(ECHO_APP, conn, ping))))
        return 4;
    std::string got;
    uint8_t type;
    std::string body;
    while (got.size() < ping.size() && ws.next_packet(&type, &body, max_ms)) {
        if (type != NL_PACKET_DATA)
            return 5;
        got.append(body, 8, std::string::npos);
    }
    if (got != ping)
        return 6;
    return ws.send_raw(message(close_packet(ECHO_APP, conn))) ? 0 : 7;
}

// The daemon started with at most `limit` descriptors; the test's own limit is given back
// once it runs.
std::unique_ptr<Daemon> start_daemon_at(rlim_t limit)
{
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = saved.rlim_max < limit ? saved.rlim_max : limit;
    setrlimit(RLIMIT_NOFILE, &low);
    auto d = std::make_unique<Daemon>(std::vector<std::string>{"-D", "-v", "warning"});
    setrlimit(RLIMIT_NOFILE, &saved);
    return d;
}

// The churn: one client opens CHANNELS channels to an application that keeps its socket 12 s
// after its end of stream, 4,000 bytes then CLOSE on each (2.9 ms apart), while a second
// client's OPENs to an echoing application go on, and 5 new clients come right after, each
// with 9 channels to it. No OPEN refused, every application its bytes then its end of stream,
// every client served, and the descriptors back to their idle count afterwards.
void churn(rlim_t limit, const int CHANNELS)
{
    const size_t BYTES = 4000;
    HoldingApps apps;
    ASSERT_TRUE(apps.wait_lines(1, 10000 * SLOW));
    ASSERT_EQ(apps.lines()[0], "ready");
    std::unique_ptr<Daemon> daemon = start_daemon_at(limit);
    ASSERT_TRUE(daemon->wait_ready(20000 * SLOW));
    // Idle once the count holds still (the readiness probe's connection has gone).
    long idle = descriptor_count(daemon->pid()), was = -1;
    for (int i = 0; i < 100 && idle != was; ++i) {
        usleep(100000);
        was = idle;
        idle = descriptor_count(daemon->pid());
    }
    ASSERT_GT(idle, 0);

    RawWs churn, steady;
    ASSERT_TRUE(start_client(churn, 10000 * SLOW));
    ASSERT_TRUE(start_client(steady, 10000 * SLOW));

    // The second client: one echo round every 70 ms until told to stop.
    std::atomic<bool> stop{false};
    std::map<int, int> steady_outcomes; // outcome -> rounds
    std::thread steady_thread([&] {
        for (uint32_t conn = 1; !stop; ++conn) {
            steady_outcomes[echo_round(steady, conn, 10000 * SLOW)]++;
            usleep(70000);
        }
    });
    struct Joiner { // also when an assertion returns early
        std::atomic<bool> &stop;
        std::thread &thread;
        ~Joiner()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } joiner{stop, steady_thread};

    long most = 0;
    for (int c = 1; c <= CHANNELS; ++c) {
        uint32_t conn = static_cast<uint32_t>(c);
        ASSERT_TRUE(churn.send_raw(message(
            open_packet(HOLD_APP, conn) +
            data_packet(HOLD_APP, conn, channel_bytes(conn, BYTES)) + close_packet(HOLD_APP, conn))));
        usleep(2900);
        if (c % 50 == 0)
            most = std::max(most, descriptor_count(daemon->pid()));
    }

    // New clients right after, each holding 8 channels open and served an echo round on a
    // ninth: while the first client's sockets linger, these need descriptors they hold.
    int new_served = 0;
    std::vector<std::unique_ptr<RawWs>> new_clients;
    for (int i = 0; i < 5; ++i) {
        new_clients.push_back(std::make_unique<RawWs>());
        RawWs &ws = *new_clients.back();
        bool served = start_client(ws, 10000 * SLOW);
        for (uint32_t conn = 1; conn <= 8 && served; ++conn)
            served = ws.send_raw(message(open_packet(ECHO_APP, conn))) &&
                     next_ack(ws, ECHO_APP, conn, 10000 * SLOW) == 0;
        new_served += served && echo_round(ws, 9, 10000 * SLOW) == 0;
    }
    most = std::max(most, descriptor_count(daemon->pid()));

    std::map<int, int> acks; // status -> count (-1: none)
    for (int c = 1; c <= CHANNELS; ++c)
        acks[next_ack(churn, HOLD_APP, static_cast<uint32_t>(c), 10000 * SLOW)]++;
    EXPECT_EQ(acks[0], CHANNELS) << acks[1] << " refused, " << acks[-1] << " unanswered";

    // Every application: all of its bytes, then a clean end of its stream.
    EXPECT_TRUE(apps.wait_lines(1 + CHANNELS, 30000 * SLOW));
    std::map<uint32_t, int> ended;
    int short_or_bad = 0;
    std::string first_bad;
    for (const std::string &line : apps.lines()) {
        std::istringstream in(line);
        std::string word;
        uint32_t conn = 0;
        unsigned long long bytes = 0;
        int ok = 0, error = -1;
        if (!(in >> word >> conn >> bytes >> ok >> error) || word != "end")
            continue;
        ended[conn]++;
        if (bytes != BYTES || ok != 1 || error != 0) {
            if (short_or_bad++ == 0)
                first_bad = "channel " + std::to_string(conn) + ": " + std::to_string(bytes) +
                            " bytes, pattern " + std::to_string(ok) + ", error " +
                            std::to_string(error);
        }
    }
    EXPECT_EQ(ended.size(), static_cast<size_t>(CHANNELS));
    EXPECT_EQ(short_or_bad, 0) << "applications short of their bytes, the first: " << first_bad;

    stop = true;
    steady_thread.join();
    int steady_rounds = 0;
    for (auto &o : steady_outcomes)
        steady_rounds += o.second;
    EXPECT_GE(steady_rounds, 10);
    EXPECT_EQ(steady_outcomes[0], steady_rounds)
        << steady_outcomes[1] << " of " << steady_rounds << " refused";
    EXPECT_EQ(new_served, 5) << "new clients served";
    EXPECT_LT(most, static_cast<long>(limit)) << "descriptors at their limit";
    EXPECT_EQ(daemon->count("cannot linger"), 0u);
    EXPECT_EQ(daemon->count("dropped"), 0u);

    churn.close();
    steady.close();
    new_clients.clear();
    auto deadline = after_ms(30000 * SLOW);
    while (descriptor_count(daemon->pid()) != idle && ms_left(deadline) > 0)
        usleep(50000);
    EXPECT_EQ(descriptor_count(daemon->pid()), idle) << "descriptors not back to idle";
    fprintf(stderr, "churn at %d: at most %ld descriptors (idle %ld); ACK 0 %d, ACK 1 %d; steady %d of %d served\n",
            static_cast<int>(limit), most, idle, acks[0], acks[1], steady_outcomes[0], steady_rounds);

    int status = daemon->stop(SIGTERM, 30000 * SLOW);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (::testing::Test::HasFailure()) {
        std::vector<std::string> lines = daemon->lines();
        for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i)
            fprintf(stderr, "daemon: %s\n", lines[i].c_str());
    }
}

// At 1024 descriptors, as the processes run (the loop watches no more), and at 128, where the
// lingering sockets reach the limit within a second unless they make room.
TEST(DaemonBudget, LingeringSocketsNeverCostAChannelAClientOrAByte)
{
    struct Row {
        rlim_t limit;
        int channels;
    };
    for (const Row &row : {Row{1024, 800}, Row{128, 400}}) {
        SCOPED_TRACE(std::to_string(row.limit) + " descriptors");
        churn(row.limit, row.channels);
    }
}

} // namespace
