// Hundreds of application channels streaming at once through the dynamic binding of the
// full build, to a client whose Write completes at once (as FreeRDP's drdynvc does): every
// byte arrives in order, and the I/O thread still answers a new OPEN afterwards.
//
// Both ends of every channel live in this process. The applications' sockets are moved to
// descriptors of 1024 and more, so that the plug-in's own sockets, which its event loop
// must watch, keep the numbers below 1024.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "stand_in_client.h"
#include "streaming_app.h"

namespace standin {
namespace {

constexpr uint32_t APP = 7;
constexpr int APP_FD_FLOOR = 1024;
constexpr size_t OPEN_BATCH = 100;
constexpr uint64_t BYTES = 2 * 1024 * 1024;
// Without any byte arriving for this long the plug-in counts as stalled.
constexpr auto STALL = std::chrono::seconds(20);

// The agent's side: what the plug-in writes on "VQNLDYNR3", tallied on its I/O thread.
class Agent {
  public:
    explicit Agent(size_t channels) : received_(channels + 2, 0) {}

    void write(const uint8_t *p, size_t size)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++writes_;
        if (size < 5 || size != 5 + static_cast<size_t>(nl_get_le32(p + 1))) {
            note("a write that is not one whole packet");
        } else if (p[0] == NL_PACKET_INIT) {
            ++inits_;
        } else if (p[0] == NL_PACKET_ACK && size == 17) {
            ++(nl_get_le32(p + 13) == NL_ACK_OPENED ? acked_ : refused_);
        } else if (p[0] == NL_PACKET_DATA && size > 13) {
            uint32_t conn = nl_get_le32(p + 9);
            if (nl_get_le32(p + 5) != APP || conn >= received_.size()) {
                note("DATA of a channel never opened");
            } else {
                // Each channel's bytes continue the application's pattern where the last
                // packet of that channel stopped.
                uint64_t &at = received_[conn];
                size_t n = size - 13;
                if (p[13] != static_cast<uint8_t>(vqtest::pattern_byte(at)) ||
                    p[size - 1] != static_cast<uint8_t>(vqtest::pattern_byte(at + n - 1)))
                    note("DATA out of order on channel " + std::to_string(conn));
                at += n;
                bytes_ += n;
                if (at == BYTES)
                    ++complete_;
                else if (at > BYTES)
                    note("too many bytes on channel " + std::to_string(conn));
            }
        } else {
            note("an unexpected packet of type " + std::to_string(p[0]));
        }
        changed_.notify_all();
    }

    // Waits until pred() holds, failing once nothing has been written for STALL.
    template <class Pred> bool wait(Pred pred)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            uint64_t seen = writes_;
            if (changed_.wait_for(lock, STALL, [&] { return pred() || writes_ != seen; })) {
                if (pred())
                    return true;
                continue;
            }
            return false;
        }
    }
    bool wait_inits(size_t n)
    {
        return wait([&] { return inits_ >= n; });
    }
    bool wait_acks(size_t n)
    {
        return wait([&] { return acked_ + refused_ >= n; });
    }
    bool wait_complete(size_t n)
    {
        return wait([&] { return complete_ >= n; });
    }

    std::string summary()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::ostringstream s;
        s << writes_ << " writes, ACK 0: " << acked_ << ", ACK other: " << refused_
          << ", channels complete: " << complete_ << ", DATA bytes: " << bytes_;
        if (!wrong_.empty())
            s << ", first fault: " << wrong_;
        return s.str();
    }
    size_t refused()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return refused_;
    }
    std::string wrong()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return wrong_;
    }

  private:
    void note(const std::string &what)
    {
        if (wrong_.empty())
            wrong_ = what;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint64_t> received_; // by connection id
    uint64_t writes_ = 0, bytes_ = 0;
    size_t inits_ = 0, acked_ = 0, refused_ = 0, complete_ = 0;
    std::string wrong_;
};

// Room for descriptors up to the applications' floor plus theirs; false when the hard
// limit forbids it.
bool descriptor_room(size_t channels)
{
    rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return false;
    rlim_t need = APP_FD_FLOOR + channels + 64;
    if (r.rlim_cur >= need)
        return true;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < need)
        return false;
    r.rlim_cur = need;
    return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

class DynamicLoadTest : public ::testing::TestWithParam<size_t> {};

TEST_P(DynamicLoadTest, EveryChannelStreamsToTheEndAndANewOpenIsAnswered)
{
    const size_t channels = GetParam();
    if (!descriptor_room(channels))
        GTEST_SKIP() << "the descriptor limit leaves no room above " << APP_FD_FLOOR;
    vqtest::StreamingApp app("vqnl" + std::to_string(APP), BYTES, APP_FD_FLOOR);
    ASSERT_TRUE(app.ok()) << strerror(app.error());

    Library lib(Build::Full);
    ASSERT_TRUE(lib.ok()) << lib.error();
    DynamicClient dyn(lib);
    auto agent = std::make_shared<Agent>(channels);
    dyn.on_write = [agent](const std::string &, const uint8_t *data, size_t size) {
        agent->write(data, size);
    };
    ASSERT_EQ(dyn.enter(), 0u);
    lib.capture(LOG_LEVEL_WARNING);
    ASSERT_EQ(dyn.initialize(), 0u);
    DynamicClient::Channel *in = nullptr, *out = nullptr;
    ASSERT_EQ(dyn.open(DYN_IN_CHANNEL_NAME, &in), 0u);
    ASSERT_EQ(dyn.open(DYN_OUT_CHANNEL_NAME, &out), 0u);

    // On failure the I/O thread may be stuck or still writing: take the out channel away
    // (no second close, so no command goes to the thread) and let the process end.
    auto give_up = [&] { dyn.close(out); };

    ASSERT_EQ(dyn.send(in, init_packet(2)), 0u);
    ASSERT_TRUE(agent->wait_inits(1)) << agent->summary();
    // The applications start streaming as soon as their channel is acknowledged.
    for (size_t first = 1; first <= channels; first += OPEN_BATCH) {
        size_t last = std::min(channels, first + OPEN_BATCH - 1);
        std::string opens;
        for (size_t conn = first; conn <= last; ++conn)
            opens += open_packet(APP, static_cast<uint32_t>(conn));
        ASSERT_EQ(dyn.send(in, opens), 0u);
        if (!agent->wait_acks(last)) {
            give_up();
            FAIL() << "OPENs not answered: " << agent->summary();
        }
    }
    ASSERT_EQ(agent->refused(), 0u) << agent->summary();

    if (!agent->wait_complete(channels)) {
        give_up();
        FAIL() << "stalled: " << agent->summary();
    }
    EXPECT_EQ(agent->wrong(), "");
    EXPECT_TRUE(lib.lines().empty()) << lib.lines().front();

    // The thread is still at work: a further OPEN is answered and streams.
    ASSERT_EQ(dyn.send(in, open_packet(APP, static_cast<uint32_t>(channels + 1))), 0u);
    if (!agent->wait_acks(channels + 1) || !agent->wait_complete(channels + 1)) {
        give_up();
        FAIL() << "a new OPEN is not served: " << agent->summary();
    }

    // The session ends (once nothing flows: a DATA packet that finds the out channel
    // closed would end the thread): every application sees its peer close.
    EXPECT_EQ(dyn.close(in), 0u);
    EXPECT_EQ(dyn.close(out), 0u);
    EXPECT_TRUE(app.wait([&](const auto &r) { return r.peer_closed == channels + 1; }))
        << app.report().peer_closed;
    EXPECT_EQ(app.report().failed, 0u);
    EXPECT_EQ(dyn.terminate(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Channels, DynamicLoadTest, ::testing::Values(700, 900),
                         [](const auto &i) { return std::to_string(i.param); });

} // namespace
} // namespace standin
