// What the clients do with an add-in, seen from the probe's event log: which entry point
// they call, the /vc: and /dvc: arguments they hand over, and the channel events up to
// termination after a log-off. Also what the agent reports when a client dies mid-session.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e.h"

namespace {

using namespace vqe2e;

struct Case {
    ClientKind kind;
    Transport transport;
    std::vector<std::string> events; // in order; "dvc-close" lines are checked apart
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << client_kind_name(c.kind) << " client, " << transport_name(c.transport) << " channels";
}

class ProbeLifecycle : public testing::TestWithParam<Case> {};

TEST_P(ProbeLifecycle, EntryArgumentsAndEventsUpToTermination)
{
    const Case &c = GetParam();
    if (c.kind == ClientKind::Xfreerdp) {
        std::string why;
        if (!xfreerdp_usable(&why))
            GTEST_SKIP() << why;
    }
    ASSERT_EQ(workspace().error, "");
    Agent agent(agent_options(c.transport));
    Result r = agent.start();
    ASSERT_TRUE(r) << r.error;
    ClientOptions o;
    o.kind = c.kind;
    o.transport = c.transport;
    o.addin = {VQ_E2E_ADDIN_NAME, VQ_E2E_ADDIN_DIR};
    o.port = agent.options().port;
    o.addin_args = {"usbhub=1-2", "usbfilter"};
    o.events_file = workspace().dir + "/events-" + client_kind_name(c.kind) + "-" +
                    transport_name(c.transport);
    ClientProcess client;
    r = client.start(o);
    ASSERT_TRUE(r) << r.error;
    agent.watch_client(client.pidfd());
    r = agent.wait_session_ready(1, kSessionTimeout);
    ASSERT_TRUE(r) << r.error << "\n" << client.output();
    ASSERT_TRUE(agent.send(init_packet(NL_PROTOCOL_VERSION)));
    PacketResult answer = agent.expect(NL_PACKET_INIT, milliseconds(10000));
    ASSERT_TRUE(answer) << answer.error;
    ASSERT_TRUE(agent.disconnect());
    r = client.wait_exit(kExitTimeout);
    ASSERT_TRUE(r) << r.error << "\n" << client.output();

    std::vector<std::string> events = read_lines(o.events_file);
    std::vector<std::string> closes;
    std::vector<std::string> rest;
    for (const std::string &e : events)
        (e.rfind("dvc-close ", 0) == 0 ? closes : rest).push_back(e);
    EXPECT_EQ(rest, c.events) << client.output();
    if (c.transport == Transport::Dynamic) {
        std::sort(closes.begin(), closes.end());
        EXPECT_EQ(closes, (std::vector<std::string>{"dvc-close VQNLDYNR3", "dvc-close VQNLDYNW3"}));
        // Both channels close before the plug-in is told the client terminates.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "dvc-terminated");
    }
}

const std::vector<std::string> kStaticEvents = {"entry-ex", "args vqprobe usbhub=1-2 usbfilter",
                                                "connected 0 0", "disconnected", "terminated"};

INSTANTIATE_TEST_SUITE_P(
    Clients, ProbeLifecycle,
    testing::Values(Case{ClientKind::Headless, Transport::Static, kStaticEvents},
                    Case{ClientKind::Headless, Transport::Dynamic,
                         {"dvc-entry", "args vqprobe usbhub=1-2 usbfilter", "dvc-initialize 0 0",
                          "dvc-open VQNLDYNW3", "dvc-open VQNLDYNR3", "dvc-terminated"}},
                    Case{ClientKind::Xfreerdp, Transport::Static, kStaticEvents}),
    [](const testing::TestParamInfo<Case> &info) {
        return std::string(client_kind_name(info.param.kind)) + "_" +
               transport_name(info.param.transport);
    });

// A client that dies mid-session ends the session at once for the agent: a test waiting for
// a packet fails with that instead of running into its timeout, and the agent takes the
// next client.
TEST(ProbeAgentSession, ClientDeathEndsTheSessionAndTheNextClientIsServed)
{
    ASSERT_EQ(workspace().error, "");
    Agent agent(agent_options(Transport::Static));
    Result r = agent.start();
    ASSERT_TRUE(r) << r.error;
    ClientOptions o;
    o.addin = {VQ_E2E_ADDIN_NAME, VQ_E2E_ADDIN_DIR};
    o.port = agent.options().port;
    {
        ClientProcess doomed;
        ASSERT_TRUE(doomed.start(o));
        agent.watch_client(doomed.pidfd());
        r = agent.wait_session_ready(1, kSessionTimeout);
        ASSERT_TRUE(r) << r.error << "\n" << doomed.output();
        doomed.kill();
        PacketResult got = agent.expect(NL_PACKET_INIT, milliseconds(60000));
        EXPECT_FALSE(got);
        EXPECT_NE(got.error.find("session 1 ended"), std::string::npos) << got.error;
        EXPECT_FALSE(agent.send(init_packet(NL_PROTOCOL_VERSION))) << "no session to send on";
    }
    ClientProcess next;
    ASSERT_TRUE(next.start(o));
    agent.watch_client(next.pidfd());
    r = agent.wait_session_ready(2, kSessionTimeout);
    ASSERT_TRUE(r) << r.error << "\n" << next.output();
    ASSERT_TRUE(agent.send(init_packet(NL_PROTOCOL_VERSION)));
    PacketResult answer = agent.expect(NL_PACKET_INIT, milliseconds(10000));
    EXPECT_TRUE(answer) << answer.error;
    EXPECT_EQ(answer.received.session, 2);
    ASSERT_TRUE(agent.disconnect());
    r = next.wait_exit(kExitTimeout);
    EXPECT_TRUE(r) << r.error;
}

// A client that cannot load its add-in gives up before any session: the wait for the
// session says so at once instead of running into its timeout, and the client's own output
// tells why.
TEST(ProbeAgentSession, ClientWithoutItsAddinIsReportedAtOnce)
{
    ASSERT_EQ(workspace().error, "");
    Agent agent(agent_options(Transport::Static));
    Result r = agent.start();
    ASSERT_TRUE(r) << r.error;
    ClientOptions o;
    o.addin = {"vqnosuchaddin", VQ_E2E_ADDIN_DIR};
    o.port = agent.options().port;
    ClientProcess client;
    ASSERT_TRUE(client.start(o));
    agent.watch_client(client.pidfd());
    r = agent.wait_session_ready(1, milliseconds(60000));
    EXPECT_FALSE(r);
    EXPECT_NE(r.error.find("client exited"), std::string::npos) << r.error;
    ASSERT_TRUE(client.wait_exit(kExitTimeout));
    EXPECT_EQ(client.exit_code(), 2) << client.output();
}

} // namespace
