// The client role under a peer that floods it with packets whose answers the channel cannot
// take as fast: what the plug-in holds back, where it holds it, and that every packet it
// took is still acted on once the channel takes answers again.
#include <algorithm>
#include <atomic>

#include "engine_fixture.h"

using namespace pcoiptest;
using vqtest::AppAddress;
using vqtest::LocalApp;
using vqtest::Script;
using vqtest::Step;

namespace {

// Room for 128 answers of the largest kind: the receive worker holds after about 126.
constexpr uint64_t kSmallAnswerLimit = 128 * PCOIP_ANSWER_SIZE;

class PcoipFlood : public EngineTest {
  protected:
    PcoipFlood() : EngineTest(Role::Client) {}
    pcoip_ctx *ctx() const { return static_cast<pcoip_ctx *>(host.ctx()); }
    void limit_answers(uint64_t bytes) { __atomic_store_n(&ctx()->answers_limit, bytes, __ATOMIC_RELAXED); }
    size_t count_sent(const std::string &what) const
    {
        auto d = host.sent_described();
        return static_cast<size_t>(std::count(d.begin(), d.end(), what));
    }
};

// A TRANSIT whose embedded packets run out of answer room while the channel is busy keeps
// the rest in its buffer. The connection's last client going meanwhile (an embedded CLOSE,
// or its application ending) asks for that buffer's release; the packets still in it are
// acted on all the same, in order, once the channel takes answers again.
TEST_F(PcoipFlood, PacketsLeftInAHeldTransitBufferAreAllActedOn)
{
    const uint32_t kOpens = 300;
    struct Case {
        const char *what;
        bool embedded_close;  // the TRANSIT closes 7:5 itself
        bool app_closes;      // application 7 ends its side at once
    } cases[] = {
        {"an embedded CLOSE ends the last client of the connection", true, false},
        {"the application ends the last client of the connection", false, true},
    };
    limit_answers(kSmallAnswerLimit);
    uint32_t round = 0;
    for (const Case &c : cases) {
        for (int repeat = 0; repeat < 3; repeat++) {
            SCOPED_TRACE(c.what);
            round++;
            LocalApp app(AppAddress::app_abstract(7), c.app_closes ? Script{Step::close()} : Script{Step::echo()});
            ASSERT_TRUE(app.ok());
            host.clear_sent();
            log.clear();
            host.set_send({0, 0xFFFFFFFFu, 0}); // busy until released below
            std::string inner = open_packet(7, 5);
            if (c.embedded_close)
                inner += close_packet(7, 5);
            for (uint32_t i = 1; i <= kOpens; i++)
                inner += open_packet(99, round * 1000 + i);
            host.deliver(init_packet(2, 1) + transit_packet(5, inner));
            // The answers fill their room and the parse stops inside the TRANSIT.
            ASSERT_TRUE(log.wait_for("OPEN. Client 99:" + std::to_string(round * 1000 + 100) + ". Status 1", 'D'));
            if (c.app_closes) {
                ASSERT_TRUE(log.wait_for("client (7:5) destroyed", 'D'));
            }
            usleep(300 * 1000);
            EXPECT_FALSE(log.has("OPEN. Client 99:" + std::to_string(round * 1000 + kOpens) + ". Status"))
                << "the answers never ran out of room";
            host.set_send({});
            std::string last = "ACK 99:" + std::to_string(round * 1000 + kOpens) + " 1";
            EXPECT_TRUE(host.wait_packet(last, 1, 10000)) << "repeat " << repeat;
            // Every OPEN answered once, in order.
            std::vector<std::string> acks;
            for (const std::string &p : host.sent_described())
                if (p.rfind("ACK ", 0) == 0)
                    acks.push_back(p);
            ASSERT_EQ(acks.size(), kOpens + 1) << "repeat " << repeat;
            EXPECT_EQ(acks[0], "ACK 7:5 0");
            for (uint32_t i = 1; i <= kOpens; i++)
                ASSERT_EQ(acks[i], "ACK 99:" + std::to_string(round * 1000 + i) + " 1");
            // The buffer goes once the parse that empties it is over.
            EXPECT_TRUE(app.wait_closed(1));
            ASSERT_TRUE(log.wait_for("client (7:5) destroyed", 'D'));
            bool released = false;
            for (int i = 0; i < 500 && !released; i++, usleep(10000))
                released = find_transit_buf(ctx(), 5) == nullptr;
            EXPECT_TRUE(released);
        }
    }
}

// Each round the peer tops the host's channel up to 64 KiB of OPENs of an absent
// application and the channel takes 64 answers: the plug-in takes nothing more while whole
// packets of its last take wait, so its receive pool never holds more than one take and the
// peer's bytes stay with the host. Once the channel frees up, every OPEN is answered.
TEST_F(PcoipFlood, AFloodThatOutrunsTheChannelStaysWithTheHost)
{
    const uint64_t kTopUp = 64 * 1024;
    const std::string open = open_packet(99, 1);
    const std::string ack = "ACK 99:1 1";
    const size_t kAck = 17;
    std::atomic<uint64_t> pool_peak{0};
    pcoip_ctx *c = ctx();
    // Runs on the receive worker, which alone touches the pool: no race.
    host.set_receive_hook([&] { pool_peak = std::max(pool_peak.load(), c->rx_pool.size); });
    limit_answers(kSmallAnswerLimit);
    host.set_send_budget(0);
    uint64_t delivered = 0;
    for (int cycle = 0; cycle < 50; cycle++) {
        uint64_t want = kTopUp - std::min(kTopUp, host.bytes_pending());
        std::string bytes;
        for (uint64_t n = 0; n + open.size() <= want; n += open.size())
            bytes += open;
        host.deliver(bytes);
        delivered += bytes.size() / open.size();
        host.set_send_budget(64 * kAck);
        ASSERT_TRUE(host.wait_sent([&](const std::string &s) { return s.size() >= (cycle + 1) * 64 * kAck; }))
            << "cycle " << cycle;
        usleep(2000); // a receive job after the answers went may take more
    }
    // One take of at most what the host held, with a packet's start left over at most.
    EXPECT_LE(pool_peak.load(), kTopUp + open.size());
    EXPECT_GE(host.bytes_pending(), kTopUp - 64 * open.size()) << "the host keeps the peer's bytes";
    printf("receive pool peak %llu bytes; the host holds %llu bytes\n", (unsigned long long)pool_peak.load(),
           (unsigned long long)host.bytes_pending());

    host.set_send_budget(UINT64_MAX);
    EXPECT_TRUE(host.wait_sent([&](const std::string &s) { return s.size() >= delivered * kAck; }, 60000));
    EXPECT_EQ(count_sent(ack), delivered);
    EXPECT_EQ(host.bytes_pending(), 0u);
}

} // namespace
