// vqrdpws under attack: garbage, oversized, malformed and truncated requests, clients that
// vanish mid-frame, frames the protocol forbids, text frames, ping floods, a flood of TRANSIT
// ids, a packet announcing 4 GiB, a client that leaves a streaming channel, more connections
// at once than its event loop can watch, and SIGTERM amid all that. After each attack a
// well-behaved client must still be served (upgrade, INIT, a channel to a real echo
// application, bytes there and back), the daemon's resident memory and descriptors must come
// back near their idle figures, and SIGTERM must end it with status 0 (so a sanitizer finding
// inside it fails the test).
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "nlwire.h"
#include "proc_figures.h"
#include "session.h"
#include "test_apps.h"

using namespace vqattack;
using namespace vqtest;

namespace {

// The daemon runs under an instruction-set emulator in the cross tree: waits stretch there.
// The emulator also ignores the advice by which the C library hands freed heap pages back,
// so a flood of small blocks stays in its resident figure: its TRANSIT flood is smaller.
#ifdef VQ_UNDER_EMULATOR
const int SLOW = 4;
const uint32_t TRANSIT_IDS = 10000;
#else
const int SLOW = 1;
const uint32_t TRANSIT_IDS = 100000;
#endif
const size_t GARBAGE_BYTES = 10 << 20;
const size_t HUGE_PACKET_BODY = 12 << 20;
const size_t PINGS = 100000;
const size_t CONNECTIONS = 2000;

// An allocator quarantine (ASan) or shadow memory (TSan) keeps freed memory resident.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool CHECK_RSS = false;
#else
const bool CHECK_RSS = true;
#endif

const uint32_t ECHO_APP = 41;
const size_t SERVED_BYTES = 64 << 10;
const uint64_t MIB = 1 << 20;

uint64_t rss_of(pid_t pid)
{
    return resident_bytes(pid);
}

// 0 once the daemon is gone, as for any count that cannot be read.
size_t fds_of(pid_t pid)
{
    long n = descriptor_count(pid);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// What an application has written on its first connection.
uint64_t bytes_sent(const LocalApp &app)
{
    auto r = app.report();
    return r.connections.empty() ? 0 : r.connections[0].bytes_sent;
}

double mib(uint64_t bytes)
{
    return static_cast<double>(bytes) / static_cast<double>(MIB);
}

// The daemon in the foreground, an echo application, and the daemon's idle memory taken after
// one client has been served.
class WsAttack : public ::testing::Test {
  protected:
    void SetUp() override
    {
        app_ = std::make_unique<LocalApp>(AppAddress::app_abstract(ECHO_APP), Script{Step::echo()});
        ASSERT_TRUE(app_->ok());
        daemon_ = std::make_unique<Daemon>(std::vector<std::string>{"-D", "-v", "warning"});
        ASSERT_TRUE(daemon_->wait_ready(20000 * SLOW));
        ASSERT_EQ(serve_one(ECHO_APP, next_conn_++, SERVED_BYTES, 20000 * SLOW), "")
            << "warm-up client";
        usleep(300000);
        idle_rss_ = rss_of(daemon_->pid());
        ASSERT_NE(idle_rss_, 0u);
        idle_fds_ = fds_of(daemon_->pid());
    }

    void TearDown() override
    {
        if (daemon_ && daemon_->pid() > 0) {
            // A clean exit also tells that no sanitizer found a fault in the daemon.
            int status = daemon_->stop(SIGTERM, 30000 * SLOW);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "SIGTERM ended the daemon with wait status " << status;
        }
        if (HasFailure() && daemon_) {
            for (const auto &l : daemon_->lines())
                fprintf(stderr, "daemon: %s\n", l.c_str());
        }
    }

    // A well-behaved client is served in full after `what`; retried until max_ms when
    // `retry` (descriptors of a mass of closed connections are released over a few seconds).
    void expect_served(const std::string &what, bool retry = false, int max_ms = 30000)
    {
        ASSERT_TRUE(process_running(daemon_->pid())) << "the daemon died after " << what;
        auto deadline = after_ms(max_ms * SLOW);
        std::string failure;
        do {
            failure = serve_one(ECHO_APP, next_conn_++, SERVED_BYTES, ms_left(deadline));
            if (failure.empty() || !retry)
                break;
            usleep(300000);
        } while (ms_left(deadline) > 0);
        EXPECT_EQ(failure, "") << "a well-behaved client after " << what;
        ASSERT_TRUE(process_running(daemon_->pid())) << "the daemon died after " << what;
    }

    // The daemon's descriptors come back to their idle count: the bridge of a connection
    // that closed while others were open waits 6 s on a timer descriptor of its own.
    // `open` descriptors belong to connections and channels still open.
    void expect_descriptors_back(const std::string &what, size_t open = 0)
    {
        size_t now = fds_of(daemon_->pid());
        auto deadline = after_ms(20000 * SLOW);
        while (now > idle_fds_ + open && ms_left(deadline) > 0) {
            usleep(200000);
            now = fds_of(daemon_->pid());
        }
        EXPECT_LE(now, idle_fds_ + open) << "descriptors not released after " << what;
    }

    // The daemon's resident memory returns near its idle figure, and its descriptors to
    // their idle count: printed always, the memory checked where no sanitizer holds freed
    // memory.
    void expect_memory_back(const std::string &what, size_t open_fds = 0)
    {
        expect_descriptors_back(what, open_fds);
        uint64_t limit = idle_rss_ + std::max<uint64_t>(idle_rss_ / 4, 8 * MIB);
        uint64_t now = rss_of(daemon_->pid());
        auto deadline = after_ms(20000 * SLOW);
        while (CHECK_RSS && now > limit && ms_left(deadline) > 0) {
            usleep(200000);
            now = rss_of(daemon_->pid());
        }
        printf("daemon after %s: RSS idle %.1f MiB, now %.1f MiB (limit %.1f MiB)%s; "
               "descriptors idle %zu, now %zu\n",
               what.c_str(), mib(idle_rss_), mib(now), mib(limit),
               CHECK_RSS ? "" : " [not checked under a sanitizer]", idle_fds_,
               fds_of(daemon_->pid()));
        if (CHECK_RSS) {
            EXPECT_LE(now, limit) << "memory not released after " << what;
        }
    }

    // The daemon's highest resident memory, sampled every 100 ms for ms milliseconds.
    uint64_t rss_peak_over(int ms)
    {
        uint64_t peak = 0;
        auto until = after_ms(ms);
        while (ms_left(until) > 0) {
            peak = std::max(peak, rss_of(daemon_->pid()));
            usleep(100000);
        }
        return peak;
    }

    std::unique_ptr<LocalApp> app_;
    std::unique_ptr<Daemon> daemon_;
    uint64_t idle_rss_ = 0;
    size_t idle_fds_ = 0;
    uint32_t next_conn_ = 1;
};

// ---- one hostile connection -----------------------------------------------------------------

// What an attack saw of its own connection: "" or why it is wrong. The daemon may close a
// hostile connection or keep it; what matters is that it neither hangs on it nor crashes.
using AttackFn = std::string (*)();

std::string upgraded(RawWs &ws, bool init)
{
    if (!ws.connect())
        return "no TCP connection";
    if (!ws.upgrade("vqnl3", 10000 * SLOW))
        return "upgrade failed";
    if (init && !ws.send_frame(OP_BINARY, init_packet()))
        return "INIT not sent";
    uint8_t type;
    std::string body;
    if (init && !ws.next_packet(&type, &body, 10000 * SLOW))
        return "INIT not answered";
    return "";
}

// OPEN of app:conn on an initialised connection, answered with ACK 0: "" or what went wrong.
std::string channel_opened(RawWs &ws, uint32_t app, uint32_t conn)
{
    if (!ws.send_frame(OP_BINARY, open_packet(app, conn)))
        return "OPEN not sent";
    uint8_t type;
    std::string body;
    if (!ws.next_packet(&type, &body, 10000 * SLOW))
        return "OPEN not answered";
    if (type != NL_PACKET_ACK || body.size() < 12)
        return "OPEN answered by packet type " + std::to_string(type);
    if (nl_get_le32(body.data() + 8) != NL_ACK_OPENED)
        return "OPEN refused: ACK " + std::to_string(nl_get_le32(body.data() + 8));
    return "";
}

// Garbage: the daemon must drop the connection rather than wait for sense.
std::string random_instead_of_upgrade()
{
    RawWs ws;
    if (!ws.connect())
        return "no TCP connection";
    ws.send_raw(random_bytes(GARBAGE_BYTES, 1), 30000 * SLOW);
    if (!ws.wait_closed(30000 * SLOW))
        return "connection still open after the garbage";
    if (ws.pending().find("101") != std::string::npos)
        return "garbage was upgraded";
    return "";
}

std::string random_after_upgrade()
{
    RawWs ws;
    std::string e = upgraded(ws, true);
    if (!e.empty())
        return e;
    ws.send_raw(random_bytes(GARBAGE_BYTES, 2), 30000 * SLOW);
    if (!ws.wait_closed(30000 * SLOW))
        return "connection still open after the garbage";
    return "";
}

// A request too big for any header buffer: answered with an error, or dropped; never
// upgraded, never left hanging.
std::string refused_request(const std::string &request)
{
    RawWs ws;
    if (!ws.connect())
        return "no TCP connection";
    ws.send_raw(request, 30000 * SLOW);
    if (!ws.wait_closed(30000 * SLOW))
        return "connection still open after the request";
    if (ws.pending().rfind("HTTP/1.1 101", 0) == 0)
        return "the request was upgraded";
    return "";
}

std::string header_line_of_1mib()
{
    std::string cookie = "Cookie: " + std::string(1 << 20, 'c') + "\r\n";
    return refused_request(upgrade_request("vqnl3", cookie));
}

std::string header_value_past_the_buffer()
{
    // A little more than the library's header buffer, in a header it keeps.
    return refused_request(upgrade_request(std::string(8192, 'p')));
}

std::string uri_of_1mib()
{
    return refused_request("GET /" + std::string(1 << 20, 'u') + " HTTP/1.1\r\n\r\n");
}

std::string many_header_lines()
{
    std::string extra;
    for (int i = 0; i < 50000; ++i)
        extra += "X-" + std::to_string(i) + ": v\r\n";
    RawWs ws;
    if (!ws.connect())
        return "no TCP connection";
    ws.send_raw(upgrade_request("vqnl3", extra), 30000 * SLOW);
    // Unknown headers may be dropped and the request upgraded: either way it is answered.
    auto deadline = after_ms(30000 * SLOW);
    while (ws.pending().find("\r\n\r\n") == std::string::npos && !ws.closed() &&
           ms_left(deadline) > 0) {
        uint8_t op;
        std::string p;
        ws.next_frame(&op, &p, 200);
    }
    if (ws.pending().find("\r\n\r\n") == std::string::npos && !ws.closed())
        return "the request was neither answered nor dropped";
    return "";
}

// Clients that vanish halfway: through an upgrade request, a frame header, a frame, a packet.
std::string half_request_then_gone()
{
    RawWs ws;
    if (!ws.connect())
        return "no TCP connection";
    std::string r = upgrade_request("vqnl3");
    ws.send_raw(r.substr(0, r.size() / 2));
    ws.close();
    return "";
}

std::string half_frame(bool header_only, bool reset)
{
    RawWs ws;
    std::string e = upgraded(ws, true);
    if (!e.empty())
        return e;
    std::string f = ws_frame(OP_BINARY, data_packet(ECHO_APP, 99, random_bytes(60000, 3)));
    ws.send_raw(f.substr(0, header_only ? 3 : f.size() / 2));
    usleep(100000);
    ws.close(reset);
    return "";
}

std::string half_frame_header_then_gone() { return half_frame(true, false); }
std::string half_frame_then_gone() { return half_frame(false, false); }
std::string half_frame_then_reset() { return half_frame(false, true); }

// A whole frame carrying half a packet: the bridge holds the half.
std::string half_packet_then_gone()
{
    RawWs ws;
    std::string e = upgraded(ws, true);
    if (!e.empty())
        return e;
    std::string p = data_packet(ECHO_APP, 99, random_bytes(60000, 4));
    ws.send_frame(OP_BINARY, p.substr(0, p.size() / 2));
    usleep(100000);
    ws.close();
    return "";
}

// Text frames where binary ones are spoken: packets, invalid UTF-8, a text message continued
// by a binary frame (a protocol error), a large one.
std::string text_frames()
{
    RawWs ws;
    std::string e = upgraded(ws, true);
    if (!e.empty())
        return e;
    std::string bytes = ws_frame(OP_TEXT, init_packet()) +
                        ws_frame(OP_TEXT, open_packet(ECHO_APP, 77)) +
                        ws_frame(OP_TEXT, random_bytes(70000, 5)) +
                        ws_frame(OP_TEXT, std::string(200, '\xff'), false) +
                        ws_frame(OP_BINARY, "continued as binary") +
                        ws_frame(OP_TEXT, std::string(1 << 20, 'a'));
    ws.send_raw(bytes, 20000 * SLOW);
    // Whatever the daemon made of them, it ends or keeps the connection without stalling.
    ws.wait_closed(2000 * SLOW);
    return "";
}

std::string text_frames_only()
{
    // A text message before any INIT, then the client leaves.
    RawWs ws;
    std::string e = upgraded(ws, false);
    if (!e.empty())
        return e;
    ws.send_frame(OP_TEXT, "{\"hello\": \"daemon\"}");
    ws.send_frame(OP_TEXT, "\xc3\x28 invalid UTF-8");
    ws.wait_closed(1000 * SLOW);
    return "";
}

std::string ping_burst(bool read_pongs)
{
    RawWs ws;
    std::string e = upgraded(ws, true);
    if (!e.empty())
        return e;
    std::string burst;
    burst.reserve(PINGS * 10);
    for (size_t i = 0; i < PINGS; ++i)
        burst += ws_frame(OP_PING, std::to_string(i % 10000));
    if (!ws.send_raw(burst, 60000 * SLOW))
        return "the ping burst was not taken";
    if (!read_pongs) {
        ws.close(true);
        return "";
    }
    // The connection still carries a session, its pongs skipped on the way.
    std::string s = session_on(ws, ECHO_APP, 500, 4096, 60000 * SLOW);
    if (!s.empty())
        return "after the pings: " + s;
    if (ws.pongs == 0)
        return "no pong came";
    return "";
}

std::string ping_flood_pongs_read() { return ping_burst(true); }
std::string ping_flood_pongs_unread() { return ping_burst(false); }

// Frames the protocol forbids, each on a connection of its own: the daemon fails the
// connection (the library takes unmasked client frames: that one is only thrown).
std::string protocol_violations()
{
    auto header = [](uint8_t b0, uint8_t b1, const std::string &rest) {
        return std::string{static_cast<char>(b0), static_cast<char>(b1)} + rest;
    };
    std::string reserved_bits = ws_frame(OP_BINARY, "x");
    reserved_bits[0] = static_cast<char>(reserved_bits[0] | 0x70);
    const struct {
        const char *name;
        std::string bytes;
        bool must_fail;
    } cases[] = {
        {"reserved opcode 3", ws_frame(3, "x"), true},
        {"reserved bits set", reserved_bits, true},
        {"ping of 126 bytes", ws_frame(OP_PING, std::string(126, 'p')), true},
        {"fragmented ping", ws_frame(OP_PING, "p", false), true},
        {"continuation without a start", ws_frame(OP_CONT, "orphan"), true},
        {"length of 2^63", header(0x82, 0xff, std::string("\x80\0\0\0\0\0\0\0", 8) + "mask"),
         true},
        {"unmasked frame", ws_frame(OP_BINARY, init_packet(), true, false), false},
    };
    std::vector<std::unique_ptr<RawWs>> conns;
    for (const auto &c : cases) {
        conns.push_back(std::make_unique<RawWs>());
        std::string e = upgraded(*conns.back(), true);
        if (!e.empty())
            return std::string(c.name) + ": " + e;
        conns.back()->send_raw(c.bytes);
    }
    std::string failures;
    auto deadline = after_ms(10000 * SLOW);
    for (size_t k = 0; k < conns.size(); ++k) {
        if (cases[k].must_fail && !conns[k]->wait_closed(ms_left(deadline)))
            failures += std::string(failures.empty() ? "" : ", ") + cases[k].name;
    }
    return failures.empty() ? "" : "connection kept after: " + failures;
}

// Requests that are malformed or no upgrade at all, on as many connections, all open at
// once: those the daemon cannot serve are refused, none of them harms it.
std::string malformed_upgrades()
{
    const std::string req = upgrade_request("vqnl3");
    auto without = [&req](const std::string &line) {
        std::string r = req;
        r.erase(r.find(line), line.size());
        return r;
    };
    const struct {
        const char *name;
        std::string bytes;
        bool must_refuse;
    } cases[] = {
        {"unknown subprotocol", upgrade_request("chat"), true},
        {"no key", without("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), true},
        {"no version", without("Sec-WebSocket-Version: 13\r\n"), false},
        {"version 8", upgrade_request("vqnl3").replace(req.find("Version: 13"), 11, "Version: 8"),
         false},
        {"plain GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false},
        {"POST announcing 1 GB",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n" +
             std::string(100000, 'b'),
         false},
        {"path out of the root",
         "GET /../../../../etc/passwd HTTP/1.1" + req.substr(req.find("\r\n")), false},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false},
        {"NUL bytes in the request", std::string("GET /\0\0\0 HTTP/1.1\r\n\0\r\n\r\n", 24), false},
    };
    std::vector<std::unique_ptr<RawWs>> conns;
    for (const auto &c : cases) {
        conns.push_back(std::make_unique<RawWs>());
        if (!conns.back()->connect())
            return std::string(c.name) + ": no TCP connection";
        conns.back()->send_raw(c.bytes);
    }
    std::string failures;
    auto deadline = after_ms(10000 * SLOW);
    for (size_t k = 0; k < conns.size(); ++k) {
        if (!cases[k].must_refuse)
            continue;
        conns[k]->wait_closed(ms_left(deadline));
        if (!conns[k]->closed() || conns[k]->pending().find(" 101 ") != std::string::npos)
            failures += std::string(failures.empty() ? "" : ", ") + cases[k].name;
    }
    return failures.empty() ? "" : "upgraded or kept: " + failures;
}

// The header and channel fields of a DATA packet whose length field is the largest there is.
std::string huge_data_header(uint32_t conn)
{
    return vqtest::header(NL_PACKET_DATA, 0xFFFFFFFFu) + le32(ECHO_APP) + le32(conn);
}

// TRANSIT on, then a flood of TRANSIT packets of distinct ids, each holding one byte of an
// embedded packet: a reassembly buffer per id.
std::string send_transit_flood(RawWs &ws, uint32_t ids)
{
    std::string e = upgraded(ws, false);
    if (!e.empty())
        return e;
    if (!ws.send_frame(OP_BINARY, init_packet(NL_PROTOCOL_VERSION, NL_OPTION_TRANSIT)))
        return "INIT not sent";
    uint8_t type;
    std::string body;
    if (!ws.next_packet(&type, &body, 10000 * SLOW) || type != NL_PACKET_INIT)
        return "INIT not answered";
    std::string flood;
    for (uint32_t id = 0; id < ids; ++id) {
        flood += transit_packet(id, std::string(1, static_cast<char>(NL_PACKET_DATA)));
        if (flood.size() >= 60000 || id + 1 == ids) {
            if (!ws.send_frame(OP_BINARY, flood, 60000 * SLOW))
                return "the flood was not taken";
            flood.clear();
        }
    }
    return "";
}

std::string transit_flood()
{
    RawWs ws;
    std::string e = send_transit_flood(ws, TRANSIT_IDS);
    if (!e.empty())
        return e;
    // The daemon has digested the flood once it answers a fresh INIT on this connection
    // (which also frees every reassembly buffer).
    auto t0 = Clock::now();
    uint8_t type;
    std::string body;
    if (!ws.send_frame(OP_BINARY, init_packet(), 60000 * SLOW) ||
        !ws.next_packet(&type, &body, 60000 * SLOW))
        return "INIT after the flood not answered";
    printf("%u TRANSIT ids digested in %lld ms\n", TRANSIT_IDS,
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      Clock::now() - t0)
                                      .count()));
    return "";
}

struct Attack {
    const char *name;
    AttackFn run;
};

const Attack ATTACKS[] = {
    {"RandomBytesInsteadOfUpgrade", random_instead_of_upgrade},
    {"RandomBytesAfterUpgrade", random_after_upgrade},
    {"HeaderLineOf1MiB", header_line_of_1mib},
    {"HeaderValuePastTheBuffer", header_value_past_the_buffer},
    {"UriOf1MiB", uri_of_1mib},
    {"FiftyThousandHeaderLines", many_header_lines},
    {"HalfRequestThenGone", half_request_then_gone},
    {"HalfFrameHeaderThenGone", half_frame_header_then_gone},
    {"HalfFrameThenGone", half_frame_then_gone},
    {"HalfFrameThenReset", half_frame_then_reset},
    {"HalfPacketThenGone", half_packet_then_gone},
    {"ProtocolViolations", protocol_violations},
    {"MalformedUpgrades", malformed_upgrades},
    {"TransitFlood", transit_flood},
    {"TextFramesAfterInit", text_frames},
    {"TextFramesBeforeInit", text_frames_only},
    {"PingFloodPongsRead", ping_flood_pongs_read},
    {"PingFloodPongsUnread", ping_flood_pongs_unread},
};

void PrintTo(const Attack &a, std::ostream *os)
{
    *os << a.name;
}

class OneConnection : public WsAttack, public ::testing::WithParamInterface<Attack> {};

TEST_P(OneConnection, DaemonServesTheNextClient)
{
    const Attack &a = GetParam();
    EXPECT_EQ(a.run(), "") << a.name;
    expect_served(a.name);
    expect_memory_back(a.name);
}

INSTANTIATE_TEST_SUITE_P(Attacks, OneConnection, ::testing::ValuesIn(ATTACKS),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a packet announcing 4 GiB ---------------------------------------------------------------

// A DATA header of length 0xFFFFFFFF and megabytes of its body, then the client leaves: the
// body passes through as it arrives (to no channel here), so the daemon never holds it.
// Another client is connected throughout, so the bridge takes the delayed release path.
TEST_F(WsAttack, PacketAnnouncing4GiBThenDisconnect)
{
    RawWs bystander;
    ASSERT_EQ(upgraded(bystander, false), "");
    ASSERT_EQ(session_on(bystander, ECHO_APP, 900, 1000, 20000 * SLOW, true), "");

    RawWs ws;
    ASSERT_EQ(upgraded(ws, true), "");
    const std::string head = huge_data_header(901);
    ASSERT_EQ(nl_packet_length(reinterpret_cast<const uint8_t *>(head.data())), 0xFFFFFFFFu);
    ASSERT_TRUE(ws.send_frame(OP_BINARY, head));
    const size_t piece = 64 << 10;
    std::string body = random_bytes(piece, 6);
    for (size_t sent = 0; sent < HUGE_PACKET_BODY; sent += piece)
        ASSERT_TRUE(ws.send_frame(OP_BINARY, body, 20000 * SLOW)) << "after " << sent << " bytes";

    // Whatever the sockets still held when the last send returned is read meanwhile.
    uint64_t held = rss_peak_over(1000 * SLOW);
    printf("daemon RSS after %.1f MiB of a 4 GiB packet: idle %.1f MiB, peak %.1f MiB\n",
           mib(HUGE_PACKET_BODY), mib(idle_rss_), mib(held));
    if (CHECK_RSS) {
        EXPECT_LT(held, idle_rss_ + HUGE_PACKET_BODY / 2) << "the daemon holds the body";
    }

    ws.close();
    // The bystander's connection and its channel stay open.
    expect_memory_back("the 4 GiB packet's client left", 2);
    // The bystander's channel still echoes, and newcomers are served.
    ASSERT_TRUE(bystander.send_frame(OP_BINARY, data_packet(ECHO_APP, 900, "still here")));
    uint8_t type;
    std::string got;
    ASSERT_TRUE(bystander.next_packet(&type, &got, 10000 * SLOW));
    EXPECT_EQ(type, NL_PACKET_DATA);
    EXPECT_EQ(got.substr(8), "still here");
    expect_served("a packet announcing 4 GiB");
}

// ---- a client that leaves a streaming channel --------------------------------------------

// A client opens a channel to an application that streams without end, takes a little and
// leaves while another client stays connected, so its bridge waits 6 s before it is freed:
// meanwhile what the application sends has nowhere to go and must not pile up.
TEST_F(WsAttack, ClientLeavesAStreamingChannel)
{
    const uint32_t STREAM_APP = 42;
    LocalApp source(AppAddress::app_abstract(STREAM_APP),
                    Script{Step::send_count(uint64_t(64) << 30)});
    ASSERT_TRUE(source.ok());
    RawWs bystander;
    ASSERT_EQ(upgraded(bystander, true), "");

    RawWs ws;
    ASSERT_EQ(upgraded(ws, true), "");
    ASSERT_EQ(channel_opened(ws, STREAM_APP, 1), "");
    uint8_t type;
    std::string body;
    size_t got = 0;
    while (got < (1 << 20) && ws.next_packet(&type, &body, 10000 * SLOW))
        got += body.size();
    ASSERT_GE(got, 1u << 20);
    ws.close();

    // Over the bridge's 6 s wait, the daemon's memory stays near idle.
    uint64_t peak = rss_peak_over(7000);
    uint64_t sent = bytes_sent(source);
    printf("after the client left its stream: daemon RSS peak %.1f MiB (idle %.1f MiB), the "
           "application sent %.1f MiB\n",
           mib(peak), mib(idle_rss_), mib(sent));
    if (CHECK_RSS) {
        EXPECT_LE(peak, idle_rss_ + std::max<uint64_t>(idle_rss_ / 4, 8 * MIB) + 2 * MIB)
            << "the output of a closed connection piles up";
    }
    expect_memory_back("a client left a streaming channel", 1);
    expect_served("a client left a streaming channel");
}

// ---- a client that stops reading ----------------------------------------------------------

// A client stops reading while its application streams 64 MiB: the daemon keeps no more of
// that stream than its high mark (the application meets a full socket instead), another
// client is served meanwhile, and once the client reads again every byte arrives, in order.
TEST_F(WsAttack, ClientThatStopsReadingCostsTheMarkNotTheStream)
{
    const uint32_t STREAM_APP = 43;
    const uint64_t STREAM = (SLOW == 1 ? 64 : 16) * MIB;
    LocalApp source(AppAddress::app_abstract(STREAM_APP), Script{Step::send_count(STREAM)});
    ASSERT_TRUE(source.ok());
    RawWs ws;
    ASSERT_EQ(upgraded(ws, true), "");
    ASSERT_EQ(channel_opened(ws, STREAM_APP, 1), "");
    uint8_t type;
    std::string body;

    uint64_t peak = rss_peak_over(4000 * SLOW);
    expect_served("a client stopped reading");
    uint64_t sent = bytes_sent(source);
    printf("a client that stops reading: the application sent %.1f of %.1f MiB; daemon RSS "
           "peak %.1f MiB (idle %.1f MiB)\n",
           mib(sent), mib(STREAM), mib(peak), mib(idle_rss_));
    // The rest lies in the sockets' buffers on both sides of the daemon.
    EXPECT_LT(sent, STREAM / 2) << "the application was never held back";
    if (CHECK_RSS) {
        EXPECT_LE(peak, idle_rss_ + std::max<uint64_t>(idle_rss_ / 4, 8 * MIB))
            << "the daemon holds the output of a client that does not read";
    }

    uint64_t got = 0;
    uint64_t first_wrong = STREAM;
    while (got < STREAM) {
        ASSERT_TRUE(ws.next_packet(&type, &body, 20000 * SLOW))
            << "the stream stalled after " << got << " bytes";
        ASSERT_EQ(type, NL_PACKET_DATA);
        for (size_t i = 8; i < body.size() && first_wrong == STREAM; ++i) {
            if (body[i] != vqtest::pattern_byte(got + i - 8))
                first_wrong = got + i - 8;
        }
        got += body.size() - 8;
    }
    EXPECT_EQ(got, STREAM);
    EXPECT_EQ(first_wrong, STREAM) << "the stream differs from byte " << first_wrong;
    ws.close();
    expect_memory_back("a client stopped reading");
}

// ---- the stop signal amid attacks -----------------------------------------------------------

// SIGTERM while hostile connections hold every kind of state: half a frame, half a request,
// part of a 4 GiB packet, unread pongs, a closed connection whose bridge waits on its timer,
// a live channel. The daemon ends promptly, with status 0 (under a sanitizer: no fault found
// while it tears all of that down).
TEST_F(WsAttack, StopSignalAmidAttacks)
{
    RawWs live, leaving, half_frame, huge, pinger, half_request;
    ASSERT_EQ(upgraded(live, false), "");
    ASSERT_EQ(session_on(live, ECHO_APP, 800, 1000, 20000 * SLOW, true), "");
    ASSERT_EQ(upgraded(leaving, false), "");
    ASSERT_EQ(session_on(leaving, ECHO_APP, 801, 1000, 20000 * SLOW, true), "");
    leaving.close();

    ASSERT_EQ(upgraded(half_frame, true), "");
    std::string f = ws_frame(OP_BINARY, data_packet(ECHO_APP, 800, std::string(50000, 'h')));
    ASSERT_TRUE(half_frame.send_raw(f.substr(0, f.size() / 2)));

    ASSERT_EQ(upgraded(huge, true), "");
    std::string part = huge_data_header(802) + random_bytes(1 << 20, 7);
    ASSERT_TRUE(huge.send_frame(OP_BINARY, part, 20000 * SLOW));

    ASSERT_EQ(upgraded(pinger, true), "");
    std::string pings;
    for (int i = 0; i < 10000; ++i)
        pings += ws_frame(OP_PING, std::string(125, 'p'));
    pinger.send_raw(pings, 20000 * SLOW);

    ASSERT_TRUE(half_request.connect());
    std::string r = upgrade_request("vqnl3");
    ASSERT_TRUE(half_request.send_raw(r.substr(0, r.size() / 2)));

    // Let the daemon take in what was sent.
    usleep(500000 * SLOW);
    ASSERT_TRUE(process_running(daemon_->pid()));
    auto t0 = Clock::now();
    int status = daemon_->stop(SIGTERM, 20000 * SLOW);
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    printf("SIGTERM amid attacks: wait status %d after %ld ms\n", status, ms);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "SIGTERM amid attacks ended the daemon with wait status " << status;
}

// ---- more connections than the event loop can watch ----------------------------------------

struct BurstCounts {
    size_t upgraded = 0, dropped = 0, never_connected = 0, unanswered = 0, init_answered = 0;
};

// CONNECTIONS connections at once: connect, send the request, read the answer, all through
// one poll over every socket; then an INIT on each upgraded one; then all close.
BurstCounts connection_burst()
{
    struct Conn {
        RawWs ws;
        enum { Connecting, Requested, Upgraded, Dropped } state = Connecting;
        std::string answer;
    };
    BurstCounts n;
    std::vector<std::unique_ptr<Conn>> conns;
    for (size_t i = 0; i < CONNECTIONS; ++i) {
        int fd = tcp_connect_start(34543);
        if (fd < 0) {
            ADD_FAILURE() << "no socket for connection " << i;
            return n;
        }
        conns.push_back(std::make_unique<Conn>());
        conns.back()->ws.adopt(fd);
    }
    const std::string request = upgrade_request("vqnl3");
    auto deadline = after_ms(60000 * SLOW);
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Conn *> of;
        for (auto &c : conns) {
            if (c->state == Conn::Connecting)
                fds.push_back({c->ws.fd(), POLLOUT, 0});
            else if (c->state == Conn::Requested)
                fds.push_back({c->ws.fd(), POLLIN, 0});
            else
                continue;
            of.push_back(c.get());
        }
        int left = ms_left(deadline);
        if (fds.empty() || left == 0)
            break;
        if (poll(fds.data(), fds.size(), std::min(left, 1000)) <= 0)
            continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            Conn &c = *of[k];
            if (fds[k].revents == 0)
                continue;
            if (c.state == Conn::Connecting) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c.ws.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0 || !c.ws.send_raw(request, 1000)) {
                    c.state = Conn::Dropped;
                    ++n.never_connected;
                } else {
                    c.state = Conn::Requested;
                }
                continue;
            }
            char buf[4096];
            ssize_t got = recv(c.ws.fd(), buf, sizeof buf, 0);
            if (got <= 0) {
                c.state = Conn::Dropped;
                continue;
            }
            c.answer.append(buf, static_cast<size_t>(got));
            // The daemon sends nothing before INIT: the 101 answer is all there is to read.
            if (c.answer.find("\r\n\r\n") != std::string::npos)
                c.state = c.answer.rfind("HTTP/1.1 101", 0) == 0 ? Conn::Upgraded : Conn::Dropped;
        }
    }
    for (auto &c : conns) {
        n.upgraded += c->state == Conn::Upgraded;
        n.dropped += c->state == Conn::Dropped;
        n.unanswered += c->state == Conn::Connecting || c->state == Conn::Requested;
    }

    // The upgraded ones are served: every INIT answered (no descriptor is left for
    // application sockets, so the sessions stop there).
    for (auto &c : conns) {
        if (c->state == Conn::Upgraded) {
            EXPECT_TRUE(c->ws.send_frame(OP_BINARY, init_packet(), 5000 * SLOW));
        }
    }
    deadline = after_ms(60000 * SLOW);
    for (auto &c : conns) {
        uint8_t type;
        std::string body;
        if (c->state == Conn::Upgraded && c->ws.next_packet(&type, &body, ms_left(deadline)) &&
            type == NL_PACKET_INIT)
            ++n.init_answered;
    }
    return n;
}

// More connections at once than a loop that watches descriptors below 1024 can take, twice:
// the excess is refused or dropped, every connection gets an answer, the upgraded ones have
// their INIT answered, and once they leave a new client is served. What the second burst
// leaves resident is what the first left: retained by the allocator, not leaked.
TEST_F(WsAttack, TwoThousandConnectionsAtOnce)
{
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlim_t need = CONNECTIONS + 256;
    if (lim.rlim_cur < need) {
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need)
            GTEST_SKIP() << "RLIMIT_NOFILE hard limit " << lim.rlim_max << " is below " << need;
        lim.rlim_cur = need;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    uint64_t after_first = 0;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("burst " + std::to_string(round));
        BurstCounts n = connection_burst();
        printf("burst %d, %zu connections: %zu upgraded, %zu refused or dropped (%zu never "
               "connected), %zu unanswered; INIT answered on %zu\n",
               round, CONNECTIONS, n.upgraded, n.dropped, n.never_connected, n.unanswered,
               n.init_answered);
        EXPECT_EQ(n.unanswered, 0u) << "connections left without an answer";
        EXPECT_GT(n.dropped, 0u) << "more connections than the loop can watch, none refused";
        EXPECT_GT(n.upgraded, 500u);
        EXPECT_EQ(n.init_answered, n.upgraded);
        expect_served("2000 connections at once", true);
        // The next burst starts with every descriptor free again.
        expect_descriptors_back("2000 connections at once");
        uint64_t rss = rss_of(daemon_->pid());
        printf("daemon RSS after burst %d: %.1f MiB\n", round, mib(rss));
        if (round == 1)
            after_first = rss;
        else if (CHECK_RSS) {
            EXPECT_LE(rss, after_first + 2 * MIB) << "each burst leaves memory behind";
        }
    }
    expect_memory_back("2000 connections at once");
}

} // namespace
