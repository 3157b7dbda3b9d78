// The client role driven alone through the stand-in host: the agent's packets are delivered
// on the channel, real applications listen on their fixed names.
#include <stddef.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "alloc.h"
#include "alloc_fail.h"
#include "engine_fixture.h"

using namespace pcoiptest;
using vqtest::AppAddress;
using vqtest::LocalApp;
using vqtest::Step;

namespace {

class PcoipClientRole : public EngineTest {
  protected:
    PcoipClientRole() : EngineTest(Role::Client) {}

    // Delivers bytes and waits until the plug-in has sent `count` packets in all.
    void deliver_and_wait(const std::string &bytes, size_t count)
    {
        host.deliver(bytes);
        ASSERT_TRUE(host.wait_sent([&](const std::string &s) { return cut_packets(s).size() >= count; }))
            << ::testing::PrintToString(sent());
    }
    // Lets the receive worker act on everything delivered so far: a marker OPEN of an
    // application that is nowhere is answered only after every earlier packet was handled.
    void settle()
    {
        std::string ack = "ACK 99:" + std::to_string(++marker_) + " 1";
        host.deliver(open_packet(99, marker_));
        ASSERT_TRUE(host.wait_packet(ack)) << ::testing::PrintToString(sent());
    }
    // What the plug-in sent, without the markers' answers.
    std::vector<std::string> sent() const
    {
        std::vector<std::string> out;
        for (const std::string &p : host.sent_described())
            if (p.rfind("ACK 99:", 0) != 0)
                out.push_back(p);
        return out;
    }
    uint32_t marker_ = 0;
    // Waits until the DATA the plug-in sent for app:conn carries `bytes` in all.
    bool wait_data(uint32_t app, uint32_t conn, const std::string &bytes)
    {
        return host.wait_sent([&](const std::string &s) {
            std::string got;
            for (const Packet &p : cut_packets(s))
                if (p.type == NL_PACKET_DATA && p.app == app && p.conn == conn)
                    got += p.payload;
            return got == bytes;
        });
    }
};

TEST_F(PcoipClientRole, InitIsAnsweredPerVersionAndLength)
{
    struct Case {
        std::string packet;
        std::vector<std::string> answer;
        std::string warning;
    } cases[] = {
        {init_packet(2), {"INIT v2 o0"}, ""},
        {init_packet(2, 0xFFFFFFFF), {"INIT v2 o1"}, ""},
        {init_packet(2, 0xFFFFFFFE), {"INIT v2 o0"}, ""},
        {init_packet(3), {}, "verion incompatible (3)"},
        {header(NL_PACKET_INIT, 2) + std::string("\x02\x00", 2), {}, "size mismatch in INIT command"},
    };
    for (const Case &c : cases) {
        host.clear_sent();
        log.clear();
        host.deliver(c.packet);
        settle();
        EXPECT_EQ(sent(), c.answer) << describe(cut_packets(c.packet)[0]);
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.has(c.warning, 'W')) << c.warning;
        }
    }
    // Every answer is 13 bytes, and a 9-byte INIT leaves the packet behind it intact.
    host.clear_sent();
    deliver_and_wait(init_packet(2) + init_packet(2, 1), 2);
    EXPECT_EQ(host.sent(), init_packet(2, 0) + init_packet(2, 1));
}

TEST_F(PcoipClientRole, OpenDataCloseWithAnEchoingApplication)
{
    LocalApp app(AppAddress::app_abstract(7), {Step::echo()});
    ASSERT_TRUE(app.ok());
    deliver_and_wait(init_packet(2) + open_packet(7, 1), 2);
    deliver_and_wait(data_packet(7, 1, "hello"), 3);
    EXPECT_EQ(sent(), (std::vector<std::string>{"INIT v2 o0", "ACK 7:1 0", "DATA 7:1 [5]"}));
    EXPECT_EQ(cut_packets(host.sent())[2].payload, "hello");

    // A second OPEN of the channel: status 2, and the channel goes on.
    deliver_and_wait(open_packet(7, 1) + data_packet(7, 1, "again"), 5);
    EXPECT_EQ(sent()[3], "ACK 7:1 2");
    EXPECT_EQ(cut_packets(host.sent())[4].payload, "again");

    // CLOSE ends the application's connection and is not answered.
    host.deliver(close_packet(7, 1));
    EXPECT_TRUE(app.wait_closed(1));
    settle();
    EXPECT_EQ(sent().size(), 5u);
    EXPECT_TRUE(log.has("CLOSE. Client 7:1", 'D'));
    EXPECT_TRUE(log.has("client (7:1) destroyed", 'D'));
}

// A client that cannot be made once its application socket is connected is taken apart
// again: the OPEN is refused, the application sees that connection end, no descriptor of it
// stays open, and the next OPEN of the channel is served.
TEST_F(PcoipClientRole, AClientMadeOnlyInPartLeavesNothingOpen)
{
    RawApp app("vqnl7");
    ASSERT_TRUE(app.ok());
    settle();
    std::set<int> before = vqtest::open_fds();
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // One descriptor free below the limit: the application socket takes it, the client's
    // wake-up descriptor finds none.
    struct rlimit low = {static_cast<rlim_t>(*before.rbegin()) + 16, rl.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = dup(0)) >= 0;)
        fillers.push_back(fd);
    close(fillers.back());
    fillers.pop_back();
    host.deliver(open_packet(7, 1));
    bool refused = host.wait_packet("ACK 7:1 1");
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &rl);
    ASSERT_TRUE(refused) << ::testing::PrintToString(sent());
    EXPECT_TRUE(log.has("eventfd() error", 'E'));

    int conn = app.accept_one();
    ASSERT_GE(conn, 0);
    bool ended = false;
    EXPECT_EQ(read_to_end(conn, &ended, 5000), "");
    EXPECT_TRUE(ended);
    std::set<int> after = vqtest::open_fds();
    after.erase(conn);
    EXPECT_EQ(after, before);

    host.deliver(open_packet(7, 2));
    EXPECT_TRUE(host.wait_packet("ACK 7:2 0")) << ::testing::PrintToString(sent());
}

// The peer's last bytes reach the application although its CLOSE follows right behind, in
// the same delivery, and the application reads only later: every byte in order, then the
// end of the stream.
TEST_F(PcoipClientRole, DataAheadOfCloseIsWrittenBeforeTheSocketCloses)
{
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"11 bytes", "last words!"},
        // More than the socket takes before the application reads, all in the output pool
        // when the CLOSE is handled.
        {"250,000 bytes", vqtest::pattern(0, 250000)},
        // Held back by the application meanwhile: the CLOSE comes once it reads.
        {"1 MiB", vqtest::pattern(0, 1u << 20)},
    };
    RawApp app("vqnl7");
    ASSERT_TRUE(app.ok());
    uint32_t conn = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        conn++;
        deliver_and_wait(open_packet(7, conn), conn);
        int fd = app.accept_one();
        ASSERT_GE(fd, 0);
        host.deliver(vqtest::data_packets(7, conn, c.bytes, 4096) + close_packet(7, conn));
        usleep(300 * 1000); // the application reads late, and slowly
        bool ended;
        std::string got = read_to_end(fd, &ended, 20000, 4096, 1000);
        EXPECT_TRUE(ended);
        EXPECT_EQ(got.size(), c.bytes.size());
        EXPECT_TRUE(got == c.bytes);
    }
    settle();
    EXPECT_EQ(log.count("bytes dropped"), 0u);
}

// Below the output pool's high mark, so that the receive worker reaches the CLOSE without
// waiting for the application, and above what an unread UNIX socket takes: some of it
// lingers.
constexpr size_t kLingering = 250000;

// The same app:conn opened again while the old socket still writes out its last bytes: a
// fresh channel on a fresh socket, and the old one still gets everything.
TEST_F(PcoipClientRole, AChannelReopenedWhileItsOldSocketLingers)
{
    RawApp app("vqnl7");
    ASSERT_TRUE(app.ok());
    deliver_and_wait(open_packet(7, 1), 1);
    int old_fd = app.accept_one();
    ASSERT_GE(old_fd, 0);
    host.deliver(pattern_data(7, 1, kLingering) + close_packet(7, 1) + open_packet(7, 1) +
                 data_packet(7, 1, "fresh"));
    int new_fd = app.accept_one();
    ASSERT_GE(new_fd, 0);
    ASSERT_TRUE(host.wait_packet("ACK 7:1 0", 2));
    char buf[5];
    ASSERT_EQ(read(new_fd, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "fresh");
    bool ended;
    std::string got = read_to_end(old_fd, &ended);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(got == vqtest::pattern(0, kLingering)) << got.size();
    // The new channel is still open.
    struct pollfd p = {new_fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0);
}

// An application that never reads does not keep its socket and bytes for ever: closed once
// the linger limit passes without progress, the dropped bytes logged; at the session's end a
// lingering socket is closed as well. Nothing is left (the leak checker and the thread
// count watch).
TEST_F(PcoipClientRole, AnApplicationThatNeverReadsIsClosedAfterTheLingerLimit)
{
    size_t base = settled_thread_count();
    pcoip_ctx *ctx = static_cast<pcoip_ctx *>(host.ctx());
    __atomic_store_n(&ctx->linger_limit_ms, 300u, __ATOMIC_RELAXED);
    RawApp app("vqnl7");
    ASSERT_TRUE(app.ok());
    deliver_and_wait(open_packet(7, 1), 1);
    int fd = app.accept_one();
    ASSERT_GE(fd, 0);
    auto closed_at = std::chrono::steady_clock::now();
    host.deliver(pattern_data(7, 1, kLingering) + close_packet(7, 1));
    ASSERT_TRUE(log.wait_for("closed 7:1 after the linger limit", 'E'));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed_at).count();
    EXPECT_GE(waited, 0.3);
    // What the socket took is there, in order, then the end.
    bool ended;
    std::string got = read_to_end(fd, &ended);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(got == vqtest::pattern(0, got.size()));
    EXPECT_LT(got.size(), kLingering);
    EXPECT_TRUE(log.has(std::to_string(kLingering - got.size()) + " bytes dropped", 'E'));

    // Lingering at the session's end: closed with it.
    __atomic_store_n(&ctx->linger_limit_ms, 60000u, __ATOMIC_RELAXED);
    deliver_and_wait(open_packet(7, 2), 2);
    int fd2 = app.accept_one();
    ASSERT_GE(fd2, 0);
    host.deliver(pattern_data(7, 2, kLingering) + close_packet(7, 2));
    settle();
    EXPECT_EQ(host.exit(), 1);
    EXPECT_TRUE(log.has("closed 7:2 at the session's end", 'E'));
    got = read_to_end(fd2, &ended);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(thread_count_becomes(base - 3)); // the workers and the lingering sockets' thread
}

TEST_F(PcoipClientRole, ApplicationsAreReachedByAbstractNameThenPath)
{
    LocalApp by_path(AppAddress::app_path(8), {Step::send("from-path"), Step::echo()});
    ASSERT_TRUE(by_path.ok());
    deliver_and_wait(open_packet(8, 1) + open_packet(9, 1), 3);
    // ACK 8:1 0 comes before the DATA the application sends at once; 9 is nowhere.
    auto packets = sent();
    EXPECT_EQ(packets[0], "ACK 8:1 0");
    std::sort(packets.begin() + 1, packets.end());
    EXPECT_EQ(packets[1], "ACK 9:1 1");
    EXPECT_EQ(packets[2], "DATA 8:1 [9]");
    EXPECT_TRUE(log.has("cannot connect unix socket /tmp/vqnl/9", 'E'));
    // A refused OPEN leaves no client: its DATA goes nowhere.
    host.deliver(data_packet(9, 1, "x"));
    settle();
    EXPECT_TRUE(log.has("DATA command for unknown client", 'D'));
}

TEST_F(PcoipClientRole, ApplicationEndIsReportedWithClose)
{
    LocalApp app(AppAddress::app_abstract(7), {Step::send("bye"), Step::close()});
    ASSERT_TRUE(app.ok());
    deliver_and_wait(open_packet(7, 4), 3);
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 7:4 0", "DATA 7:4 [3]", "CLOSE 7:4"}));
    EXPECT_TRUE(log.wait_for("client (7:4) destroyed", 'D'));
    // The channel is gone: a late DATA is dropped, a late CLOSE is silent.
    host.deliver(data_packet(7, 4, "late") + close_packet(7, 4));
    settle();
    EXPECT_TRUE(log.has("DATA command for unknown client", 'D'));
}

TEST_F(PcoipClientRole, ANewInitDropsEveryChannelWithoutClose)
{
    LocalApp a(AppAddress::app_abstract(7), {Step::echo()});
    LocalApp b(AppAddress::app_abstract(8), {Step::echo()});
    deliver_and_wait(open_packet(7, 1) + open_packet(8, 2), 2);
    host.clear_sent();
    host.deliver(header(NL_PACKET_INIT, 2) + std::string("\x02\x00", 2));
    EXPECT_TRUE(a.wait_closed(1));
    EXPECT_TRUE(b.wait_closed(1));
    settle();
    EXPECT_TRUE(sent().empty()); // no CLOSE, no answer to the short INIT
}

TEST_F(PcoipClientRole, PacketsAreCutAcrossAndWithinDeliveries)
{
    LocalApp app(AppAddress::app_abstract(7), {Step::echo()});
    std::string stream = open_packet(7, 1) + header(7, 3) + "abc" + data_packet(7, 1, "0123456789") +
                         open_packet(98, 1);
    // One byte per receive: every header and body split everywhere.
    host.set_rx_chunks({1});
    host.deliver(stream);
    ASSERT_TRUE(host.wait_packet("ACK 98:1 1"));
    host.set_rx_chunks({});
    ASSERT_TRUE(wait_data(7, 1, "0123456789"));
    EXPECT_EQ(sent()[0], "ACK 7:1 0");

    // Two whole packets and 3 bytes of a third: both act, the third waits for its rest.
    host.clear_sent();
    std::string third = init_packet(2);
    host.deliver(init_packet(2, 1) + init_packet(2, 1) + third.substr(0, 3));
    ASSERT_TRUE(host.wait_packet("INIT v2 o1", 2));
    host.deliver(third.substr(3));
    ASSERT_TRUE(host.wait_packet("INIT v2 o0"));

    // A length of 0xFFFFFFFF never completes and never wraps: what follows is held back.
    host.clear_sent();
    host.deliver(header(NL_PACKET_DATA, 0xFFFFFFFF) + init_packet(2));
    usleep(100 * 1000);
    EXPECT_TRUE(host.sent().empty());
}

TEST_F(PcoipClientRole, RefusedPacketsAreLoggedAndSkipped)
{
    struct Case {
        std::string packet;
        std::string line;
        char level;
    } cases[] = {
        {ack_packet(7, 1, 0), "inapropriate ACK command for client", 'W'},
        {header(NL_PACKET_OPEN, 9) + le32(7) + le32(1) + "x", "size mismatch in OPEN command", 'W'},
        {header(NL_PACKET_OPEN, 7) + le32(7) + "xxx", "size mismatch in OPEN command", 'W'},
        {header(NL_PACKET_DATA, 7) + le32(7) + "xxx", "size mismatch in DATA command", 'W'},
        {header(NL_PACKET_CLOSE, 9) + le32(7) + le32(1) + "x", "size mismatch in CLOSE command", 'W'},
        {header(NL_PACKET_TRANSIT, 3) + "xxx", "size mismatch in TRANSIT command", 'W'},
        {data_packet(5, 5, "nobody"), "DATA command for unknown client", 'D'},
        {close_packet(5, 5), "CLOSE. Client 5:5", 'D'},
    };
    for (const Case &c : cases) {
        log.clear();
        host.clear_sent();
        host.deliver(c.packet);
        settle();
        EXPECT_TRUE(log.has(c.line, c.level)) << c.line;
        EXPECT_TRUE(sent().empty()) << c.line;
    }
}

TEST_F(PcoipClientRole, TransitStreamsAreReassembledPerConnection)
{
    LocalApp app(AppAddress::app_abstract(7), {Step::echo()});
    ASSERT_TRUE(app.ok());
    // The first TRANSIT of connection 3 creates its buffer; its packets act at once, by
    // their own app and conn.
    deliver_and_wait(transit_packet(3, open_packet(7, 3)), 1);
    EXPECT_EQ(sent()[0], "ACK 7:3 0");

    // An embedded DATA split between two TRANSIT packets: meanwhile the connection's direct
    // packets are refused.
    std::string data = data_packet(7, 3, "inner");
    host.deliver(transit_packet(3, data.substr(0, 8)));
    host.deliver(data_packet(7, 3, "direct") + open_packet(7, 3) + close_packet(7, 3));
    settle();
    EXPECT_TRUE(log.has("DATA packet before end of transit", 'E'));
    EXPECT_TRUE(log.has("OPEN packet before end of transit", 'E'));
    EXPECT_TRUE(log.has("CLOSE packet before end of transit", 'E'));
    host.deliver(transit_packet(3, data.substr(8)));
    ASSERT_TRUE(wait_data(7, 3, "inner"));

    // A TRANSIT inside a TRANSIT is refused; the packets around it still act.
    host.clear_sent();
    host.deliver(transit_packet(3, data_packet(7, 3, "a") + transit_packet(3, open_packet(7, 9)) +
                                       data_packet(7, 3, "b")));
    ASSERT_TRUE(wait_data(7, 3, "ab"));
    EXPECT_TRUE(log.has("TRANSIT command not allowed", 'E'));
    EXPECT_FALSE(log.has("OPEN. Client 7:9"));

    // An embedded CLOSE of the connection's last client releases the buffer being parsed
    // only after the parse; an embedded INIT drops every client the same way.
    host.clear_sent();
    host.deliver(transit_packet(3, close_packet(7, 3) + open_packet(7, 3) + init_packet(2) +
                                       open_packet(7, 3) + data_packet(7, 3, "x").substr(0, 4)));
    ASSERT_TRUE(host.wait_packet("ACK 7:3 0", 2)) << ::testing::PrintToString(sent());
    EXPECT_TRUE(app.wait([](const LocalApp::Report &r) {
        return r.connections.size() == 3 && r.connections[0].closed && r.connections[1].closed;
    }));
    host.deliver(transit_packet(3, data_packet(7, 3, "x").substr(4)));
    ASSERT_TRUE(wait_data(7, 3, "x"));
}

TEST_F(PcoipClientRole, SendsAreRetriedAndFailedPerPacket)
{
    // 17 bytes taken 10 and 7.
    host.set_send({10, 0, 0});
    deliver_and_wait(open_packet(9, 1), 1);
    EXPECT_EQ(host.send_takes(), (std::vector<uint32_t>{10, 7}));
    EXPECT_EQ(sent(), std::vector<std::string>{"ACK 9:1 1"});

    // A busy channel: the packet leaves whole once the host takes bytes again.
    host.clear_sent();
    host.set_send({0, 200, 0});
    deliver_and_wait(open_packet(9, 2), 1);
    EXPECT_EQ(host.busy_answers(), 200u);
    EXPECT_EQ(sent(), std::vector<std::string>{"ACK 9:2 1"});

    // A failed send drops the rest of that packet only.
    host.clear_sent();
    host.set_send({10, 0, 0});
    deliver_and_wait(open_packet(9, 3), 1); // 10 bytes out, then:
    host.clear_sent();
    host.set_send({0, 0, 1});
    host.deliver(open_packet(9, 4) + open_packet(9, 5));
    ASSERT_TRUE(host.wait_packet("ACK 9:5 1"));
    EXPECT_EQ(sent(), std::vector<std::string>{"ACK 9:5 1"});
    EXPECT_TRUE(log.has("pcoip_vchan_send() error", 'E'));
}

TEST_F(PcoipClientRole, FailingReceivesLeaveTheBytesWithTheHost)
{
    host.fail_receive(1);
    host.deliver(init_packet(2));
    // The failed receive consumed nothing; the next event takes the bytes with the new ones.
    usleep(50 * 1000);
    settle();
    EXPECT_EQ(sent(), (std::vector<std::string>{"INIT v2 o0"}));
}

TEST_F(PcoipClientRole, ExitWhileDataFlowsEndsEverything)
{
    LocalApp app(AppAddress::app_abstract(7), {Step::send_count(4 << 20)});
    LocalApp echo(AppAddress::app_abstract(8), {Step::echo()});
    size_t base = settled_thread_count();
    deliver_and_wait(open_packet(7, 1) + open_packet(8, 1), 3);
    for (int i = 0; i < 50; i++)
        host.deliver(data_packet(8, 1, std::string(1000, 'x')));
    // A connection without clients keeps a partial embedded packet: released at the exit
    // all the same (the leak checker watches).
    host.deliver(transit_packet(5, data_packet(8, 5, "partial").substr(0, 6)));
    EXPECT_EQ(host.exit(), 1);
    EXPECT_TRUE(thread_count_becomes(base - 3)); // the workers and both I/O threads ended
    EXPECT_TRUE(app.wait_closed(1));
    EXPECT_TRUE(echo.wait_closed(1));
}

// A channel that stays busy does not hold the exit: the queued packets are given up.
TEST_F(PcoipClientRole, ExitWhileTheChannelStaysBusy)
{
    LocalApp app(AppAddress::app_abstract(7), {Step::send_count(1 << 20)});
    host.set_send({0, 0xFFFFFFFFu, 0});
    host.deliver(open_packet(7, 1) + open_packet(8, 1) + open_packet(9, 1));
    ASSERT_TRUE(app.wait([](const LocalApp::Report &r) { return !r.connections.empty(); }));
    usleep(100 * 1000); // the receive worker and the I/O thread wait for the transmit worker
    EXPECT_GT(host.busy_answers(), 0u);
    EXPECT_EQ(host.exit(), 1);
    EXPECT_TRUE(host.sent().empty());
}

// Sockets far up the descriptor table are served like any other (no fixed-size sets).
TEST_F(PcoipClientRole, ApplicationSocketsAbove1024)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max < 1200)
        GTEST_SKIP() << "descriptor limit " << rl.rlim_max;
    struct rlimit raised = {1200, rl.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> fillers;
    while (fillers.empty() || fillers.back() < 1100)
        fillers.push_back(dup(0));
    LocalApp app(AppAddress::app_abstract(7), {Step::echo()});
    deliver_and_wait(open_packet(7, 1) + data_packet(7, 1, "far up"), 1);
    EXPECT_TRUE(wait_data(7, 1, "far up"));
    host.exit();
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &rl);
}

// An application that does not read holds the channel back: the plug-in stops taking the
// host's bytes instead of piling them up, and nothing is lost once the application reads.
TEST_F(PcoipClientRole, ASlowApplicationHoldsTheChannelBack)
{
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, "vqnl7", 5);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), offsetof(sockaddr_un, sun_path) + 6), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    deliver_and_wait(open_packet(7, 1), 1);
    int fd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(fd, 0);

    std::string expected;
    auto deliver_mib = [&](char tag) {
        std::string stream;
        for (int i = 0; i < 256; i++) {
            std::string chunk(4096, static_cast<char>(tag + i % 7));
            expected += chunk;
            stream += data_packet(7, 1, chunk);
        }
        host.deliver(stream);
    };
    deliver_mib('a');
    usleep(200 * 1000);
    deliver_mib('k');
    usleep(200 * 1000);
    EXPECT_GE(host.bytes_pending(), 1u << 20); // the second MiB waits with the host

    std::string got;
    char buf[65536];
    while (got.size() < expected.size()) {
        ssize_t n = read(fd, buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(host.bytes_pending(), 0u);
    close(fd);
    close(lfd);
}

TEST(PcoipSetUp, FailuresUnwindAtEveryAllocation)
{
    ASSERT_TRUE(vqtest::make_app_dirs());
    for (Role role : {Role::Client, Role::Server}) {
        bool done = false;
        for (unsigned long n = 1; !done && n < 200; n++) {
            Host host(linked_entries(), role);
            size_t base = settled_thread_count();
            vq_alloc_fail_nth_this_thread(n);
            int32_t r = host.init();
            if (r == 1)
                host.connect();
            vq_alloc_fail_nth_this_thread(0);
            if (r != 1)
                continue;
            if (!host.channel_open()) {
                // The set-up failed: the channel is closed again, no thread is left.
                ASSERT_EQ(host.closes().size(), 1u) << n;
                EXPECT_EQ(host.closes()[0].flag, 1u);
                EXPECT_TRUE(thread_count_becomes(base)) << n;
                // The next connect event tries again.
                host.connect();
                EXPECT_TRUE(host.channel_open()) << n;
            } else {
                done = true;
            }
            host.exit();
            EXPECT_TRUE(thread_count_becomes(base)) << n;
        }
        EXPECT_TRUE(done);
    }
}

// The receive worker waits for room at an application only while that application's thread
// can write: a thread held up by the busy channel cannot, and back to back the channel
// stays busy until the other side's receive worker, waiting the same way, moves on.
TEST_F(PcoipClientRole, DataForAThreadHeldByTheBusyChannelIsTakenIn)
{
    LocalApp app(AppAddress::app_abstract(12), {Step::send_count(16u << 20)});
    ASSERT_TRUE(app.ok());
    host.set_rx_chunks({64 * 1024});
    host.set_send({0, 1u << 30, 0}); // busy until released below
    host.deliver(init_packet(2) + open_packet(12, 1));
    ASSERT_TRUE(app.wait([](const LocalApp::Report &r) { return !r.connections.empty(); }));
    const size_t packets = 512, payload = 4096;
    std::string data;
    for (size_t i = 0; i < packets; i++)
        data += data_packet(12, 1, vqtest::pattern(i * payload, payload));
    host.deliver(data);
    // Bounded generously: under ThreadSanitizer taking 2 MiB in takes about 10 s on a quiet
    // machine and over 30 s on a loaded one; a receive worker that waits for room never gets
    // there.
    bool taken = false;
    for (int i = 0; i < 6000 && !taken; i++) {
        taken = host.bytes_pending() == 0;
        usleep(20000);
    }
    host.set_send({});
    EXPECT_TRUE(taken) << host.bytes_pending() << " bytes left with the host";
    ASSERT_TRUE(app.wait(
        [&](const LocalApp::Report &r) { return r.connections[0].received.size() >= packets * payload; },
        30000));
    EXPECT_TRUE(app.report().connections[0].received == vqtest::pattern(0, packets * payload));
}

// The peer's CLOSE of an application whose thread is held up by the busy channel, queueing
// its DATA: the receive worker that ends the client waits for that thread, and back to back
// the channel stays busy until the other side's receive worker moves on. The thread's wait
// ends when its client stops; what it queued still leaves, in order.
TEST_F(PcoipClientRole, CloseOfAnApplicationHeldByTheBusyChannelIsNotHeldUp)
{
    LocalApp held(AppAddress::app_abstract(12), {Step::send_count(16u << 20)});
    LocalApp next(AppAddress::app_abstract(13), {Step::send("next")});
    ASSERT_TRUE(held.ok() && next.ok());
    host.set_send({0, 1u << 30, 0}); // busy until released below
    host.deliver(init_packet(2) + open_packet(12, 1));
    ASSERT_TRUE(transmit_submitters_wait(host.ctx(), 1));
    // Handled only once the receive worker is past the CLOSE.
    host.deliver(close_packet(12, 1) + open_packet(13, 1));
    bool reached = next.wait([](const LocalApp::Report &r) { return !r.connections.empty(); }, 5000);
    host.set_send({});
    EXPECT_TRUE(reached) << "the receive worker is held by the closed client's thread";
    ASSERT_TRUE(host.wait_packet("DATA 13:1 [4]"));
    std::string data;
    std::vector<std::string> order;
    for (const Packet &p : cut_packets(host.sent())) {
        if (p.type == NL_PACKET_DATA && p.app == 12)
            data += p.payload;
        else
            order.push_back(describe(p));
    }
    EXPECT_TRUE(data.size() >= 4096 && data == vqtest::pattern(0, data.size())) << data.size();
    std::vector<std::string> expected{"INIT v2 o0", "ACK 12:1 0", "ACK 13:1 0", "DATA 13:1 [4]"};
    EXPECT_EQ(order, expected);
}

} // namespace

// The wall clock as the plug-in reads it, shifted by a test: the test links with
// --wrap=clock_gettime. A deadline computed on the wall clock that then steps back by the
// shift lasts that much longer.
static std::atomic<long> wall_clock_shift_s{0};
extern "C" int __real_clock_gettime(clockid_t clock, struct timespec *ts);
extern "C" int __wrap_clock_gettime(clockid_t clock, struct timespec *ts)
{
    int r = __real_clock_gettime(clock, ts);
    if (r == 0 && clock == CLOCK_REALTIME)
        ts->tv_sec += wall_clock_shift_s.load();
    return r;
}

namespace {

// Peer packets whose answers the busy channel cannot take: they wait in bounded memory, the
// rest of the input waits with the host, and every answer leaves once the channel frees up.
TEST_F(PcoipClientRole, AnswersToAFloodWaitInBoundedMemory)
{
    worker *tx = &static_cast<pcoip_ctx *>(host.ctx())->tx_worker;
    size_t before = job_items(tx);
    host.set_send({0, 0xFFFFFFFFu, 0}); // busy until released below
    const size_t inits = 100000;
    std::string flood;
    for (size_t i = 0; i < inits; i++)
        flood += init_packet(2);
    host.deliver(flood);
    // Until the item count holds still for a moment (or passes any sound bound).
    size_t items = job_items(tx);
    for (int still = 0, rounds = 0; still < 20 && rounds < 3000 && items < 1000; rounds++) {
        usleep(10000);
        size_t now = job_items(tx);
        still = now == items ? still + 1 : 0;
        items = now;
    }
    // One empty job stands for every answer waiting: no item per answer.
    EXPECT_LE(items, before + 2) << "job items before the flood: " << before;
    printf("transmit job items: %zu before the flood, %zu with it waiting\n", before, items);
    host.set_send({});
    EXPECT_TRUE(host.wait_sent([&](const std::string &s) { return s.size() >= inits * 13; }, 60000));
    std::vector<Packet> answers = cut_packets(host.sent());
    EXPECT_EQ(answers.size(), inits);
    EXPECT_TRUE(std::all_of(answers.begin(), answers.end(), [](const Packet &p) { return p.type == NL_PACKET_INIT; }));
    EXPECT_EQ(host.bytes_pending(), 0u);
}

// A peer that sends many distinct TRANSIT ids costs work in proportion to their number:
// with a list walked per packet, 150,000 ids took the receive worker minutes while every
// channel stalled.
TEST_F(PcoipClientRole, DistinctTransitIdsAreBookedInLinearTime)
{
    LocalApp echo(AppAddress::app_abstract(7), {Step::echo()});
    const uint32_t ids = 150000;
    std::string flood;
    for (uint32_t id = 1; id <= ids; id++)
        flood += transit_packet(id, "");
    auto start = std::chrono::steady_clock::now();
    host.deliver(flood + open_packet(7, 1) + data_packet(7, 1, "still served"));
    // Generous for a loaded machine under a sanitizer; the quadratic cost took over 40 s
    // in the plain build.
    bool served = wait_data(7, 1, "still served");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(served);
    EXPECT_LT(took, 20.0);
    printf("%u distinct TRANSIT ids digested in %.2f s\n", ids, took);
    // The list keeps the ids used last, in their order, and its records are found by id.
    pcoip_ctx *ctx = static_cast<pcoip_ctx *>(host.ctx());
    const uint32_t first = ids - PCOIP_TRANSIT_IDS_MAX + 1;
    uint32_t expect = first, count = 0;
    for (transit_buf *tb = ctx->transit_bufs; tb && count == expect - first; tb = tb->next, expect++)
        count += tb->conn == expect;
    EXPECT_EQ(count, PCOIP_TRANSIT_IDS_MAX);
    EXPECT_EQ(find_transit_buf(ctx, ids - 77)->conn, ids - 77);
    EXPECT_EQ(find_transit_buf(ctx, first - 1), nullptr);
    EXPECT_EQ(find_transit_buf(ctx, ids + 1), nullptr);
}

// An application that listens but never accepts, its accept queue full: its OPEN is refused
// at once (as the RDP plug-in and the daemon refuse it), other channels keep relaying, and
// the exit returns promptly.
TEST_F(PcoipClientRole, AnApplicationThatNeverAcceptsHoldsNothingUp)
{
    RawApp stuck("vqnl9", 0);
    ASSERT_TRUE(stuck.ok());
    std::vector<int> queued; // fill its accept queue
    for (int i = 0; i < 64; i++) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path + 1, "vqnl9", 5);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), offsetof(sockaddr_un, sun_path) + 6) != 0) {
            close(fd);
            break;
        }
        queued.push_back(fd);
    }
    ASSERT_FALSE(queued.empty());
    LocalApp echo(AppAddress::app_abstract(7), {Step::echo()});
    deliver_and_wait(open_packet(7, 1), 1);
    host.deliver(open_packet(9, 1) + data_packet(7, 1, "others go on"));
    EXPECT_TRUE(host.wait_packet("ACK 9:1 1", 1, 3000));
    EXPECT_TRUE(wait_data(7, 1, "others go on"));
    // The exit, bounded: if it hangs, the stuck application goes away to let it end.
    std::atomic<bool> returned{false};
    std::thread exiting([&] {
        host.exit();
        returned = true;
    });
    for (int i = 0; i < 300 && !returned; i++)
        usleep(10000);
    EXPECT_TRUE(returned) << "exit returned within 3 s: no";
    for (int fd : queued)
        close(fd);
    close(stuck.listener());
    exiting.join();
}

// A step of the wall clock does not stretch a wait: the receive worker waits for room at an
// application that does not read, the wall clock stands 10 s ahead when the wait begins
// (as if it then stepped back), and the exit still returns at once.
TEST_F(PcoipClientRole, AWallClockStepDoesNotStretchTheExit)
{
    RawApp app("vqnl7");
    ASSERT_TRUE(app.ok());
    deliver_and_wait(open_packet(7, 1), 1);
    ASSERT_GE(app.accept_one(), 0);
    wall_clock_shift_s = 10;
    host.deliver(pattern_data(7, 1, 2u << 20));
    usleep(300 * 1000); // the receive worker now waits for room
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host.exit(), 1);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    wall_clock_shift_s = 0;
    EXPECT_LT(took, 2.0);
    printf("exit took %.2f s\n", took);
}

// Log lines of the steps of pcoip_process_rx and of client_io_thread name those functions.
TEST_F(PcoipClientRole, LogLinesNameTheFunctionsOfTheSystem)
{
    LocalApp closing(AppAddress::app_abstract(8), {Step::expect(2), Step::close()});
    struct Case {
        std::string input;
        std::string line;
    } cases[] = {
        {transit_packet(500, data_packet(1, 500, "x").substr(0, 3)) + data_packet(1, 500, "x"),
         "E: pcoip_process_rx: DATA packet before end of transit"},
        {open_packet(1, 500), "E: pcoip_process_rx: OPEN packet before end of transit"},
        {close_packet(1, 500), "E: pcoip_process_rx: CLOSE packet before end of transit"},
        {header(NL_PACKET_DATA, 4) + le32(1), "W: pcoip_process_rx: size mismatch in DATA command"},
        {ack_packet(1, 1, 0), "W: pcoip_process_rx: inapropriate ACK command for client"},
        {init_packet(3), "W: pcoip_process_rx: verion incompatible (3)"},
        {open_packet(8, 1) + data_packet(8, 1, "xy"), "D: client_io_thread: written 2 bytes"},
    };
    for (const Case &c : cases) {
        log.clear();
        host.deliver(c.input);
        settle();
        EXPECT_TRUE(log.wait_for(c.line.substr(3), c.line[0], 5000)) << c.line;
        bool named = false;
        for (const std::string &l : log.lines())
            named = named || l.rfind(c.line, 0) == 0;
        EXPECT_TRUE(named) << c.line << "\n" << ::testing::PrintToString(log.lines());
    }
    // The application above closes once it has the two bytes.
    EXPECT_TRUE(log.wait_for("remote peer closed connection", 'D'));
    EXPECT_EQ(log.count("D: client_io_thread: remote peer closed connection"), 1u);
}

} // namespace
