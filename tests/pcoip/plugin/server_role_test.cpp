// The server role (the agent) driven alone through the stand-in host: the test plays the
// peer's client side; the host's applications listen in /tmp/vqnl/srv/.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "engine_fixture.h"

using namespace pcoiptest;
using vqtest::AppAddress;
using vqtest::LocalApp;
using vqtest::Step;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

class PcoipServerRole : public EngineTest {
  protected:
    PcoipServerRole() : EngineTest(Role::Server) {}
    void SetUp() override
    {
        ASSERT_TRUE(vqtest::make_app_dirs());
        ASSERT_TRUE(mkdir("/tmp/vqnl/srv", 0700) == 0 || errno == EEXIST);
        start = Clock::now();
        EngineTest::SetUp();
    }
    // Answers the agent's INIT, as a client does.
    void answer_init()
    {
        ASSERT_TRUE(host.wait_packet("INIT v2 o0"));
        host.deliver(init_packet(2, 0));
    }
    size_t count(const std::string &what) const
    {
        auto d = host.sent_described();
        return static_cast<size_t>(std::count(d.begin(), d.end(), what));
    }
    static AppAddress srv(const std::string &name) { return AppAddress::path("/tmp/vqnl/srv/" + name); }

    Clock::time_point start;
};

TEST_F(PcoipServerRole, OneInitWhenAnsweredAndTheFirstScanASecondLater)
{
    answer_init();
    LocalApp app(srv("12"), {Step::echo()});
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(host.wait_packet("OPEN 12:1", 1, 5000));
    double t = seconds_since(start);
    EXPECT_GT(t, 0.8);
    EXPECT_LT(t, 4.0);
    EXPECT_EQ(count("INIT v2 o0"), 1u);
    EXPECT_TRUE(log.wait_for("OPEN is sent for 12:1", 'D'));
}

// The slow schedule, once: INIT at 0, 5 and 10 seconds, the first scan at 15.
TEST_F(PcoipServerRole, UnansweredInitIsRepeatedForFifteenSeconds)
{
    LocalApp app(srv("12"), {Step::echo()});
    ASSERT_TRUE(host.wait_packet("INIT v2 o0", 3, 13000));
    double third = seconds_since(start);
    EXPECT_GT(third, 9.5);
    EXPECT_LT(third, 11.5);
    ASSERT_TRUE(host.wait_packet("OPEN 12:1", 1, 8000));
    EXPECT_GT(seconds_since(start), 14.5);
    EXPECT_EQ(count("INIT v2 o0"), 3u);
}

TEST_F(PcoipServerRole, SocketNamesAreDecimalApplicationIds)
{
    // 12, +12 and 2^32 + 12 all name application 12: one client, one OPEN.
    LocalApp a(srv("12"), {Step::echo()});
    LocalApp b(srv("+12"), {Step::echo()});
    LocalApp c(srv("4294967308"), {Step::echo()});
    LocalApp d(srv("12a"), {Step::echo()});
    LocalApp e(srv("x"), {Step::echo()});
    LocalApp f(srv("7"), {Step::echo()});
    int file = open("/tmp/vqnl/srv/13", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(file, 0);
    close(file);
    answer_init();
    ASSERT_TRUE(host.wait_packet("OPEN 12:1", 1, 5000));
    ASSERT_TRUE(host.wait_packet("OPEN 7:1", 1, 5000));
    // Let a second scan pass: it offers nothing new.
    usleep(1300 * 1000);
    auto sent = host.sent_described();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"INIT v2 o0", "OPEN 12:1", "OPEN 7:1"}));
}

TEST_F(PcoipServerRole, AckConnectsCloseDisconnectsAndTheNextScanOffersAgain)
{
    // The first connection echoes, the second ends after its greeting.
    LocalApp app(srv("12"), std::vector<vqtest::Script>{{Step::send("hello from the host"), Step::echo()},
                                                        {Step::send("hello from the host"), Step::close()}});
    answer_init();
    ASSERT_TRUE(host.wait_packet("OPEN 12:1", 1, 5000));
    host.deliver(ack_packet(12, 1, 0) + data_packet(12, 1, "to the host app"));
    ASSERT_TRUE(host.wait_sent([](const std::string &s) {
        std::string got;
        for (const Packet &p : cut_packets(s))
            if (p.type == NL_PACKET_DATA && p.app == 12 && p.conn == 1)
                got += p.payload;
        return got == "hello from the host" "to the host app";
    }));
    // A connected client is not offered again.
    usleep(1300 * 1000);
    EXPECT_EQ(count("OPEN 12:2"), 0u);

    // The peer's CLOSE disconnects; the very next scan offers it with the next conn.
    host.deliver(close_packet(12, 1));
    EXPECT_TRUE(app.wait_closed(1));
    ASSERT_TRUE(host.wait_packet("OPEN 12:2", 1, 3000));
    EXPECT_EQ(count("CLOSE 12:1"), 0u); // a CLOSE is never answered

    // Connected again; this time the host's application ends: CLOSE goes to the peer, and
    // the offer follows with conn 3.
    host.deliver(close_packet(99, 99) + ack_packet(12, 2, 0)); // the unknown CLOSE is dropped
    ASSERT_TRUE(host.wait_packet("DATA 12:2 [19]"));
    ASSERT_TRUE(host.wait_packet("CLOSE 12:2", 1, 5000));
    ASSERT_TRUE(host.wait_packet("OPEN 12:3", 1, 5000));
}

// DATA of a connection that has just been closed must not wait in the record for the
// next connection: its application would get the old channel's bytes first.
TEST_F(PcoipServerRole, DataAfterCloseNeverReachesTheNextConnection)
{
    LocalApp app(srv("12"), std::vector<vqtest::Script>{{Step::echo()}, {Step::expect(5)}});
    answer_init();
    ASSERT_TRUE(host.wait_packet("OPEN 12:1", 1, 5000));
    host.deliver(ack_packet(12, 1, 0));
    ASSERT_TRUE(app.wait([](const LocalApp::Report &r) { return r.connections.size() == 1; }));
    // The peer's DATA crossed its CLOSE: it arrives after it, with the old conn.
    host.deliver(close_packet(12, 1) + data_packet(12, 1, "stale"));
    ASSERT_TRUE(app.wait_closed(1));
    ASSERT_TRUE(host.wait_packet("OPEN 12:2", 1, 3000));
    host.deliver(ack_packet(12, 2, 0) + data_packet(12, 2, "fresh"));
    ASSERT_TRUE(app.wait([](const LocalApp::Report &r) {
        return r.connections.size() == 2 && !r.connections[1].expected.empty();
    }));
    EXPECT_EQ(app.report().connections[1].expected[0], "fresh");
}

TEST_F(PcoipServerRole, AckRefusalsAndStaleAcks)
{
    LocalApp app(srv("12"), {Step::echo()});
    answer_init();
    ASSERT_TRUE(host.wait_packet("OPEN 12:1", 1, 5000));
    // Refused by the peer: logged, the record stays unconnected.
    host.deliver(ack_packet(12, 1, 1));
    ASSERT_TRUE(log.wait_for("got ACK with status 1", 'I'));
    // An ACK 0 for a connection id the agent has not offered: answered with CLOSE.
    host.deliver(ack_packet(12, 5, 0));
    ASSERT_TRUE(host.wait_packet("CLOSE 12:5"));
    EXPECT_TRUE(log.has("E: pcoip_process_rx: ACK for unknown client", 'E'));
    EXPECT_TRUE(app.report().connections.empty());

    // Packets an agent does not take, and an ACK of the wrong size.
    host.deliver(open_packet(12, 1) + transit_packet(1, data_packet(12, 1, "x")) +
                 header(NL_PACKET_ACK, 13) + le32(12) + le32(1) + le32(0) + "x" + init_packet(3));
    ASSERT_TRUE(log.wait_for("verion incompatible (3)", 'W'));
    // Logged under the function that handles packets.
    EXPECT_TRUE(log.has("W: pcoip_process_rx: inapropriate OPEN command for agent", 'W'));
    EXPECT_TRUE(log.has("E: pcoip_process_rx: TRANSIT command not allowed", 'E'));
    EXPECT_TRUE(log.has("W: pcoip_process_rx: size mismatch in ACK command", 'W'));
    EXPECT_TRUE(app.report().connections.empty());
}

// The host's side reaches its applications only under /tmp/vqnl/srv/; one that refuses is
// reported to the peer with CLOSE, and offered again later.
TEST_F(PcoipServerRole, OnlyTheServerDirectoryIsTriedAndARefusalIsClosed)
{
    vqtest::RefusingApp refusing(srv("13"), vqtest::RefusingApp::Refusal::NotListening);
    LocalApp abstract(AppAddress::app_abstract(13), {Step::echo()});
    ASSERT_TRUE(refusing.ok() && abstract.ok());
    answer_init();
    ASSERT_TRUE(host.wait_packet("OPEN 13:1", 1, 5000));
    host.deliver(ack_packet(13, 1, 0));
    ASSERT_TRUE(host.wait_packet("CLOSE 13:1"));
    EXPECT_TRUE(log.has("cannot connect unix socket /tmp/vqnl/srv/13", 'E'));
    EXPECT_TRUE(abstract.report().connections.empty());
}

// The slow re-offer, once: an unconnected client is offered again every tenth scan.
TEST_F(PcoipServerRole, AnUnansweredOfferIsRepeatedEveryTenScans)
{
    LocalApp app(srv("12"), {Step::echo()});
    answer_init();
    ASSERT_TRUE(host.wait_packet("OPEN 12:1", 1, 5000));
    auto first = Clock::now();
    ASSERT_TRUE(host.wait_packet("OPEN 12:2", 1, 14000));
    double t = seconds_since(first);
    EXPECT_GT(t, 9.0);
    EXPECT_LT(t, 12.5);
}

// An offer queued while the busy channel holds the transmit worker back (another
// application's DATA fills it) must not keep the receive worker from the answer to an
// offer: back to back, the channel stays busy until the other side's receive worker moves
// on, and that one may wait the same way for ours.
TEST_F(PcoipServerRole, AnOfferHeldByTheBusyChannelDoesNotHoldTheAnswerUp)
{
    LocalApp busy_app(srv("12"), {Step::send_count(16u << 20)});
    ASSERT_TRUE(busy_app.ok());
    answer_init();
    ASSERT_TRUE(host.wait_packet("OPEN 12:1", 1, 5000));
    host.set_send({0, 1u << 30, 0}); // busy until released below
    host.deliver(ack_packet(12, 1, 0));
    ASSERT_TRUE(transmit_submitters_wait(host.ctx(), 1));
    // The next scan offers 13, and the offer waits behind 12's DATA.
    LocalApp next(srv("13"), {Step::send("next")});
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(transmit_submitters_wait(host.ctx(), 2, 5000));
    host.deliver(ack_packet(13, 1, 0));
    bool reached = next.wait([](const LocalApp::Report &r) { return !r.connections.empty(); }, 5000);
    host.set_send({});
    EXPECT_TRUE(reached) << "the receive worker is held by the agent's offer";
    EXPECT_TRUE(host.wait_packet("DATA 13:1 [4]"));
    EXPECT_EQ(count("OPEN 13:1"), 1u);
}

// The peer's last DATA and its CLOSE in one delivery, to an application that reads late:
// every byte in order, then the end of the stream; the record is offered again as usual.
TEST_F(PcoipServerRole, DataAheadOfCloseReachesAnApplicationThatReadsLate)
{
    RawApp app("/tmp/vqnl/srv/12");
    ASSERT_TRUE(app.ok());
    answer_init();
    ASSERT_TRUE(host.wait_packet("OPEN 12:1", 1, 5000));
    host.deliver(ack_packet(12, 1, 0));
    int fd = app.accept_one();
    ASSERT_GE(fd, 0);
    host.deliver(pattern_data(12, 1, 1u << 20) + close_packet(12, 1));
    usleep(300 * 1000); // the application reads late, and slowly
    bool ended;
    std::string got = read_to_end(fd, &ended, 20000, 4096, 1000);
    EXPECT_TRUE(ended);
    EXPECT_EQ(got.size(), 1u << 20);
    EXPECT_TRUE(got == vqtest::pattern(0, 1u << 20));
    ASSERT_TRUE(host.wait_packet("OPEN 12:2", 1, 5000));
    host.deliver(ack_packet(12, 2, 0) + data_packet(12, 2, "fresh"));
    int next = app.accept_one();
    ASSERT_GE(next, 0);
    char buf[5];
    ASSERT_EQ(read(next, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "fresh");
    EXPECT_EQ(log.count("bytes dropped"), 0u);
}

// One connection per offer: once an offered channel has ended, either way, a repeated ACK 0
// of its id is answered as for an unknown client, and the application is not connected a
// second time; the next scan offers it anew as usual.
TEST_F(PcoipServerRole, AnAckForAnEndedOfferIsClosedAndConnectsNothing)
{
    struct {
        const char *name;
        uint32_t app;
        bool peer_closes; // else the application closes its end
    } endings[] = {{"the peer's CLOSE", 12, true}, {"the application's close", 13, false}};
    answer_init();
    for (const auto &row : endings) {
        SCOPED_TRACE(row.name);
        const std::string key = std::to_string(row.app) + ":";
        RawApp app("/tmp/vqnl/srv/" + std::to_string(row.app));
        ASSERT_TRUE(app.ok());
        ASSERT_TRUE(host.wait_packet("OPEN " + key + "1", 1, 5000));
        host.deliver(ack_packet(row.app, 1, 0));
        int fd = app.accept_one();
        ASSERT_GE(fd, 0);
        log.clear();
        size_t closes = 0; // the plug-in's own CLOSE of the channel
        if (row.peer_closes) {
            // In one delivery, so no scan comes between: the id is still the record's.
            host.deliver(close_packet(row.app, 1) + ack_packet(row.app, 1, 0));
            bool ended;
            read_to_end(fd, &ended, 5000);
            EXPECT_TRUE(ended);
        } else {
            close(fd);
            ASSERT_TRUE(host.wait_packet("CLOSE " + key + "1", 1, 5000));
            closes = 1;
            host.deliver(ack_packet(row.app, 1, 0));
        }
        // Answered with CLOSE; a connect would have come before that answer.
        ASSERT_TRUE(host.wait_packet("CLOSE " + key + "1", closes + 1, 5000));
        EXPECT_EQ(app.accept_one(200), -1) << "the application was connected again";
        EXPECT_EQ(log.count("ACK for unknown client", 'E'), 1u);

        // Offered again at once, and connected by the new offer's ACK.
        ASSERT_TRUE(host.wait_packet("OPEN " + key + "2", 1, 3000));
        host.deliver(ack_packet(row.app, 2, 0) + data_packet(row.app, 2, "fresh"));
        int next = app.accept_one();
        ASSERT_GE(next, 0);
        char buf[5];
        ASSERT_EQ(read(next, buf, sizeof buf), 5);
        EXPECT_EQ(std::string(buf, 5), "fresh");
        EXPECT_EQ(count("CLOSE " + key + "2"), 0u);
    }
}

} // namespace
// The peer closes an offer it never accepted, then accepts it: that offer is spent as well.
TEST_F(PcoipServerRole, AnAckAfterTheOffersCloseConnectsNothing)
{
    answer_init();
    RawApp app("/tmp/vqnl/srv/14");
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(host.wait_packet("OPEN 14:1", 1, 5000));
    log.clear();
    host.deliver(close_packet(14, 1) + ack_packet(14, 1, 0));
    ASSERT_TRUE(host.wait_packet("CLOSE 14:1", 1, 5000));
    EXPECT_EQ(app.accept_one(200), -1) << "the application was connected to a closed channel";
    EXPECT_EQ(log.count("ACK for unknown client", 'E'), 1u);
}

