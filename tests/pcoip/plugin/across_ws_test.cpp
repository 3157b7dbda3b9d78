// Across endpoints: the PCoIP plug-in's server role (an agent) drives the WebSocket daemon
// vqrdpws (a client endpoint), run as a process. A small bridge carries the bytes: a
// WebSocket client of its own on loopback (subprotocol "vqnl3") sends what the agent sends
// as masked binary messages and hands the daemon's messages to the agent's channel.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "nlwire.h"
#include "pcoip_host.h"
#include "test_apps.h"

namespace {

using vqtest::AppAddress;
using vqtest::LocalApp;
using vqtest::Script;
using vqtest::Step;

constexpr uint16_t kPort = 34543;

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A WebSocket client connection, enough for a bridge: the opening handshake, masked frames
// out, binary and continuation frames in, pings answered, a close ends it.
class WsBridge {
  public:
    // Connects and completes the opening handshake for the subprotocol; ok() tells.
    explicit WsBridge(const std::string &protocol)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return;
        // The key of RFC 6455's example, so the answer can be checked without a SHA-1.
        std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:34543\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " +
                              protocol + "\r\n\r\n";
        if (!write_all(fd_, request.data(), request.size()))
            return;
        std::string answer;
        size_t end;
        while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
            if (!read_some(&answer, 10000))
                return;
        }
        response_ = answer.substr(0, end);
        in_ = answer.substr(end + 4);
        std::string lower;
        for (char c : response_)
            lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
        ok_ = response_.rfind("HTTP/1.1 101", 0) == 0 &&
              lower.find("sec-websocket-accept: s3pplmbitxaq9kygzzhzrbk+xoo=") != std::string::npos &&
              lower.find("sec-websocket-protocol: " + protocol) != std::string::npos;
    }
    ~WsBridge()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }
    const std::string &response() const { return response_; }

    // One binary message (masked, as a client must).
    bool send_binary(const std::string &payload) { return send_frame(0x2, payload); }

    // Reads frames for up to max_ms; every binary or continuation payload goes to deliver.
    // False once the connection has ended (a close frame or the end of the stream).
    template <typename Deliver> bool pump(int max_ms, Deliver deliver)
    {
        if (!parse(deliver))
            return false;
        if (!read_some(&in_, max_ms))
            return !eof_;
        return parse(deliver);
    }
    bool closed_by_peer() const { return close_seen_; }

  private:
    bool read_some(std::string *into, int max_ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, max_ms) <= 0)
            return false;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        into->append(buf, static_cast<size_t>(n));
        return true;
    }

    bool send_frame(uint8_t opcode, const std::string &payload)
    {
        std::string f(1, static_cast<char>(0x80 | opcode));
        size_t n = payload.size();
        if (n < 126) {
            f += static_cast<char>(0x80 | n);
        } else if (n < 65536) {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(n >> 8);
            f += static_cast<char>(n & 0xff);
        } else {
            f += static_cast<char>(0x80 | 127);
            for (int i = 7; i >= 0; i--)
                f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff);
        }
        const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
        f.append(reinterpret_cast<const char *>(mask), 4);
        for (size_t i = 0; i < n; i++)
            f += static_cast<char>(payload[i] ^ mask[i % 4]);
        std::lock_guard<std::mutex> g(write_mutex_);
        return write_all(fd_, f.data(), f.size());
    }

    template <typename Deliver> bool parse(Deliver deliver)
    {
        for (;;) {
            if (close_seen_)
                return false;
            if (in_.size() < 2)
                return !eof_;
            const auto *p = reinterpret_cast<const uint8_t *>(in_.data());
            uint8_t opcode = p[0] & 0x0f;
            bool masked = p[1] & 0x80; // a server never masks; tolerated here
            uint64_t n = p[1] & 0x7f;
            size_t head = 2;
            if (n == 126) {
                if (in_.size() < 4)
                    return true;
                n = (uint64_t{p[2]} << 8) | p[3];
                head = 4;
            } else if (n == 127) {
                if (in_.size() < 10)
                    return true;
                n = 0;
                for (int i = 0; i < 8; i++)
                    n = (n << 8) | p[2 + i];
                head = 10;
            }
            size_t mask_at = head;
            if (masked)
                head += 4;
            if (in_.size() < head + n)
                return true;
            std::string payload = in_.substr(head, n);
            if (masked)
                for (size_t i = 0; i < payload.size(); i++)
                    payload[i] = static_cast<char>(payload[i] ^ in_[mask_at + i % 4]);
            in_.erase(0, head + n);
            if (opcode == 0x2 || opcode == 0x0)
                deliver(payload);
            else if (opcode == 0x9)
                send_frame(0xA, payload);
            else if (opcode == 0x8)
                close_seen_ = true;
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    bool eof_ = false;
    bool close_seen_ = false;
    std::string response_;
    std::string in_;
    std::mutex write_mutex_;
};

TEST(PcoipAcrossEndpoints, AgentOpensEchoesAndClosesThroughTheWebSocketDaemon)
{
    ASSERT_TRUE(vqtest::make_app_dirs());
    ASSERT_TRUE(mkdir("/tmp/vqnl/srv", 0700) == 0 || errno == EEXIST);
    // The host's application talks first and closes once it has its echo; the client
    // machine's application, reached by the daemon, echoes. 40000 bytes: the daemon's
    // messages carry at most 1592 stream bytes, so packets reach the agent cut across them.
    const std::string said = "open/echo/close" + vqtest::pattern(0, 40000 - 15);
    LocalApp host_app(AppAddress::path("/tmp/vqnl/srv/12"),
                      Script{Step::send(said), Step::expect(said.size()), Step::close()});
    LocalApp client_app(AppAddress::app_abstract(12), Script{Step::echo()});
    ASSERT_TRUE(host_app.ok() && client_app.ok());

    vqtest::Daemon daemon({"-D", "-v", "debug"});
    ASSERT_TRUE(daemon.wait_ready());
    WsBridge ws("vqnl3");
    ASSERT_TRUE(ws.ok()) << ws.response();

    pcoiptest::Library pcoip(VQPCOIPBR_PATH);
    ASSERT_TRUE(pcoip.ok()) << pcoip.error();
    pcoiptest::Host agent(pcoip.entries(), pcoiptest::Role::Server);
    agent.set_sink([&](const std::string &bytes) { EXPECT_TRUE(ws.send_binary(bytes)); });
    std::atomic<bool> stop{false};
    std::string from_daemon; // the daemon's stream as the agent receives it
    std::mutex from_daemon_mutex;
    std::thread bridge([&] {
        while (!stop && ws.pump(20, [&](const std::string &bytes) {
            {
                std::lock_guard<std::mutex> g(from_daemon_mutex);
                from_daemon += bytes;
            }
            agent.deliver(bytes);
        }))
            ;
    });
    ASSERT_EQ(agent.init(), 1);
    agent.connect();

    EXPECT_TRUE(host_app.wait([](const LocalApp::Report &r) {
        return !r.connections.empty() && r.connections[0].closed;
    }, 15000));
    ASSERT_FALSE(host_app.report().connections.empty());
    EXPECT_TRUE(host_app.report().connections[0].expected.at(0) == said) << "echo differs";
    // The agent's CLOSE reaches the daemon, which closes the client application.
    EXPECT_TRUE(client_app.wait_closed(1));
    EXPECT_TRUE(agent.wait_packet("CLOSE 12:1"));
    EXPECT_EQ(agent.exit(), 1);
    stop = true;
    bridge.join();
    {
        // What the daemon sent: its INIT answer, ACK 0 for the offer, then the echo.
        std::lock_guard<std::mutex> g(from_daemon_mutex);
        std::vector<std::string> packets = pcoiptest::described(from_daemon);
        ASSERT_GE(packets.size(), 3u);
        EXPECT_EQ(packets[0], "INIT v2");
        EXPECT_EQ(packets[1], "ACK 12:1 0");
        std::string echoed;
        for (const pcoiptest::Packet &p : pcoiptest::cut_packets(from_daemon))
            if (p.type == NL_PACKET_DATA)
                echoed += p.payload;
        EXPECT_TRUE(echoed == said) << echoed.size() << " bytes echoed";
    }
    EXPECT_FALSE(ws.closed_by_peer());
}

} // namespace
