// The end-to-end scenarios for one channel add-in inside real FreeRDP 2, registered per
// add-in by vq_freerdp_e2e() (tests/freerdp/CMakeLists.txt), which defines:
//   VQ_E2E_ADDIN_NAME  FreeRDP's name for it (/vc:NAME loads libNAME-client.so)
//   VQ_E2E_ADDIN_DIR   the build directory that holds it
//   VQ_E2E_SUITE       the add-in's name as an identifier: test suites are named after it
//                      (E2e_vqprobe, Echo_vqprobe), so several add-ins' runs never clash
//   VQ_E2E_LOCAL_APPS  1: echo applications are started on /tmp/vqnl/<id> before each OPEN
//                      (an add-in that connects local applications); 0: the add-in echoes
//                      by itself (the probe)
// The agent judges every run: xfreerdp's own exit status says nothing (12 on a log-off).
#include <gtest/gtest.h>

#include <string.h>

#include "e2e.h"
#include "test_apps.h"

#define VQ_E2E_CAT2(a, b) a##b
#define VQ_E2E_CAT(a, b) VQ_E2E_CAT2(a, b)
#define EndToEnd VQ_E2E_CAT(E2e_, VQ_E2E_SUITE)
#define Echo VQ_E2E_CAT(Echo_, VQ_E2E_SUITE)
#define UsbArguments VQ_E2E_CAT(UsbArguments_, VQ_E2E_SUITE)

namespace {

using namespace vqe2e;

Addin addin() { return {VQ_E2E_ADDIN_NAME, VQ_E2E_ADDIN_DIR}; }

struct Case {
    ClientKind kind;
    Transport transport;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << client_kind_name(c.kind) << " client, " << transport_name(c.transport) << " channels";
}

std::string case_name(const testing::TestParamInfo<Case> &info)
{
    return std::string(client_kind_name(info.param.kind)) + "_" +
           transport_name(info.param.transport);
}

class EndToEnd : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(workspace().error, "");
    }

    // Starts the agent for this transport and a client of this kind; waits until the
    // session's channels are open.
    void open_session(ClientKind kind, Transport transport, ClientProcess &client,
                      std::vector<std::string> addin_args = {})
    {
        if (kind == ClientKind::Xfreerdp) {
            std::string why;
            if (!xfreerdp_usable(&why))
                GTEST_SKIP() << why;
        }
        if (!agent_) {
            agent_ = std::make_unique<Agent>(agent_options(transport));
            Result r = agent_->start();
            ASSERT_TRUE(r) << r.error;
        }
        ClientOptions o;
        o.kind = kind;
        o.transport = transport;
        o.addin = addin();
        o.port = agent_->options().port;
        o.addin_args = std::move(addin_args);
        Result r = client.start(o);
        ASSERT_TRUE(r) << r.error;
        agent_->watch_client(client.pidfd());
        int n = agent_->sessions_ended() + 1;
        r = agent_->wait_session_ready(n, kSessionTimeout);
        ASSERT_TRUE(r) << r.error << "\n" << client.output();
    }

    // Ends the session from the agent and waits for the client to go.
    void close_session(ClientProcess &client)
    {
        int n = agent_->sessions_ready();
        Result r = agent_->disconnect();
        ASSERT_TRUE(r) << r.error;
        r = agent_->wait_session_ended(n, kExitTimeout);
        ASSERT_TRUE(r) << r.error;
        r = client.wait_exit(kExitTimeout);
        ASSERT_TRUE(r) << r.error << "\n" << client.output();
    }

    std::unique_ptr<Agent> agent_;
    LocalApps apps_{VQ_E2E_LOCAL_APPS != 0};
};

class Echo : public EndToEnd, public testing::WithParamInterface<Case> {};

// INIT, OPEN/ACK, DATA both ways (100 bytes, then 1 MiB in 64 KiB packets, far past the
// 1600-byte channel chunks and the 64 KiB in-flight mark), OPEN of an open channel, CLOSE
// and reopen; then a log-off from the agent, which the client must survive to exit by
// itself.
TEST_P(Echo, ConversationThenLogOff)
{
    EchoScenario s;
    ASSERT_TRUE(apps_.echo(s.app));
    ClientProcess client;
    ASSERT_NO_FATAL_FAILURE(open_session(GetParam().kind, GetParam().transport, client));
    if (IsSkipped())
        return;
    Result r = run_echo(*agent_, s);
    EXPECT_TRUE(r) << r.error << "\n" << client.output();
    ASSERT_NO_FATAL_FAILURE(close_session(client));
    if (GetParam().kind == ClientKind::Headless) {
        EXPECT_EQ(client.exit_code(), 0) << client.output();
    }
    // Everything the client sent came on the client-to-agent channel.
    for (const Received &got : agent_->received()) {
        EXPECT_EQ(got.channel, GetParam().transport == Transport::Static ? "VQNLR3" : "VQNLDYNR3")
            << describe(got.packet);
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, Echo,
                         testing::Values(Case{ClientKind::Headless, Transport::Static},
                                         Case{ClientKind::Headless, Transport::Dynamic},
                                         Case{ClientKind::Xfreerdp, Transport::Static}),
                         case_name);

// The transit option: INIT offers it and the answer echoes it (13 bytes); DATA split over
// two TRANSIT packets of its connection reaches the application as if sent directly.
TEST_F(EndToEnd, TransitOnStaticChannels)
{
    EchoScenario s;
    s.transit = true;
    s.app = 7;
    s.conn = 70000;
    ASSERT_TRUE(apps_.echo(s.app));
    ClientProcess client;
    ASSERT_NO_FATAL_FAILURE(open_session(ClientKind::Headless, Transport::Static, client));
    Result r = run_echo(*agent_, s);
    EXPECT_TRUE(r) << r.error << "\n" << client.output();
    ASSERT_NO_FATAL_FAILURE(close_session(client));
}

// A log-off, then the next client: the agent serves a second session from scratch and the
// add-in of the new client answers it.
TEST_F(EndToEnd, SecondSessionAfterLogOff)
{
    EchoScenario s;
    s.large = 200000;
    ASSERT_TRUE(apps_.echo(s.app));
    {
        ClientProcess first;
        ASSERT_NO_FATAL_FAILURE(open_session(ClientKind::Headless, Transport::Static, first));
        Result r = agent_->send(init_packet(NL_PROTOCOL_VERSION));
        ASSERT_TRUE(r) << r.error;
        PacketResult answer = agent_->expect(NL_PACKET_INIT, s.step_timeout);
        ASSERT_TRUE(answer) << answer.error << "\n" << first.output();
        ASSERT_NO_FATAL_FAILURE(close_session(first));
    }
    EXPECT_EQ(agent_->pending(), 0u);
    ClientProcess second;
    ASSERT_NO_FATAL_FAILURE(open_session(ClientKind::Headless, Transport::Static, second));
    EXPECT_EQ(agent_->sessions_ready(), 2);
    Result r = run_echo(*agent_, s);
    EXPECT_TRUE(r) << r.error << "\n" << second.output();
    for (const Received &got : agent_->received()) {
        if (got.session == 2 && got.packet.type == NL_PACKET_INIT) {
            EXPECT_TRUE(check_init_answer(got.packet, false));
        }
    }
    ASSERT_NO_FATAL_FAILURE(close_session(second));
}

#if VQ_E2E_LOCAL_APPS
// Application 33000 and the add-in's arguments: /vc:NAME,usbhub=1-2,audio,usbid=7 (or /dvc:)
// reaches the application as the handshake's device records (the arguments that begin with
// "usb", the add-in's own name never among them) before ACK 0; then data flows.
class UsbArguments : public EndToEnd, public testing::WithParamInterface<Case> {};

using vqtest::le32;
using vqtest::option_record;

TEST_P(UsbArguments, ReachApplication33000InTheHandshake)
{
    constexpr uint32_t kUsbApp = 33000;
    ASSERT_TRUE(vqtest::make_app_dirs());
    std::string answer = vqtest::app_hello(0, "e2e-usb-app");
    auto record_size = [](const std::string &b) -> size_t {
        return b.size() < 8 ? 0 : vqtest::get32(b, 4);
    };
    using vqtest::Step;
    vqtest::LocalApp app(vqtest::AppAddress::app_path(kUsbApp),
                         {Step::expect(40), Step::send(answer), Step::expect_frame(record_size),
                          Step::expect_frame(record_size), Step::expect_frame(record_size),
                          // its own (empty) option record ends the handshake
                          Step::send(option_record(kUsbApp, 0, "")), Step::echo()});
    ASSERT_TRUE(app.ok());
    ClientProcess client;
    ASSERT_NO_FATAL_FAILURE(open_session(GetParam().kind, GetParam().transport, client,
                                         {"usbhub=1-2", "audio", "usbid=7"}));
    if (IsSkipped())
        return;
    ASSERT_TRUE(agent_->send(init_packet(NL_PROTOCOL_VERSION)));
    PacketResult init = agent_->expect(NL_PACKET_INIT, kSessionTimeout);
    ASSERT_TRUE(init) << init.error << "\n" << client.output();
    ASSERT_TRUE(agent_->send(open_packet(kUsbApp, 5)));
    Result r = agent_->expect_ack(kUsbApp, 5, NL_ACK_OPENED, kSessionTimeout);
    ASSERT_TRUE(r) << r.error << "\n" << client.output();
    std::string payload = pattern_bytes(300, 9);
    ASSERT_TRUE(agent_->send(data_packet(kUsbApp, 5, payload)));
    std::string echoed;
    r = agent_->collect_data(kUsbApp, 5, payload.size(), &echoed, kSessionTimeout);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(echoed, payload);

    vqtest::LocalApp::Report report = app.report();
    ASSERT_EQ(report.connections.size(), 1u);
    const std::vector<std::string> &got = report.connections[0].expected;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].substr(0, 4), le32(0));
    EXPECT_EQ(got[0].compare(4, 10, "VQPLUGIN_v"), 0) << got[0].substr(4);
    EXPECT_EQ(got[1], option_record(kUsbApp, PLUGIN_OPTION_DEVICE, "usbhub=1-2"));
    EXPECT_EQ(got[2], option_record(kUsbApp, PLUGIN_OPTION_DEVICE, "usbid=7"));
    EXPECT_EQ(got[3], option_record(kUsbApp, PLUGIN_OPTION_END, le32(2)));
    ASSERT_NO_FATAL_FAILURE(close_session(client));
}

INSTANTIATE_TEST_SUITE_P(Clients, UsbArguments,
                         testing::Values(Case{ClientKind::Headless, Transport::Static},
                                         Case{ClientKind::Headless, Transport::Dynamic},
                                         Case{ClientKind::Xfreerdp, Transport::Static}),
                         case_name);
#endif

} // namespace
