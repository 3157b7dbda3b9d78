// The two roles of vqpcoipbr.so back to back through two linked stand-in hosts: the server
// role offers the host's application, the client role connects the client machine's, and
// the two applications talk through both plug-ins.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pcoip_host.h"
#include "test_apps.h"

using namespace pcoiptest;
using vqtest::AppAddress;
using vqtest::LocalApp;
using vqtest::Script;
using vqtest::Step;

namespace {

class PcoipBackToBack : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(lib.ok()) << lib.error();
        ASSERT_TRUE(vqtest::make_app_dirs());
        ASSERT_TRUE(mkdir("/tmp/vqnl/srv", 0700) == 0 || errno == EEXIST);
    }
    void start()
    {
        Host::link(server, client);
        ASSERT_EQ(server.init(), 1);
        ASSERT_EQ(client.init(), 1);
        client.connect();
        server.connect();
    }
    static bool received(const LocalApp &app, size_t conn, size_t bytes)
    {
        return app.wait(
            [&](const LocalApp::Report &r) {
                return r.connections.size() > conn && r.connections[conn].received.size() >= bytes;
            },
            30000);
    }

    Library lib{VQPCOIPBR_PATH};
    Host server{lib.entries(), Role::Server};
    Host client{lib.entries(), Role::Client};
};

TEST_F(PcoipBackToBack, OneMebibyteEachWayByteForByte)
{
    const size_t size = 1 << 20;
    LocalApp host_app(AppAddress::path("/tmp/vqnl/srv/12"), {Step::send_count(size)});
    LocalApp client_app(AppAddress::app_abstract(12), {Step::send_count(size)});
    ASSERT_TRUE(host_app.ok() && client_app.ok());
    start();
    ASSERT_TRUE(received(host_app, 0, size));
    ASSERT_TRUE(received(client_app, 0, size));
    EXPECT_TRUE(host_app.report().connections[0].received == vqtest::pattern(0, size));
    EXPECT_TRUE(client_app.report().connections[0].received == vqtest::pattern(0, size));
    // The conversation: one INIT each way, the offer with conn 1, its ACK.
    auto from_server = cut_packets(server.sent());
    auto from_client = cut_packets(client.sent());
    ASSERT_GE(from_server.size(), 2u);
    ASSERT_GE(from_client.size(), 2u);
    EXPECT_EQ(describe(from_server[0]), "INIT v2 o0");
    EXPECT_EQ(describe(from_server[1]), "OPEN 12:1");
    EXPECT_EQ(describe(from_client[0]), "INIT v2 o0");
    EXPECT_EQ(describe(from_client[1]), "ACK 12:1 0");
}

TEST_F(PcoipBackToBack, AClosedApplicationIsOfferedAgainWithTheNextConn)
{
    // The client machine's application leaves after one byte, then comes back and echoes.
    LocalApp client_app(AppAddress::app_abstract(12),
                        std::vector<Script>{{Step::send("a"), Step::close()}, {Step::echo()}});
    LocalApp host_app(AppAddress::path("/tmp/vqnl/srv/12"),
                      std::vector<Script>{{Step::expect(1)}, {Step::send("ping"), Step::expect(4)}});
    start();
    ASSERT_TRUE(host_app.wait(
        [](const LocalApp::Report &r) { return r.connections.size() == 2 && !r.connections[1].expected.empty(); },
        15000));
    auto report = host_app.report();
    EXPECT_EQ(report.connections[0].expected[0], "a");
    EXPECT_TRUE(report.connections[0].peer_closed);
    EXPECT_EQ(report.connections[1].expected[0], "ping");
    EXPECT_TRUE(client.wait_packet("CLOSE 12:1"));
    EXPECT_TRUE(server.wait_packet("OPEN 12:2"));
    EXPECT_TRUE(client.wait_packet("ACK 12:2 0"));
}

} // namespace
