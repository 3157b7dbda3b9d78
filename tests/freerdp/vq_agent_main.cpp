// vq-agent: the test agent as a program, for trying a client add-in by hand.
//
//   vq-agent --cert FILE --key FILE [--port N] [--dynamic] [--transit] [--sessions N]
//            [--record FILE] [--wait-ms N]
//
// Serves N sessions (default 1) one after the other. In each, once the client's channels
// are open, it runs the echo conversation (INIT; OPEN 1:1; DATA of 100 bytes and of 1 MiB
// in 64 KiB packets, which the client side must echo back; OPEN again, CLOSE, OPEN, DATA)
// and then ends the session. Prints one line per session and exits 0 when every session passed.
//
// For example, with the probe add-in of this directory:
//   openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1
//       -keyout key.pem -out cert.pem                       (one line)
//   vq-agent --cert cert.pem --key key.pem --port 3389 &
//   HOME=$(mktemp -d) vq-client --addin-dir BUILD/tests/freerdp/addins --
//       /v:127.0.0.1:3389 /sec:tls /cert:ignore /vc:vqprobe  (one line)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scenario.h"

using namespace vqe2e;

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfreerdp\nleak:libwinpr\n";
}

// OpenSSL, which FreeRDP allocates its TLS objects through, has no frame pointers: unwind
// allocations fully so that those leaks show the FreeRDP frames the suppressions name.
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }

static int usage()
{
    fprintf(stderr, "usage: vq-agent --cert FILE --key FILE [--port N] [--dynamic] [--transit]\n"
                    "                [--sessions N] [--record FILE] [--wait-ms N]\n");
    return 2;
}

int main(int argc, char **argv)
{
    AgentOptions o;
    EchoScenario s;
    int sessions = 1;
    long wait_ms = 60000;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(a, "--dynamic")) {
            o.transport = Transport::Dynamic;
        } else if (!strcmp(a, "--transit")) {
            s.transit = true;
        } else if (!v) {
            return usage();
        } else if (!strcmp(a, "--cert")) {
            o.cert_file = v, i++;
        } else if (!strcmp(a, "--key")) {
            o.key_file = v, i++;
        } else if (!strcmp(a, "--port")) {
            o.port = static_cast<uint16_t>(atoi(v)), i++;
        } else if (!strcmp(a, "--sessions")) {
            sessions = atoi(v), i++;
        } else if (!strcmp(a, "--record")) {
            o.record_file = v, i++;
        } else if (!strcmp(a, "--wait-ms")) {
            wait_ms = atol(v), i++;
        } else {
            return usage();
        }
    }
    if (o.cert_file.empty() || o.key_file.empty() || sessions < 1)
        return usage();

    Agent agent(o);
    Result r = agent.start();
    if (!r) {
        fprintf(stderr, "vq-agent: %s\n", r.error.c_str());
        return 1;
    }
    printf("vq-agent: listening on %s:%u (%s channels)\n", o.bind_address.c_str(), o.port,
           transport_name(o.transport));
    fflush(stdout);
    int failed = 0;
    for (int n = 1; n <= sessions; n++) {
        r = agent.wait_session_ready(n, milliseconds(wait_ms));
        if (r)
            r = run_echo(agent, s);
        printf("vq-agent: session %d: %s\n", n, r ? "passed" : r.error.c_str());
        fflush(stdout);
        if (!r)
            failed++;
        if (agent.disconnect())
            agent.wait_session_ended(n, milliseconds(10000));
    }
    agent.stop();
    return failed ? 1 : 0;
}
