// vq-bench-e2e: the plug-in inside real FreeRDP on loopback. The test agent (an RDP server
// on libfreerdp-server2, tests/freerdp) plays the server side, the headless client on
// libfreerdp-client2 loads libvqrdpbr-client.so, and vq-bench-app processes are the
// applications. Per transport (static, dynamic channels): MB/s from an application to the
// agent, and from the agent to an application.
//
//   vq-bench-e2e ADDIN_DIR MIB APP_ID
//
// prints "result static A2G_MBPS G2A_MBPS" and "result dynamic A2G_MBPS G2A_MBPS".
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_util.h"
#include "e2e.h"

using namespace vqbench;
using namespace vqe2e;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void fail(const char *step, const std::string &why, ClientProcess *client)
{
    fprintf(stderr, "%s: %s\n", step, why.c_str());
    if (client != nullptr)
        fprintf(stderr, "client output:\n%s\n", client->output().c_str());
    exit(2);
}

template <class R> void check(const R &r, const char *step, ClientProcess *client)
{
    if (!r)
        fail(step, r.error, client);
}

void start_app(Child *child, const std::string &bin, const std::vector<std::string> &args,
               const std::vector<int> &fds = {})
{
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!spawn(child, argv, fds))
        die("spawn %s: %s", bin.c_str(), strerror(errno));
    std::string line;
    if (!child->read_line(&line) || line != "ready")
        die("application did not start");
}

// Application to agent: a source writes `bytes` after the OPEN; timed from the ACK to the
// last DATA byte at the agent.
double app_to_agent(Agent &agent, ClientProcess &client, const std::string &app_bin,
                    uint32_t app, uint64_t bytes)
{
    Child source;
    start_app(&source, app_bin,
              {"source", "listen:@vqnl" + std::to_string(app), std::to_string(bytes), "65536"});
    check(agent.send(open_packet(app, 1)), "OPEN", &client);
    check(agent.expect_ack(app, 1, NL_ACK_OPENED, 10s), "ACK", &client);
    double t0 = now();
    std::string got;
    check(agent.collect_data(app, 1, (size_t)bytes, &got, 300s), "DATA to the agent", &client);
    double secs = now() - t0;
    check(agent.expect(NL_PACKET_CLOSE, 10s), "CLOSE after the source ended", &client);
    source.wait();
    return (double)bytes / 1e6 / secs;
}

// Agent to application: DATA packets of 8192 bytes, handed to the agent in 1 MiB batches;
// timed from the first batch until the sink has counted every byte.
double agent_to_app(Agent &agent, ClientProcess &client, const std::string &app_bin,
                    uint32_t app, uint64_t bytes)
{
    int report[2];
    if (pipe(report) != 0)
        die("pipe: %s", strerror(errno));
    Child sink;
    start_app(&sink, app_bin,
              {"sink", "listen:@vqnl" + std::to_string(app), std::to_string(report[1])},
              {report[1]});
    close(report[1]);
    check(agent.send(open_packet(app, 2)), "OPEN", &client);
    check(agent.expect_ack(app, 2, NL_ACK_OPENED, 10s), "ACK", &client);

    const size_t payload = 8192;
    std::string batch;
    for (size_t i = 0; i < (1 << 20) / payload; ++i)
        batch += data_packet(app, 2, pattern_bytes(payload, (uint32_t)i));
    const uint64_t batch_payload = (1 << 20);
    if (bytes % batch_payload != 0)
        die("the byte count must be whole MiB");
    double t0 = now();
    for (uint64_t sent = 0; sent < bytes; sent += batch_payload)
        check(agent.send(batch), "DATA to the client", &client);
    uint64_t count = 0;
    while (count < bytes) {
        pollfd p = {report[0], POLLIN, 0};
        if (poll(&p, 1, 300000) <= 0 || !read_all(report[0], &count, sizeof count))
            fail("sink", "stalled at " + std::to_string(count) + " bytes", &client);
    }
    double secs = now() - t0;
    check(agent.send(close_packet(app, 2)), "CLOSE", &client);
    sink.wait();
    close(report[0]);
    return (double)bytes / 1e6 / secs;
}

void run(Transport transport, const std::string &addin_dir, const std::string &app_bin,
         uint64_t bytes, uint32_t app)
{
    if (!workspace().error.empty())
        die("workspace: %s", workspace().error.c_str());
    Agent agent(agent_options(transport));
    check(agent.start(), "agent start", nullptr);
    ClientProcess client;
    ClientOptions o;
    o.kind = ClientKind::Headless;
    o.transport = transport;
    o.addin = {"vqrdpbr", addin_dir};
    o.port = agent.options().port;
    o.max_ms = 600000;
    check(client.start(o), "client start", &client);
    agent.watch_client(client.pidfd());
    check(agent.wait_session_ready(1, kSessionTimeout), "session", &client);
    check(agent.send(init_packet(NL_PROTOCOL_VERSION)), "INIT", &client);
    check(agent.expect(NL_PACKET_INIT, 10s), "INIT answer", &client);

    double a2g = app_to_agent(agent, client, app_bin, app, bytes);
    double g2a = agent_to_app(agent, client, app_bin, app + 1, bytes);
    printf("result %s %.1f %.1f\n", transport_name(transport), a2g, g2a);
    fflush(stdout);

    check(agent.disconnect(), "log-off", &client);
    check(agent.wait_session_ended(1, kExitTimeout), "session end", &client);
    check(client.wait_exit(kExitTimeout), "client exit", &client);
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc != 4) {
        fprintf(stderr, "usage: vq-bench-e2e ADDIN_DIR MIB APP_ID\n");
        return 2;
    }
    std::string app_bin = program_dir() + "/vq-bench-app";
    uint64_t bytes = strtoull(argv[2], nullptr, 10) << 20;
    uint32_t app = (uint32_t)strtoul(argv[3], nullptr, 10);
    run(Transport::Static, argv[1], app_bin, bytes, app);
    run(Transport::Dynamic, argv[1], app_bin, bytes, app + 10);
    return 0;
}
