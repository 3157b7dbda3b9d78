// vqrdpws end to end: the daemon as a process, real WebSocket clients (Node's ws, Python's
// websockets) and real applications on the abstract application names.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "nlwire.h"
#include "test_apps.h"

using vqtest::AppAddress;
using vqtest::Daemon;
using vqtest::LocalApp;
using vqtest::Script;
using vqtest::Step;
using vqtest::WsClient;

namespace {

using Clock = std::chrono::steady_clock;

// Packets as the agent writes them.
std::string init_packet(uint32_t version = NL_PROTOCOL_VERSION)
{
    uint8_t p[NL_INIT_SIZE];
    nl_put_init(p, 0, 0);
    nl_put_le32(p + NL_OFFSET_VERSION, version);
    return std::string(reinterpret_cast<char *>(p), sizeof p);
}

std::string channel_packet(uint8_t type, uint32_t app, uint32_t conn, const std::string &data = "")
{
    uint8_t h[NL_CHANNEL_PACKET_SIZE];
    nl_put_channel_packet(h, type, app, conn, static_cast<uint32_t>(data.size()));
    return std::string(reinterpret_cast<char *>(h), sizeof h) + data;
}

std::string open_packet(uint32_t app, uint32_t conn)
{
    return channel_packet(NL_PACKET_OPEN, app, conn);
}
std::string close_packet(uint32_t app, uint32_t conn)
{
    return channel_packet(NL_PACKET_CLOSE, app, conn);
}
std::string data_packet(uint32_t app, uint32_t conn, const std::string &d)
{
    return channel_packet(NL_PACKET_DATA, app, conn, d);
}

struct Packet {
    uint8_t type = 0xff;
    std::string body;
    uint32_t u32(size_t off) const
    {
        return body.size() >= off + 4 ? nl_get_le32(body.data() + off) : 0xffffffffu;
    }
    std::string payload() const { return body.size() > 8 ? body.substr(8) : ""; }
};

// One WebSocket connection of a client, with the vqnl stream it receives.
class Session {
  public:
    Session(WsClient &client, std::string id, std::string proto)
        : client_(client), id_(std::move(id)), proto_(std::move(proto)),
          prefix_(proto_ == "vqnl3-zero8" ? 8 : 0)
    {
    }

    // The client's answer to the open command; `small`: small segments and a small window
    // (the Python client), which keep the daemon's socket buffer small.
    std::string open(bool small = false)
    {
        return client_.cmd("open " + id_ + " " + proto_ + (small ? " small" : ""));
    }
    bool send(const std::string &bytes)
    {
        return client_.cmd("send " + id_ + " " + vqtest::to_hex(bytes)) == "sent " + id_;
    }
    // Each string one message, all of them in one TCP write.
    bool burst(const std::vector<std::string> &messages)
    {
        std::string line = "burst " + id_;
        for (const auto &m : messages)
            line += " " + vqtest::to_hex(m);
        return client_.cmd(line) == "sent " + id_;
    }
    // Starts the vqnl session: INIT answered by INIT version 2.
    bool init()
    {
        if (!send(init_packet()))
            return false;
        auto p = packet();
        return p && p->type == NL_PACKET_INIT && p->u32(0) == NL_PROTOCOL_VERSION;
    }
    // OPEN app:conn and the status of its ACK (-1: no ACK).
    int open_channel(uint32_t app, uint32_t conn)
    {
        if (!send(open_packet(app, conn)))
            return -1;
        auto p = packet();
        if (!p || p->type != NL_PACKET_ACK || p->u32(0) != app || p->u32(4) != conn)
            return -1;
        return static_cast<int>(p->u32(8));
    }

    // The next whole packet of the stream, or nothing when the connection closed or nothing
    // came in time.
    std::optional<Packet> packet(int max_ms = 15000)
    {
        for (;;) {
            if (stream_.size() >= NL_HEADER_SIZE) {
                uint64_t total = nl_packet_size(reinterpret_cast<const uint8_t *>(stream_.data()));
                if (stream_.size() >= total) {
                    Packet p;
                    p.type = static_cast<uint8_t>(stream_[0]);
                    p.body = stream_.substr(NL_HEADER_SIZE, total - NL_HEADER_SIZE);
                    stream_.erase(0, total);
                    return p;
                }
            }
            if (!receive(max_ms))
                return std::nullopt;
        }
    }
    // Receives messages until at least n more stream bytes have arrived.
    bool fill(size_t n, int max_ms = 60000)
    {
        std::string answer = client_.cmd("recvn " + id_ + " " + std::to_string(n) + " " +
                                             std::to_string(prefix_) + " " + std::to_string(max_ms),
                                         max_ms + 5000);
        std::vector<std::string> w = words(answer, 4);
        if (w.size() != 4 || w[0] != "data")
            return false;
        size_t pos = 0;
        while (pos < w[2].size()) {
            size_t comma = w[2].find(',', pos);
            if (comma == std::string::npos)
                comma = w[2].size();
            sizes_.push_back(std::stoul(w[2].substr(pos, comma - pos)));
            pos = comma + 1;
        }
        // The client cut the prefixes after checking their zeros (else "badprefix").
        stream_ += vqtest::from_hex(w[3]);
        return true;
    }
    // Whether the daemon closed the connection within max_ms.
    bool wait_closed(int max_ms = 15000)
    {
        std::string a =
            client_.cmd("wait_closed " + id_ + " " + std::to_string(max_ms), max_ms + 5000);
        return a.rfind("closed " + id_, 0) == 0;
    }
    bool close() { return client_.cmd("close " + id_).rfind("closed " + id_, 0) == 0; }
    // The client stops, or starts again, reading its socket.
    bool pause() { return client_.cmd("pause " + id_) == "paused " + id_; }
    bool resume() { return client_.cmd("resume " + id_) == "resumed " + id_; }

    const std::vector<size_t> &message_sizes() const { return sizes_; }
    bool prefixes_zero() const { return prefixes_zero_; }
    std::string &stream() { return stream_; }

  private:
    static std::vector<std::string> words(const std::string &s, size_t max)
    {
        std::vector<std::string> w;
        size_t pos = 0;
        while (pos <= s.size() && w.size() + 1 < max) {
            size_t sp = s.find(' ', pos);
            if (sp == std::string::npos)
                break;
            w.push_back(s.substr(pos, sp - pos));
            pos = sp + 1;
        }
        w.push_back(s.substr(pos));
        return w;
    }
    bool receive(int max_ms)
    {
        std::string answer =
            client_.cmd("recv " + id_ + " " + std::to_string(max_ms), max_ms + 5000);
        std::vector<std::string> w = words(answer, 3);
        if (w.size() != 3 || w[0] != "msg")
            return false;
        std::string m = vqtest::from_hex(w[2]);
        sizes_.push_back(m.size());
        if (m.size() < prefix_ || m.compare(0, prefix_, std::string(prefix_, '\0')) != 0) {
            prefixes_zero_ = false;
            return false;
        }
        stream_ += m.substr(prefix_);
        return true;
    }

    WsClient &client_;
    std::string id_;
    std::string proto_;
    size_t prefix_;
    std::string stream_;
    std::vector<size_t> sizes_;
    bool prefixes_zero_ = true;
};

// An application whose socket the test drives by hand: "vqnl<id>", one connection.
class RawApp {
  public:
    explicit RawApp(uint32_t id)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::string name = "vqnl" + std::to_string(id);
        memcpy(sa.sun_path + 1, name.data(), name.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), len) != 0 || listen(fd_, 8) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawApp()
    {
        if (conn_ >= 0)
            close(conn_);
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool accept_one(int max_ms = 10000)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, max_ms) != 1)
            return false;
        conn_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }
    bool write_all(const std::string &s)
    {
        return ::write(conn_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    }
    // Reads until the daemon closes its end: the milliseconds that took, -1 on timeout.
    long wait_peer_close(int max_ms)
    {
        auto start = Clock::now();
        char buf[4096];
        for (;;) {
            long spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            if (spent >= max_ms)
                return -1;
            pollfd p{conn_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(max_ms - spent)) != 1)
                continue;
            ssize_t n = read(conn_, buf, sizeof buf);
            if (n <= 0)
                return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                    .count();
        }
    }

  private:
    int fd_ = -1;
    int conn_ = -1;
};

// "connection <wsi>/<bridge> closed" -> the bridge's handle.
std::string bridge_of_closed_line(const std::string &line)
{
    std::smatch m;
    static const std::regex re("connection [0-9a-f]+/([0-9a-f]+) closed");
    return std::regex_search(line, m, re) ? m[1].str() : "";
}

std::string wsi_of_new_line(const std::string &line)
{
    std::smatch m;
    static const std::regex re("new connection ([0-9a-f]+) protocol");
    return std::regex_search(line, m, re) ? m[1].str() : "";
}

// The daemon in the foreground at the debug level, its log lines collected.
class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        daemon_ = std::make_unique<Daemon>(std::vector<std::string>{"-D", "-v", "debug"});
        ASSERT_TRUE(daemon_->wait_ready());
    }
    void TearDown() override
    {
        client_.reset();
        if (daemon_->pid() > 0) {
            // A clean exit also tells that no sanitizer found a fault in the daemon.
            int status = daemon_->stop(SIGTERM);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
        if (HasFailure()) {
            for (const auto &l : daemon_->lines())
                fprintf(stderr, "daemon: %s\n", l.c_str());
        }
    }

    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<WsClient> client_;
};

// The same behaviour through each client program.
class DaemonE2E : public DaemonTest, public ::testing::WithParamInterface<WsClient::Kind> {
  protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        client_ = std::make_unique<WsClient>(GetParam());
    }
};

// Each subprotocol, and none (served by the first): INIT, OPEN of an echo application, DATA
// both ways and CLOSE; under "vqnl3-zero8" every server message starts with 8 zero bytes.
TEST_P(DaemonE2E, SubprotocolsCarryTheSession)
{
    LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
    ASSERT_TRUE(app.ok());
    struct Case {
        const char *asked;
        const char *granted;
        const char *row;
    } cases[] = {{"vqnl3", "vqnl3", "vqnl3"},
                 {"vqnl3-zero8", "vqnl3-zero8", "vqnl3-zero8"},
                 {"-", "-", "vqnl3"}};
    uint32_t conn = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        Session s(*client_, std::string("s") + std::to_string(conn), c.asked);
        EXPECT_EQ(s.open(), "opened s" + std::to_string(conn) + " " + c.granted);
        ASSERT_TRUE(s.init());
        ASSERT_EQ(s.open_channel(7, conn), NL_ACK_OPENED);
        ASSERT_TRUE(s.send(data_packet(7, conn, "hello " + std::string(c.asked))));
        auto p = s.packet();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->type, NL_PACKET_DATA);
        EXPECT_EQ(p->u32(0), 7u);
        EXPECT_EQ(p->u32(4), conn);
        EXPECT_EQ(p->payload(), "hello " + std::string(c.asked));
        EXPECT_TRUE(s.prefixes_zero());
        ASSERT_TRUE(s.send(close_packet(7, conn)));
        size_t index = conn - 1;
        EXPECT_TRUE(app.wait([index](const LocalApp::Report &r) {
            return r.connections.size() > index && r.connections[index].peer_closed;
        }));
        EXPECT_TRUE(
            daemon_->wait_line("new connection", 1000, std::string("protocol '") + c.row + "'"));
        EXPECT_TRUE(s.close());
        ++conn;
    }
}

// 4000 queued bytes leave as 1592, 1592 and 816 stream bytes (plus 8 zero bytes each under
// "vqnl3-zero8"); packets are cut at any byte between messages.
TEST_P(DaemonE2E, QueuedOutputLeavesInMessagesOf1592StreamBytes)
{
    const std::string reply = vqtest::pattern(0, 4000 - NL_CHANNEL_PACKET_SIZE);
    LocalApp app(AppAddress::app_abstract(8), Script{Step::expect(1), Step::send(reply)});
    ASSERT_TRUE(app.ok());
    struct Case {
        const char *proto;
        std::vector<size_t> sizes;
    } cases[] = {{"vqnl3", {1592, 1592, 816}}, {"vqnl3-zero8", {1600, 1600, 824}}};
    uint32_t conn = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.proto);
        Session s(*client_, "q" + std::to_string(conn), c.proto);
        ASSERT_EQ(s.open().rfind("opened", 0), 0u);
        ASSERT_TRUE(s.init());
        ASSERT_EQ(s.open_channel(8, conn), NL_ACK_OPENED);
        size_t before = s.message_sizes().size();
        // The application answers the one byte with the whole reply in one write.
        ASSERT_TRUE(s.send(data_packet(8, conn, "x")));
        auto p = s.packet();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->payload(), reply);
        EXPECT_TRUE(s.prefixes_zero());
        std::vector<size_t> sizes(s.message_sizes().begin() + static_cast<long>(before),
                                  s.message_sizes().end());
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_TRUE(s.close());
        ++conn;
    }
}

// 1 MiB each way through an echo application, checked byte for byte; every client message
// holds one 64 KiB DATA packet, far above the library's 4096-byte receive size.
TEST_P(DaemonE2E, MebibyteEachWayByteForByte)
{
    LocalApp app(AppAddress::app_abstract(9), Script{Step::echo()});
    ASSERT_TRUE(app.ok());
    Session s(*client_, "m", "vqnl3-zero8");
    ASSERT_EQ(s.open(), "opened m vqnl3-zero8");
    ASSERT_TRUE(s.init());
    ASSERT_EQ(s.open_channel(9, 1), NL_ACK_OPENED);
    const size_t total = 1 << 20, chunk = 64 << 10;
    const std::string sent = vqtest::pattern(0, total);
    for (size_t off = 0; off < total; off += chunk)
        ASSERT_TRUE(s.send(data_packet(9, 1, sent.substr(off, chunk))));
    std::string echoed;
    while (echoed.size() < total) {
        auto p = s.packet(0);
        if (!p) {
            // At least this many stream bytes are still to come: the buffered part of a packet
            // holds at most that much payload.
            size_t held = s.stream().size(), left = total - echoed.size();
            ASSERT_TRUE(s.fill(left > held ? left - held : 1))
                << echoed.size() << " bytes came back";
            continue;
        }
        ASSERT_EQ(p->type, NL_PACKET_DATA);
        echoed += p->payload();
    }
    EXPECT_TRUE(echoed == sent);
    ASSERT_TRUE(app.wait([&](const LocalApp::Report &r) {
        return r.connections.size() == 1 && r.connections[0].bytes_received == total;
    }));
    EXPECT_TRUE(app.report().connections[0].received == sent);
}

// Bytes waiting in the established TCP connections of the daemon's port: those its own end
// has not got rid of (tx_queue) plus those the client's end has not read (rx_queue).
size_t bytes_in_daemon_connections()
{
    FILE *f = fopen("/proc/net/tcp", "r");
    if (f == nullptr)
        return 0;
    size_t sum = 0;
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned local_port, remote_port, state;
        unsigned long tx, rx;
        if (sscanf(line, " %*u: %*x:%x %*x:%x %x %lx:%lx", &local_port, &remote_port, &state, &tx,
                   &rx) != 5 || state != 1 /* established */)
            continue;
        if (local_port == 34543)
            sum += tx;
        else if (remote_port == 34543)
            sum += rx;
    }
    fclose(f);
    return sum;
}

// A backlog far larger than the socket buffers while the client does not read: the daemon's
// runs meet a full socket, the library keeps what a send left over, the daemon stops reading
// the application once its output passes the high mark, and once the client reads again
// every byte arrives in order, in messages of at most 1592 stream bytes, each with its 8 zero
// bytes. On loopback a socket buffer grows far beyond a run; the Python client's small
// segments and window keep the daemon's small, so its runs leave in parts.
TEST_P(DaemonE2E, BacklogReachesAClientThatPausedReadingWhole)
{
    // Beyond what the kernel may buffer: 4 MiB of send buffer and the client's window.
    const std::string reply = vqtest::pattern(0, 6 << 20);
    LocalApp app(AppAddress::app_abstract(11), Script{Step::expect(1), Step::send(reply)});
    ASSERT_TRUE(app.ok());
    Session s(*client_, "slow", "vqnl3-zero8");
    ASSERT_EQ(s.open(true), "opened slow vqnl3-zero8");
    ASSERT_TRUE(s.init());
    ASSERT_EQ(s.open_channel(11, 1), NL_ACK_OPENED);
    ASSERT_TRUE(s.pause());
    ASSERT_TRUE(s.send(data_packet(11, 1, "x")));
    // Until everything stands still for half a second, with bytes on both sides of the
    // daemon: the application's writes and the daemon's sockets.
    size_t in_sockets = 0;
    uint64_t sent = 0;
    for (int same = 0, i = 0; same < 10 && i < 600; ++i) {
        usleep(50 * 1000);
        size_t now = bytes_in_daemon_connections();
        auto r = app.report();
        uint64_t now_sent = r.connections.empty() ? 0 : r.connections[0].bytes_sent;
        bool still = now == in_sockets && now_sent == sent && now != 0 && now_sent != 0;
        same = still ? same + 1 : 0;
        in_sockets = now;
        sent = now_sent;
    }
    EXPECT_GT(in_sockets, 0u) << "the application sent " << sent << " bytes";
    EXPECT_LT(in_sockets + (1 << 20), reply.size());
    ASSERT_TRUE(s.resume());

    size_t first = s.message_sizes().size();
    std::string got;
    while (got.size() < reply.size()) {
        auto p = s.packet(0);
        if (!p) {
            size_t held = s.stream().size(), left = reply.size() - got.size();
            ASSERT_TRUE(s.fill(left > held ? left - held : 1)) << got.size() << " bytes came";
            continue;
        }
        ASSERT_EQ(p->type, NL_PACKET_DATA);
        ASSERT_EQ(p->u32(0), 11u);
        ASSERT_EQ(p->u32(4), 1u);
        got += p->payload();
    }
    EXPECT_TRUE(got == reply);
    EXPECT_TRUE(s.stream().empty());
    size_t largest = 0;
    for (size_t i = first; i < s.message_sizes().size(); ++i)
        largest = std::max(largest, s.message_sizes()[i]);
    EXPECT_EQ(largest, 1600u);
    EXPECT_TRUE(s.close());
}

// Packet and message boundaries are independent: several packets in one message, one packet
// over several messages, and several messages in one TCP write, which the library reads at
// once and holds for the main loop to service.
TEST_P(DaemonE2E, PacketsAndMessagesAreIndependent)
{
    LocalApp app(AppAddress::app_abstract(10), Script{Step::echo()});
    ASSERT_TRUE(app.ok());
    Session s(*client_, "p", "vqnl3");
    ASSERT_EQ(s.open(), "opened p vqnl3");
    ASSERT_TRUE(s.init());

    // OPEN and two DATA in one message.
    ASSERT_TRUE(s.send(open_packet(10, 1) + data_packet(10, 1, "one") + data_packet(10, 1, "two")));
    auto ack = s.packet();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type, NL_PACKET_ACK);
    EXPECT_EQ(ack->u32(8), static_cast<uint32_t>(NL_ACK_OPENED));
    std::string echoed;
    while (echoed.size() < 6) {
        auto p = s.packet();
        ASSERT_TRUE(p);
        echoed += p->payload();
    }
    EXPECT_EQ(echoed, "onetwo");

    // One DATA packet over three messages: header split, body split.
    std::string split = data_packet(10, 1, "split-over-three");
    ASSERT_TRUE(s.send(split.substr(0, 3)));
    ASSERT_TRUE(s.send(split.substr(3, 12)));
    ASSERT_TRUE(s.send(split.substr(15)));
    auto p = s.packet();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->payload(), "split-over-three");

    // Many messages in one write, one of them carrying a packet cut across the next two.
    std::vector<std::string> burst;
    std::string expect;
    for (int i = 0; i < 40; ++i) {
        std::string d =
            "burst-" + std::to_string(i) + "-" + std::string(static_cast<size_t>(i) * 50, 'b');
        expect += d;
        burst.push_back(data_packet(10, 1, d));
    }
    std::string cut = data_packet(10, 1, "cut");
    burst.push_back(cut.substr(0, 7));
    burst.push_back(cut.substr(7, 3));
    burst.push_back(cut.substr(10));
    expect += "cut";
    ASSERT_TRUE(s.burst(burst));
    std::string got;
    while (got.size() < expect.size()) {
        auto q = s.packet();
        ASSERT_TRUE(q) << got.size() << " of " << expect.size() << " bytes came back";
        got += q->payload();
    }
    EXPECT_EQ(got, expect);
    EXPECT_TRUE(app.wait([&](const LocalApp::Report &r) {
        return r.connections.size() == 1 &&
               r.connections[0].bytes_received == 6 + 16 + expect.size();
    }));
}

// A client whose upgrade request and first frames arrive in one read: the library keeps the
// frames that followed the request and services them only when the main loop asks it to,
// since no readiness of the socket will announce them again.
TEST_F(DaemonTest, FramesReadWithTheUpgradeRequestAreServed)
{
    LocalApp app(AppAddress::app_abstract(13), Script{Step::echo()});
    ASSERT_TRUE(app.ok());
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(34543);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // Masked client frames, small enough to stay clear of the library's fault with long
    // frames that follow the request in the same read.
    auto frame = [](const std::string &payload) {
        std::string f = {static_cast<char>(0x82), static_cast<char>(0x80 | payload.size())};
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        f.append(mask, 4);
        for (size_t i = 0; i < payload.size(); ++i)
            f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
        return f;
    };
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:34543\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: vqnl3\r\n\r\n";
    std::string all = request + frame(init_packet()) + frame(open_packet(13, 1)) +
                      frame(data_packet(13, 1, "early"));
    ASSERT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    // The answer: the 101 response, then server frames carrying INIT, ACK and the echo.
    std::string got;
    const std::string echo_tail = data_packet(13, 1, "early");
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (got.find(echo_tail) == std::string::npos && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_NE(got.find("101"), std::string::npos);
    EXPECT_NE(got.find(init_packet()), std::string::npos);
    EXPECT_NE(got.find(echo_tail), std::string::npos) << "the frames after the request stalled";
}

// Three connections: the first one to close keeps its bridge (and its application socket)
// for 6 seconds, without ever touching the closed connection when its application writes
// meanwhile; the last one to close is freed at once.
TEST_P(DaemonE2E, ClosedConnectionsFreeTheirBridgeLaterUnlessLast)
{
    RawApp app(11);
    ASSERT_TRUE(app.ok());
    LocalApp echo(AppAddress::app_abstract(12), Script{Step::echo()});
    ASSERT_TRUE(echo.ok());
    Session a(*client_, "a", "vqnl3"), b(*client_, "b", "vqnl3"), c(*client_, "c", "vqnl3");
    for (Session *s : {&a, &b, &c}) {
        ASSERT_EQ(s->open().rfind("opened", 0), 0u);
        ASSERT_TRUE(s->init());
    }
    // The bridge of a holds the hand-driven application.
    ASSERT_TRUE(a.send(open_packet(11, 1)));
    ASSERT_TRUE(app.accept_one());
    auto ack = a.packet();
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->u32(8), static_cast<uint32_t>(NL_ACK_OPENED));
    ASSERT_EQ(b.open_channel(12, 2), NL_ACK_OPENED);
    ASSERT_EQ(c.open_channel(12, 3), NL_ACK_OPENED);

    ASSERT_TRUE(daemon_->wait_count("new connection", 3));
    std::vector<std::string> wsis;
    for (const auto &l : daemon_->lines()) {
        if (!wsi_of_new_line(l).empty())
            wsis.push_back(wsi_of_new_line(l));
    }
    ASSERT_EQ(wsis.size(), 3u);

    auto closed_at = Clock::now();
    ASSERT_TRUE(a.close());
    ASSERT_TRUE(daemon_->wait_line("connection " + wsis[0] + "/", 5000, " closed"));
    std::string bridge_a = bridge_of_closed_line(daemon_->find("connection " + wsis[0] + "/"));
    ASSERT_FALSE(bridge_a.empty());
    // Output of a waiting bridge goes nowhere: the closed connection is not touched.
    ASSERT_TRUE(app.write_all("late bytes"));
    ASSERT_TRUE(daemon_->wait_line("app 11 conn 1 size 10", 5000));
    EXPECT_NE(app.wait_peer_close(10000), -1);
    auto ms_since = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    EXPECT_GE(ms_since(closed_at), 5500);
    EXPECT_TRUE(daemon_->wait_line("connection " + bridge_a + " close action", 1000));

    // b waits in turn; c is then the last open connection and goes at once.
    auto b_closed_at = Clock::now();
    ASSERT_TRUE(b.close());
    ASSERT_TRUE(daemon_->wait_line("connection " + wsis[1] + "/", 5000, " closed"));
    ASSERT_TRUE(c.close());
    ASSERT_TRUE(echo.wait(
        [](const LocalApp::Report &r) {
            return r.connections.size() == 2 && r.connections[1].peer_closed;
        },
        2000));
    EXPECT_FALSE(echo.report().connections[0].peer_closed);
    ASSERT_TRUE(
        echo.wait([](const LocalApp::Report &r) { return r.connections[0].peer_closed; }, 10000));
    EXPECT_GE(ms_since(b_closed_at), 5500);
    EXPECT_TRUE(daemon_->wait_count("close action", 3, 2000));
}

// A bridge that fails (a DATA packet too short for its type) closes its connection; the
// daemon goes on serving others.
TEST_P(DaemonE2E, FailedBridgeClosesTheConnection)
{
    Session s(*client_, "f", "vqnl3");
    ASSERT_EQ(s.open().rfind("opened", 0), 0u);
    ASSERT_TRUE(s.init());
    std::string bad = data_packet(1, 1, "");
    bad[NL_OFFSET_LENGTH] = 7;
    ASSERT_TRUE(s.send(bad.substr(0, 12)));
    EXPECT_TRUE(s.wait_closed());
    EXPECT_TRUE(daemon_->wait_line("wrong data packet size: 12", 1000));
    EXPECT_TRUE(daemon_->wait_line("unable to process input", 1000));

    Session t(*client_, "t", "vqnl3");
    ASSERT_EQ(t.open().rfind("opened", 0), 0u);
    EXPECT_TRUE(t.init());
}

// An application that closes after a reply, or resets: the agent gets the reply's DATA and
// a CLOSE for the channel.
TEST_P(DaemonE2E, ApplicationCloseOrResetSendsClose)
{
    struct Case {
        const char *name;
        Step end;
        const char *reply;
    } cases[] = {{"close", Step::close(), "bye"}, {"reset", Step::reset(), ""}};
    uint32_t app_id = 20;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Script script{Step::expect(5)};
        if (*c.reply)
            script.push_back(Step::send(c.reply));
        script.push_back(c.end);
        LocalApp app(AppAddress::app_abstract(app_id), script);
        ASSERT_TRUE(app.ok());
        Session s(*client_, c.name, "vqnl3");
        ASSERT_EQ(s.open().rfind("opened", 0), 0u);
        ASSERT_TRUE(s.init());
        ASSERT_EQ(s.open_channel(app_id, 5), NL_ACK_OPENED);
        // Ten bytes: five stay unread when the application resets.
        ASSERT_TRUE(s.send(data_packet(app_id, 5, "0123456789")));
        std::string got;
        std::optional<Packet> p;
        while ((p = s.packet()) && p->type == NL_PACKET_DATA)
            got += p->payload();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->type, NL_PACKET_CLOSE);
        EXPECT_EQ(p->u32(0), app_id);
        EXPECT_EQ(p->u32(4), 5u);
        if (*c.reply) {
            EXPECT_EQ(got, c.reply);
        }
        EXPECT_TRUE(s.close());
        ++app_id;
    }
}

// More descriptors than the event loop can watch. Connections and application sockets at
// 1024 or above are refused cleanly: the library drops the connection, an OPEN gets ACK 1;
// the channels already served keep working, and once descriptors are free again the daemon
// serves new clients.
TEST_F(DaemonTest, DescriptorsAbove1024AreRefusedCleanly)
{
    LocalApp app(AppAddress::app_abstract(30), Script{Step::echo()});
    ASSERT_TRUE(app.ok());
    client_ = std::make_unique<WsClient>(WsClient::Kind::Node);
    // The first 200 connections carry a channel each (two descriptors in the daemon), the
    // rest none, until the daemon refuses a connection.
    std::vector<std::unique_ptr<Session>> sessions;
    bool refused = false;
    for (uint32_t i = 0; i < 1100 && !refused; ++i) {
        auto s = std::make_unique<Session>(*client_, "c" + std::to_string(i), "vqnl3");
        if (s->open().rfind("opened", 0) != 0 || !s->init()) {
            refused = true;
            break;
        }
        if (i < 200) {
            ASSERT_EQ(s->open_channel(30, i), NL_ACK_OPENED) << i;
        }
        sessions.push_back(std::move(s));
    }
    ASSERT_TRUE(refused);
    ASSERT_GT(sessions.size(), 700u);
    EXPECT_TRUE(daemon_->wait_line("unable to add an event", 1000));
    // No descriptor below 1024 is left for an application socket.
    EXPECT_EQ(sessions.back()->open_channel(30, 5000), NL_ACK_REFUSED);

    // The channels already served still work.
    for (uint32_t i = 0; i < 200; i += 40)
        ASSERT_TRUE(sessions[i]->send(data_packet(30, i, "c" + std::to_string(i))));
    for (uint32_t i = 0; i < 200; i += 40) {
        auto p = sessions[i]->packet();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->u32(4), i);
        EXPECT_EQ(p->payload(), "c" + std::to_string(i));
    }

    // Closing a hundred frees their descriptors (6 s later, or at once when no timer
    // descriptor can be had); then a new client is served fully.
    for (size_t k = 0; k < 100; ++k)
        ASSERT_TRUE(sessions[k]->close());
    bool served = false;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    for (int attempt = 0; !served && Clock::now() < deadline; ++attempt) {
        Session fresh(*client_, "fresh" + std::to_string(attempt), "vqnl3-zero8");
        if (fresh.open().rfind("opened", 0) == 0 && fresh.init() &&
            fresh.open_channel(30, 100000) == NL_ACK_OPENED) {
            ASSERT_TRUE(fresh.send(data_packet(30, 100000, "still serving")));
            auto p = fresh.packet();
            ASSERT_TRUE(p);
            EXPECT_EQ(p->payload(), "still serving");
            served = true;
        }
        fresh.close();
        if (!served)
            usleep(500000);
    }
    EXPECT_TRUE(served);
}

INSTANTIATE_TEST_SUITE_P(Clients, DaemonE2E,
                         ::testing::Values(WsClient::Kind::Node, WsClient::Kind::Python),
                         [](const auto &info) {
                             return std::string(vqtest::kind_name(info.param));
                         });

} // namespace
