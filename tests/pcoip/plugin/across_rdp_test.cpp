// Across endpoints: the PCoIP plug-in's server role (an agent) drives the RDP plug-in (a
// client) loaded by its stand-in RDP client. A small bridge carries the bytes: what the
// agent sends is delivered on "VQNLW3", what the RDP plug-in writes goes back to the agent's
// channel (each write completed, as the RDP client does).
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "pcoip_host.h"
#include "stand_in_client.h"

namespace {

using vqtest::AppAddress;
using vqtest::LocalApp;
using vqtest::Script;
using vqtest::Step;

TEST(PcoipAcrossEndpoints, AgentOpensEchoesAndClosesThroughTheRdpPlugin)
{
    ASSERT_TRUE(vqtest::make_app_dirs());
    ASSERT_TRUE(mkdir("/tmp/vqnl/srv", 0700) == 0 || errno == EEXIST);
    // The host's application talks first and closes once it has its echo; the client
    // machine's application echoes.
    LocalApp host_app(AppAddress::path("/tmp/vqnl/srv/12"),
                      Script{Step::send("open/echo/close"), Step::expect(15), Step::close()});
    LocalApp client_app(AppAddress::app_abstract(12), Script{Step::echo()});
    ASSERT_TRUE(host_app.ok() && client_app.ok());

    standin::Library rdp(standin::Build::Plain);
    ASSERT_TRUE(rdp.ok()) << rdp.error();
    standin::StaticClient rdp_client(rdp);
    ASSERT_EQ(rdp_client.enter_freerdp(nullptr), 1);
    rdp_client.connect();

    pcoiptest::Library pcoip(VQPCOIPBR_PATH);
    ASSERT_TRUE(pcoip.ok()) << pcoip.error();
    pcoiptest::Host agent(pcoip.entries(), pcoiptest::Role::Server);
    agent.set_sink([&](const std::string &bytes) { rdp_client.deliver(bytes); });
    std::atomic<bool> stop{false};
    std::thread bridge([&] {
        while (!stop)
            if (rdp_client.wait_writes(1, 20))
                for (const auto &w : rdp_client.take_writes()) {
                    agent.deliver(w.bytes);
                    rdp_client.complete(w);
                }
    });
    ASSERT_EQ(agent.init(), 1);
    agent.connect();

    EXPECT_TRUE(host_app.wait([](const LocalApp::Report &r) {
        return !r.connections.empty() && r.connections[0].closed;
    }, 15000));
    EXPECT_EQ(host_app.report().connections[0].expected.at(0), "open/echo/close");
    // The agent's CLOSE reaches the RDP plug-in, which closes the client application.
    EXPECT_TRUE(client_app.wait_closed(1));
    EXPECT_TRUE(agent.wait_packet("CLOSE 12:1"));
    EXPECT_EQ(agent.exit(), 1);
    stop = true;
    bridge.join();
    rdp_client.terminate();
}

} // namespace
