// vq-bench-pcoip: vqpcoipbr.so back to back through two linked stand-in hosts, against a
// socat UNIX relay at the same read size, on this machine. Run it in a private namespace
// (tools/isolate): it uses the fixed application names.
//
//   vq-bench-pcoip tp MIB        application -> application, each way, and socat -b 4096
//   vq-bench-pcoip rtt COUNT     64-byte round trips, host application <-> client application
//   vq-bench-pcoip idle CLIENTS  CPU of the process with CLIENTS connected idle applications
//   vq-bench-pcoip busy SECONDS  CPU while the host answers -505 for about SECONDS
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "bench_util.h"
#include "pcoip_host.h"
#include "test_apps.h"

using namespace pcoiptest;
using vqtest::AppAddress;
using vqtest::LocalApp;
using vqtest::Script;
using vqtest::Step;
using vqbench::die;
using vqbench::now;
using vqbench::self_cpu;

namespace {

// Two hosts, server and client, share one loaded plug-in and are linked back to back, so each
// plug-in's sends land in the other host's channel. Members are built in declaration order, so lib
// is loaded before either Host copies its entry points, and it is destroyed after both.
struct Pair {
    Library lib{VQPCOIPBR_PATH};
    Host server{lib.entries(), Role::Server};
    Host client{lib.entries(), Role::Client};
    Pair()
    {
        // A failed load leaves null entry points in both hosts, so this check must come before
        // init calls through them.
        if (!lib.ok())
            die("%s", lib.error().c_str());
        // With recording off, send does not append every byte to sent_ and takes_, which would
        // grow by the whole transfer and add copying to the measured CPU.
        server.set_record(false);
        client.set_record(false);
        // Link before init and connect: until then peer_ is null, and send then hands nothing to
        // the other channel.
        Host::link(server, client);
        // Host::init keeps the plug-in context only when the entry point returns 1.
        if (server.init() != 1 || client.init() != 1)
            die("init failed");
        client.connect();
        server.connect();
    }
};

// True once the application's first connection reports at least bytes received within max_ms;
// false while it has no connection yet.
bool received(const LocalApp &app, uint64_t bytes, int max_ms)
{
    return app.wait(
        [&](const LocalApp::Report &r) { return !r.connections.empty() && r.connections[0].bytes_received >= bytes; },
        max_ms);
}

// One direction through the plug-ins: MB/s from the first byte offered, CPU s per GiB.
void tp_plugins(uint64_t bytes, bool host_to_client)
{
    Script source{Step::send_count(bytes)};
    Script sink{Step::sink()};
    // Both applications carry number 12, one under the host-side path and one under the
    // client-side abstract name, so the plug-ins carry traffic between these two; the direction
    // only decides which one runs the sending script.
    LocalApp host_app(AppAddress::path("/tmp/vqnl/srv/12"), host_to_client ? source : sink);
    LocalApp client_app(AppAddress::app_abstract(12), host_to_client ? sink : source);
    double cpu0 = self_cpu();
    double t0 = now();
    Pair pair;
    // The offer comes with the agent's first scan, a second after the start: count from the
    // first byte that arrives.
    const LocalApp &to = host_to_client ? client_app : host_app;
    if (!received(to, 1, 10000))
        die("no data");
    double t1 = now(), cpu1 = self_cpu();
    if (!received(to, bytes, 600000))
        die("transfer incomplete");
    double t = now() - t1, cpu = self_cpu() - cpu1;
    (void)t0;
    (void)cpu0;
    // MB/s is decimal and CPU is per GiB: for example 1 GiB in 2 s with 1.5 CPU seconds prints 537
    // and 1.50.
    printf("| plug-ins, %s | %.0f | %.2f |\n", host_to_client ? "host -> client" : "client -> host",
           bytes / t / 1e6, cpu / (bytes / 1073741824.0));
}

void tp_socat(uint64_t bytes)
{
    // socat joins the two listening applications itself, with no plug-in involved, for a baseline
    // at the same 4096-byte read size.
    LocalApp source(AppAddress::path("/tmp/bench-src"), {Step::send_count(bytes)});
    LocalApp sink(AppAddress::path("/tmp/bench-sink"), {Step::sink()});
    double cpu0 = self_cpu();
    double t0 = now();
    pid_t pid = fork();
    if (pid == 0) {
        execlp("socat", "socat", "-b", "4096", "UNIX-CONNECT:/tmp/bench-src", "UNIX-CONNECT:/tmp/bench-sink",
               (char *)nullptr);
        // If socat cannot be executed, the child leaves with 127, and the wait below then fails as
        // an incomplete transfer.
        _exit(127);
    }
    // Timing starts before the fork, so socat's start-up is included in its figure.
    if (!received(sink, bytes, 600000))
        die("socat transfer incomplete");
    double t = now() - t0;
    kill(pid, SIGTERM);
    int status;
    struct rusage ru;
    // wait4 reaps the child and returns its rusage, which is added to this process's CPU.
    wait4(pid, &status, 0, &ru);
    double cpu = self_cpu() - cpu0 + vqbench::cpu_seconds(ru);
    printf("| socat -b 4096 | %.0f | %.2f |\n", bytes / t / 1e6, cpu / (bytes / 1073741824.0));
}

void rtt(int count)
{
    LocalApp client_app(AppAddress::app_abstract(12), {Step::echo()});
    // The test plays the host application itself: it listens on application 12's path before the
    // plug-ins start and exchanges bytes on the accepted socket.
    int lfd = vqbench::unix_listen("/tmp/vqnl/srv/12");
    if (lfd < 0)
        die("listen: %s", strerror(errno));
    Pair pair;
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0)
        die("accept: %s", strerror(errno));
    char buf[64];
    memset(buf, 'p', sizeof buf);
    std::vector<double> samples;
    // The first 100 round trips are warm-up and are not sampled: rtt 1000 makes 1100 trips and
    // keeps 1000 samples, in microseconds.
    for (int i = 0; i < count + 100; i++) {
        double t = now();
        if (!vqbench::write_all(fd, buf, sizeof buf) || !vqbench::read_all(fd, buf, sizeof buf))
            die("round trip failed");
        if (i >= 100) // warm-up
            samples.push_back((now() - t) * 1e6);
    }
    double p50 = vqbench::percentile(samples, 50), p99 = vqbench::percentile(samples, 99);
    printf("| 64-byte round trip, host app <-> client app | p50 %.0f us | p99 %.0f us |\n", p50, p99);
    close(fd);
    close(lfd);
}

// The cost one client's I/O thread would have under a 10-microsecond select poll.
double select_poll_cost(double seconds)
{
    int fds[2];
    if (pipe(fds) != 0)
        die("pipe");
    struct rusage a, b;
    getrusage(RUSAGE_THREAD, &a);
    double end = now() + seconds;
    while (now() < end) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fds[0], &set);
        struct timeval tv = {0, 10};
        // The pipe is never written, so each select waits out its 10-microsecond timeout;
        // RUSAGE_THREAD counts only this thread's CPU over the loop.
        select(fds[0] + 1, &set, nullptr, nullptr, &tv);
    }
    getrusage(RUSAGE_THREAD, &b);
    close(fds[0]);
    close(fds[1]);
    // Result is a fraction of one core: 0.3 CPU seconds over 1 s gives 0.3, printed as 30.0%.
    return (vqbench::cpu_seconds(b) - vqbench::cpu_seconds(a)) / seconds;
}

void idle(int clients)
{
    // Each connected application holds descriptors of its own, so many clients can exceed the
    // default limit.
    vqbench::raise_fd_limit();
    std::vector<std::unique_ptr<LocalApp>> apps;
    for (int i = 0; i < clients; i++)
        apps.push_back(std::make_unique<LocalApp>(AppAddress::app_abstract(1000 + i), Script{Step::echo()}));
    Library lib(VQPCOIPBR_PATH);
    if (!lib.ok())
        die("%s", lib.error().c_str());
    // There is a single client-role host with no peer; the test writes the host side's packets
    // into it with deliver.
    Host host(lib.entries(), Role::Client);
    if (host.init() != 1)
        die("init failed");
    host.connect();
    std::string opens = init_packet(2);
    for (int i = 0; i < clients; i++)
        opens += open_packet(1000 + i, 1);
    host.deliver(opens);
    // Waits for at least one sent packet per client plus one more, within 30 s.
    if (!host.wait_sent([&](const std::string &s) { return cut_packets(s).size() >= (size_t)clients + 1; }, 30000))
        die("clients not connected");
    // A packet of type 3 with a nonzero status marks a client whose open was refused.
    for (const Packet &p : cut_packets(host.sent()))
        if (p.type == 3 && p.status != 0)
            die("client %u refused", p.app);
    // A short pause lets connection work finish before the 3-second idle measurement.
    usleep(200 * 1000);
    double cpu0 = self_cpu(), t0 = now();
    sleep(3);
    double per_process = (self_cpu() - cpu0) / (now() - t0);
    double poll10 = select_poll_cost(1.0);
    printf("| idle, %d connected clients | %.4f%% of a core in all | %.5f%% per client |\n", clients,
           per_process * 100, per_process * 100 / clients);
    printf("| one thread polling with a 10-us select timeout | %.1f%% of a core | x %d clients = %.0f%% |\n",
           poll10 * 100, clients, poll10 * 100 * clients);
}

void busy(double seconds)
{
    Library lib(VQPCOIPBR_PATH);
    if (!lib.ok())
        die("%s", lib.error().c_str());
    Host host(lib.entries(), Role::Client);
    if (host.init() != 1)
        die("init failed");
    host.connect();
    // The busy counter is set to the largest uint32, so every send answers -505 for the whole
    // spell; recording stays on, which wait_packet below needs.
    host.set_send({0, 0xFFFFFFFFu, 0});
    host.deliver(open_packet(99, 1));
    usleep(100 * 1000);
    double cpu0 = self_cpu(), t0 = now();
    // busy_answers counts each -505 answer, so the difference over the spell gives retries per
    // second.
    uint64_t answers0 = host.busy_answers();
    usleep((useconds_t)(seconds * 1e6));
    double cpu = self_cpu() - cpu0, t = now() - t0;
    uint64_t answers = host.busy_answers() - answers0;
    // Clearing the behaviour lets the next send through; the ACK must then arrive intact.
    host.set_send({});
    if (!host.wait_packet("ACK 99:1 1"))
        die("packet lost after the busy spell");
    printf("| host answering -505 for %.1f s | %.1f%% of a core | %.0f retries/s | packet whole afterwards |\n", t,
           cpu / t * 100, answers / t);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        die("usage: vq-bench-pcoip tp MIB | rtt COUNT | idle CLIENTS | busy SECONDS");
    // A write to a closed socket then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    if (!vqtest::make_app_dirs() || (mkdir("/tmp/vqnl/srv", 0700) != 0 && errno != EEXIST))
        die("application directories: %s", strerror(errno));
    std::string mode = argv[1];
    double n = atof(argv[2]);
    if (mode == "tp") {
        // MIB is mebibytes: tp 64 moves 67108864 bytes each way.
        uint64_t bytes = (uint64_t)(n * 1048576);
        printf("| path | MB/s | CPU s per GiB |\n|---|---|---|\n");
        tp_plugins(bytes, true);
        tp_plugins(bytes, false);
        tp_socat(bytes);
    } else if (mode == "rtt") {
        rtt((int)n);
    } else if (mode == "idle") {
        idle((int)n);
    } else if (mode == "busy") {
        busy(n);
    } else {
        die("unknown mode %s", mode.c_str());
    }
    return 0;
}
