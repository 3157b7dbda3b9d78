// Across endpoints: the PCoIP plug-in's server role (an agent) drives the WebSocket daemon
// vqrdpws (a client endpoint), run as a process. A small bridge carries the bytes: a
// WebSocket client of its own on loopback (subprotocol "vqnl3") sends what the agent sends
// as masked binary messages and hands the daemon's messages to the agent's channel.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "nlwire.h"
#include "pcoip_host.h"
#include "test_apps.h"
#include "ws_client.h"

namespace {

using vqtest::AppAddress;
using vqtest::LocalApp;
using vqtest::Script;
using vqtest::Step;

// A WebSocket client connection, enough for a bridge: the opening handshake, masked frames
// out (from any thread), binary and continuation frames in, pings answered, a close ends it.
class WsBridge {
  public:
    // Connects and completes the opening handshake for the subprotocol; ok() tells.
    explicit WsBridge(const std::string &protocol)
    {
        std::string lower;
        if (ws_.connect() && ws_.upgrade(protocol))
            for (char c : ws_.answer())
                lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
        std::string accept = vqtest::WS_EXAMPLE_ACCEPT;
        for (char &c : accept)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        ok_ = lower.find("sec-websocket-accept: " + accept) != std::string::npos;
    }
    bool ok() const { return ok_; }
    const std::string &response() const { return ws_.answer(); }

    // One binary message (masked, as a client must).
    bool send_binary(const std::string &payload) { return send_frame(vqtest::OP_BINARY, payload); }

    // Reads frames for up to max_ms; every binary or continuation payload goes to deliver.
    // False once the connection has ended (a close frame or the end of the stream).
    template <typename Deliver> bool pump(int max_ms, Deliver deliver)
    {
        uint8_t opcode;
        std::string payload;
        auto deadline = vqtest::after_ms(max_ms);
        while (!close_seen_ && ws_.next_frame(&opcode, &payload, vqtest::ms_left(deadline))) {
            if (opcode == vqtest::OP_BINARY || opcode == vqtest::OP_CONT)
                deliver(payload);
            else if (opcode == vqtest::OP_PING)
                send_frame(vqtest::OP_PONG, payload);
            else if (opcode == vqtest::OP_CLOSE)
                close_seen_ = true;
        }
        return !close_seen_ && !ws_.closed();
    }
    bool closed_by_peer() const { return close_seen_; }

  private:
    bool send_frame(uint8_t opcode, const std::string &payload)
    {
        std::lock_guard<std::mutex> g(write_mutex_);
        return ws_.send_frame(opcode, payload);
    }

    vqtest::RawWs ws_;
    bool ok_ = false;
    bool close_seen_ = false;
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
