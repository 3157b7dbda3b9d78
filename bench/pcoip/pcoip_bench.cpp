// vq-bench-pcoip: vqpcoipbr.so back to back through two linked stand-in hosts, against a
// socat UNIX relay at the same read size, on this machine. Run it in a private namespace
// (tools/isolate): it uses the fixed application names.
//
//   vq-bench-pcoip all MIB RUNS  every figure below as one table (medians of RUNS runs)
//   vq-bench-pcoip tp MIB        application -> application, each way, and socat -b 4096
//   vq-bench-pcoip rtt COUNT     64-byte round trips, host application <-> client application
//   vq-bench-pcoip idle CLIENTS  CPU of the process with CLIENTS connected idle applications
//   vq-bench-pcoip busy SECONDS  CPU while the host answers -505 for about SECONDS
//   vq-bench-pcoip flood SECONDS application 12 streaming both ways, then 400,000 OPEN 12:1
//                                into the client role and 400,000 ACKs of unknown pairs into
//                                the server role: pool and resident peaks, drain time, longest
//                                pause of the applications' data (gives up after SECONDS)
//   vq-bench-pcoip flood-quiet SECONDS  the same floods with application 12 connected, idle
//   vq-bench-pcoip flood-apart SECONDS, flood-quiet-apart SECONDS  the same, the server role
//                                on a copy of the library: each role has a logger of its own,
//                                as in two processes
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

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "bench_util.h"
#include "pcoip-plugin.h"
#include "pcoip_host.h"
#include "proc_figures.h"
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

struct Pair {
    Library lib{VQPCOIPBR_PATH};
    Host server{lib.entries(), Role::Server};
    Host client{lib.entries(), Role::Client};
    Pair()
    {
        if (!lib.ok())
            die("%s", lib.error().c_str());
        server.set_record(false);
        client.set_record(false);
        Host::link(server, client);
        if (server.init() != 1 || client.init() != 1)
            die("init failed");
        client.connect();
        server.connect();
    }
};

// One host in the client role on a copy of the plug-in of its own, connected.
struct ClientHost {
    Library lib{VQPCOIPBR_PATH};
    Host host{lib.entries(), Role::Client};
    ClientHost()
    {
        if (!lib.ok())
            die("%s", lib.error().c_str());
        if (host.init() != 1)
            die("init failed");
        host.connect();
    }
};

bool received(const LocalApp &app, uint64_t bytes, int max_ms)
{
    return app.wait(
        [&](const LocalApp::Report &r) { return !r.connections.empty() && r.connections[0].bytes_received >= bytes; },
        max_ms);
}

struct Throughput {
    double mbps;
    double cpu_per_gib; // CPU of the whole process (applications included), socat's added
};

// One direction through the plug-ins: MB/s from the first byte offered, CPU s per GiB.
Throughput tp_plugins(uint64_t bytes, bool host_to_client)
{
    Script source{Step::send_count(bytes)};
    Script sink{Step::sink()};
    LocalApp host_app(AppAddress::path("/tmp/vqnl/srv/12"), host_to_client ? source : sink);
    LocalApp client_app(AppAddress::app_abstract(12), host_to_client ? sink : source);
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
    return {bytes / t / 1e6, cpu / (bytes / 1073741824.0)};
}

// socat between two UNIX sockets, reading 4096 bytes at a time as the plug-in does.
pid_t start_socat(const char *from, const char *to)
{
    pid_t pid = fork();
    if (pid == 0) {
        execlp("socat", "socat", "-b", "4096", from, to, (char *)nullptr);
        _exit(127);
    }
    return pid;
}

// The same applications through socat.
Throughput tp_socat(uint64_t bytes)
{
    LocalApp source(AppAddress::path("/tmp/bench-src"), {Step::send_count(bytes)});
    LocalApp sink(AppAddress::path("/tmp/bench-sink"), {Step::sink()});
    double cpu0 = self_cpu();
    double t0 = now();
    pid_t pid = start_socat("UNIX-CONNECT:/tmp/bench-src", "UNIX-CONNECT:/tmp/bench-sink");
    if (!received(sink, bytes, 600000))
        die("socat transfer incomplete");
    double t = now() - t0;
    kill(pid, SIGTERM);
    int status;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    double cpu = self_cpu() - cpu0 + vqbench::cpu_seconds(ru);
    return {bytes / t / 1e6, cpu / (bytes / 1073741824.0)};
}

struct RoundTrips {
    double p50_us, p99_us;
};

// count 64-byte round trips, after 100 of warm-up, with the echoing peer that connects to
// lfd; closes lfd.
RoundTrips round_trips(int lfd, int count)
{
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0)
        die("accept: %s", strerror(errno));
    char buf[64];
    memset(buf, 'p', sizeof buf);
    std::vector<double> samples;
    for (int i = 0; i < count + 100; i++) {
        double t = now();
        if (!vqbench::write_all(fd, buf, sizeof buf) || !vqbench::read_all(fd, buf, sizeof buf))
            die("round trip failed");
        if (i >= 100)
            samples.push_back((now() - t) * 1e6);
    }
    close(fd);
    close(lfd);
    return {vqbench::percentile(samples, 50), vqbench::percentile(samples, 99)};
}

// Host application <-> client application (echo) through the plug-ins.
RoundTrips rtt_plugins(int count)
{
    LocalApp client_app(AppAddress::app_abstract(12), {Step::echo()});
    int lfd = vqbench::unix_listen("/tmp/vqnl/srv/12");
    if (lfd < 0)
        die("listen: %s", strerror(errno));
    Pair pair;
    return round_trips(lfd, count);
}

// The same echoing application through socat.
RoundTrips rtt_socat(int count)
{
    LocalApp echo(AppAddress::path("/tmp/bench-echo"), {Step::echo()});
    int lfd = vqbench::unix_listen("/tmp/bench-ping");
    if (lfd < 0)
        die("listen: %s", strerror(errno));
    pid_t pid = start_socat("UNIX-CONNECT:/tmp/bench-ping", "UNIX-CONNECT:/tmp/bench-echo");
    RoundTrips r = round_trips(lfd, count);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return r;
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
        select(fds[0] + 1, &set, nullptr, nullptr, &tv);
    }
    getrusage(RUSAGE_THREAD, &b);
    close(fds[0]);
    close(fds[1]);
    return (vqbench::cpu_seconds(b) - vqbench::cpu_seconds(a)) / seconds;
}

struct Idle {
    double process_share; // share of a core of the whole process
    double poll10_share;  // share of a core of one thread polling with a 10-us timeout
};

Idle idle(int clients)
{
    vqbench::raise_fd_limit();
    std::vector<std::unique_ptr<LocalApp>> apps;
    for (int i = 0; i < clients; i++)
        apps.push_back(std::make_unique<LocalApp>(AppAddress::app_abstract(1000 + i), Script{Step::echo()}));
    ClientHost client;
    Host &host = client.host;
    std::string opens = init_packet(2);
    for (int i = 0; i < clients; i++)
        opens += open_packet(1000 + i, 1);
    host.deliver(opens);
    if (!host.wait_sent([&](const std::string &s) { return cut_packets(s).size() >= (size_t)clients + 1; }, 30000))
        die("clients not connected");
    for (const Packet &p : cut_packets(host.sent()))
        if (p.type == 3 && p.status != 0)
            die("client %u refused", p.app);
    usleep(200 * 1000);
    double cpu0 = self_cpu(), t0 = now();
    sleep(3);
    double per_process = (self_cpu() - cpu0) / (now() - t0);
    return {per_process, select_poll_cost(1.0)};
}

void busy(double seconds)
{
    ClientHost client;
    Host &host = client.host;
    host.set_send({0, 0xFFFFFFFFu, 0});
    host.deliver(open_packet(99, 1));
    usleep(100 * 1000);
    double cpu0 = self_cpu(), t0 = now();
    uint64_t answers0 = host.busy_answers();
    usleep((useconds_t)(seconds * 1e6));
    double cpu = self_cpu() - cpu0, t = now() - t0;
    uint64_t answers = host.busy_answers() - answers0;
    host.set_send({});
    if (!host.wait_packet("ACK 99:1 1"))
        die("packet lost after the busy spell");
    printf("| host answering -505 for %.1f s | %.1f%% of a core | %.0f retries/s | packet whole afterwards |\n", t,
           cpu / t * 100, answers / t);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Throughput median_of(const std::vector<Throughput> &runs)
{
    std::vector<double> mbps, cpu;
    for (const Throughput &r : runs) {
        mbps.push_back(r.mbps);
        cpu.push_back(r.cpu_per_gib);
    }
    return {median(mbps), median(cpu)};
}

void row(const char *name, const std::string &ours, const std::string &ref, const std::string &ratio)
{
    printf("| %-46s | %9s | %9s | %10s |\n", name, ours.c_str(), ref.c_str(), ratio.c_str());
}

std::string fmt(double v, int decimals)
{
    char b[64];
    snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

void compare(const char *name, double ours, double ref, int decimals)
{
    row(name, fmt(ours, decimals), fmt(ref, decimals), ref > 0 ? fmt(ours / ref, 2) : "-");
}

void all(uint64_t mib, int runs)
{
    const int kClients = 100, kTrips = 10000;
    uint64_t bytes = mib << 20;
    std::vector<Throughput> h2c, c2h, ref;
    for (int i = 0; i < runs; i++) {
        fprintf(stderr, "vq-bench-pcoip: run %d of %d: host -> client, client -> host, socat ...\n", i + 1,
                runs);
        h2c.push_back(tp_plugins(bytes, true));
        c2h.push_back(tp_plugins(bytes, false));
        ref.push_back(tp_socat(bytes));
    }
    fprintf(stderr, "vq-bench-pcoip: round trips ...\n");
    RoundTrips rtt = rtt_plugins(kTrips), rtt_ref = rtt_socat(kTrips);
    fprintf(stderr, "vq-bench-pcoip: %d idle clients ...\n", kClients);
    Idle quiet = idle(kClients);
    Throughput a = median_of(h2c), b = median_of(c2h), r = median_of(ref);

    printf("PCoIP plug-in: vqpcoipbr.so in both roles, back to back through two linked stand-in\n"
           "hosts in one process (server role's application in /tmp/vqnl/srv/, client role's on its\n"
           "abstract name), vs socat -b 4096 (the plug-in's read size) between the same applications.\n");
    printf("%ld CPUs, %llu MiB per run, %s%d run%s; MB = 10^6 bytes; CPU = user + system of the\n"
           "whole process (applications, stand-in hosts, plug-ins; for socat: applications + socat).\n\n",
           sysconf(_SC_NPROCESSORS_ONLN), (unsigned long long)mib, runs > 1 ? "median of " : "", runs,
           runs > 1 ? "s" : "");
    row("figure", "ours", "socat", "ours/socat");
    printf("|------------------------------------------------|-----------|-----------|------------|\n");
    compare("host app -> client app, MB/s", a.mbps, r.mbps, 0);
    compare("host app -> client app, CPU s/GiB", a.cpu_per_gib, r.cpu_per_gib, 2);
    compare("client app -> host app, MB/s", b.mbps, r.mbps, 0);
    compare("client app -> host app, CPU s/GiB", b.cpu_per_gib, r.cpu_per_gib, 2);
    compare("round trip 64 B, p50 us", rtt.p50_us, rtt_ref.p50_us, 1);
    compare("round trip 64 B, p99 us", rtt.p99_us, rtt_ref.p99_us, 1);
    char name[64];
    snprintf(name, sizeof name, "%d idle clients, %% of a core per client", kClients);
    row(name, fmt(quiet.process_share * 100 / kClients, 4), "-", "-");
    row("  (one thread in a 10-us select poll, % core)", fmt(quiet.poll10_share * 100, 1), "-", "-");
}


// An application that streams to its peer (unless quiet) and reads from it at once, as fast
// as its socket goes, and notes the longest pause between two reads after mark().
class Streamer {
  public:
    Streamer(const std::string &addr, bool quiet) : lfd_(vqbench::unix_listen(addr)), quiet_(quiet)
    {
        if (lfd_ < 0)
            die("listen %s: %s", addr.c_str(), strerror(errno));
        thread_ = std::thread([this] { run(); });
    }
    ~Streamer()
    {
        stop_ = true;
        thread_.join();
        close(lfd_);
    }
    bool connected() const { return connected_.load(); }
    uint64_t received() const { return received_.load(); }
    // Longest pause between reads since mark(), the pause still running included.
    double longest_pause() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return std::max(longest_, marked_ ? now() - last_ : 0.0);
    }
    void mark()
    {
        std::lock_guard<std::mutex> g(mutex_);
        marked_ = true;
        last_ = now();
        longest_ = 0;
    }

  private:
    void run()
    {
        struct pollfd p = {lfd_, POLLIN, 0};
        while (!stop_ && poll(&p, 1, 100) != 1) {
        }
        if (stop_)
            return;
        int fd = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            die("accept: %s", strerror(errno));
        connected_ = true;
        std::vector<char> out(65536, 's'), in(65536);
        while (!stop_) {
            struct pollfd q = {fd, (short)(POLLIN | (quiet_ ? 0 : POLLOUT)), 0};
            if (poll(&q, 1, 100) <= 0)
                continue;
            if (q.revents & POLLIN) {
                ssize_t n = read(fd, in.data(), in.size());
                if (n == 0)
                    break;
                if (n > 0) {
                    received_ += (uint64_t)n;
                    std::lock_guard<std::mutex> g(mutex_);
                    double t = now();
                    if (marked_)
                        longest_ = std::max(longest_, t - last_);
                    last_ = t;
                }
            }
            if (q.revents & POLLOUT) {
                ssize_t n = write(fd, out.data(), out.size());
                (void)n;
            }
        }
        close(fd);
    }

    int lfd_;
    bool quiet_;
    std::atomic<bool> stop_{false}, connected_{false};
    std::atomic<uint64_t> received_{0};
    mutable std::mutex mutex_;
    bool marked_ = false;
    double last_ = 0, longest_ = 0;
    std::thread thread_;
};

// Counts the packets of one type that a plug-in sends.
struct SentCounter {
    uint8_t type;
    std::string partial;
    std::atomic<uint64_t> count{0};
    explicit SentCounter(uint8_t t) : type(t) {}
    void take(const std::string &bytes)
    {
        partial += bytes;
        size_t at = 0;
        while (partial.size() - at >= 5) {
            uint32_t length = get32(partial, at + 1);
            if (partial.size() - at < 5 + (size_t)length)
                break;
            if ((uint8_t)partial[at] == type)
                count++;
            at += 5 + length;
        }
        partial.erase(0, at);
    }
};

uint64_t pool_size(void *ctx)
{
    return __atomic_load_n(&static_cast<pcoip_ctx *>(ctx)->rx_pool.size, __ATOMIC_RELAXED);
}

// Both roles back to back, application 12 streaming both ways unless quiet; then 400,000
// OPEN 12:1 into the client role (each answered with ACK) and 400,000 ACKs of unknown pairs
// into the server role (each answered with CLOSE), at once.
// A copy of the plug-in library, so that a second role has its own logger as in a process of
// its own (both roles in one library share one logger and its mutex).
std::string library_copy()
{
    std::string path = "/tmp/vq-bench-vqpcoipbr-copy.so";
    std::string cmd = std::string("cp ") + VQPCOIPBR_PATH + " " + path;
    if (system(cmd.c_str()) != 0)
        die("cannot copy the plug-in to %s", path.c_str());
    return path;
}

void flood(double max_seconds, bool quiet, bool apart)
{
    const uint32_t kFlood = 400000;
    Streamer host_app("/tmp/vqnl/srv/12", quiet), client_app("@vqnl12", quiet);
    SentCounter acks(3), closes(4);
    Library lib{VQPCOIPBR_PATH};
    Library server_lib{apart ? library_copy() : std::string(VQPCOIPBR_PATH)};
    if (!lib.ok() || !server_lib.ok())
        die("%s %s", lib.error().c_str(), server_lib.error().c_str());
    Host server{server_lib.entries(), Role::Server};
    Host client{lib.entries(), Role::Client};
    server.set_record(false);
    client.set_record(false);
    client.set_sink([&](const std::string &b) { acks.take(b); });
    server.set_sink([&](const std::string &b) { closes.take(b); });
    Host::link(server, client);
    if (server.init() != 1 || client.init() != 1)
        die("init failed");
    client.connect();
    server.connect();
    double t0 = now();
    while (!host_app.connected() || !client_app.connected() ||
           (!quiet && (host_app.received() == 0 || client_app.received() == 0))) {
        if (now() - t0 > 20)
            die("application 12 is not connected");
        usleep(10000);
    }
    sleep(1); // streaming both ways, or idle
    uint64_t acks0 = acks.count, closes0 = closes.count;

    std::string opens, unknown_acks;
    opens.reserve(kFlood * 13);
    unknown_acks.reserve(kFlood * 17);
    for (uint32_t i = 0; i < kFlood; i++) {
        opens += open_packet(12, 1);
        unknown_acks += ack_packet(77, i + 1, 0);
    }
    uint64_t rss0 = vqtest::resident_bytes(0);
    uint64_t host0 = host_app.received(), client0 = client_app.received();
    host_app.mark();
    client_app.mark();
    double start = now();
    client.deliver(opens);
    server.deliver(unknown_acks);
    uint64_t pool_peak[2] = {0, 0}, rss_peak = rss0;
    double drained = -1;
    bool verbose = getenv("VQ_BENCH_VERBOSE") != nullptr;
    if (verbose)
        fprintf(stderr, "flood delivered\n");
    double shown = start;
    while (now() - start < max_seconds) {
        pool_peak[0] = std::max(pool_peak[0], pool_size(client.ctx()));
        pool_peak[1] = std::max(pool_peak[1], pool_size(server.ctx()));
        rss_peak = std::max(rss_peak, vqtest::resident_bytes(0));
        if (verbose && now() - shown >= 0.5) {
            shown = now();
            fprintf(stderr,
                    "%5.1f s: answers %llu ACK %llu CLOSE; pools %.1f / %.1f MiB; host holds %.1f / %.1f MiB; "
                    "received %.1f / %.1f MiB\n",
                    shown - start, (unsigned long long)(acks.count - acks0),
                    (unsigned long long)(closes.count - closes0), pool_size(client.ctx()) / 1048576.0,
                    pool_size(server.ctx()) / 1048576.0, client.bytes_pending() / 1048576.0,
                    server.bytes_pending() / 1048576.0,
                    (client_app.received() - client0) / 1048576.0, (host_app.received() - host0) / 1048576.0);
        }
        if (acks.count - acks0 >= kFlood && closes.count - closes0 >= kFlood) {
            drained = now() - start;
            break;
        }
        usleep(10000);
    }
    // Once drained, the data's pause ends when it moves again (within 10 s).
    uint64_t host1 = host_app.received(), client1 = client_app.received();
    double resumed_by = now() + 10;
    while (!quiet && drained >= 0 && now() < resumed_by &&
           (host_app.received() == host1 || client_app.received() == client1)) {
        rss_peak = std::max(rss_peak, vqtest::resident_bytes(0));
        usleep(10000);
    }
    double t = now() - start;
    printf("%s, %s\n\n", quiet ? "Application 12 connected, idle" : "Application 12 streaming both ways",
           apart ? "each role with a logger of its own" : "both roles sharing one logger");
    printf("| figure | client role | server role |\n|---|---|---|\n");
    printf("| receive pool peak, MiB | %.1f | %.1f |\n", pool_peak[0] / 1048576.0, pool_peak[1] / 1048576.0);
    printf("| answers sent (of %u) | %llu ACK | %llu CLOSE |\n", kFlood, (unsigned long long)(acks.count - acks0),
           (unsigned long long)(closes.count - closes0));
    if (!quiet) {
        printf("| application 12 received in the %.1f s, MiB | %.1f | %.1f |\n", t,
               (client_app.received() - client0) / 1048576.0, (host_app.received() - host0) / 1048576.0);
        printf("| longest pause of application 12's data, s | %.2f | %.2f |\n", client_app.longest_pause(),
               host_app.longest_pause());
    }
    printf("| drain time, s | %s | |\n", drained < 0 ? "not drained" : fmt(drained, 2).c_str());
    printf("| resident before / peak, MiB | %.0f / %.0f | |\n", rss0 / 1048576.0, rss_peak / 1048576.0);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[1], "all") != 0))
        die("usage: vq-bench-pcoip all MIB RUNS | tp MIB | rtt COUNT | idle CLIENTS | busy SECONDS | flood "
            "SECONDS | flood-quiet SECONDS | flood-apart SECONDS | flood-quiet-apart SECONDS");
    signal(SIGPIPE, SIG_IGN);
    if (!vqtest::make_app_dirs() || (mkdir("/tmp/vqnl/srv", 0700) != 0 && errno != EEXIST))
        die("application directories: %s", strerror(errno));
    std::string mode = argv[1];
    double n = atof(argv[2]);
    if (mode == "all") {
        all((uint64_t)n, argc == 4 ? std::max(1, atoi(argv[3])) : 1);
    } else if (mode == "tp") {
        uint64_t bytes = (uint64_t)(n * 1048576);
        Throughput a = tp_plugins(bytes, true), b = tp_plugins(bytes, false), r = tp_socat(bytes);
        printf("| path | MB/s | CPU s per GiB |\n|---|---|---|\n");
        printf("| plug-ins, host -> client | %.0f | %.2f |\n", a.mbps, a.cpu_per_gib);
        printf("| plug-ins, client -> host | %.0f | %.2f |\n", b.mbps, b.cpu_per_gib);
        printf("| socat -b 4096 | %.0f | %.2f |\n", r.mbps, r.cpu_per_gib);
    } else if (mode == "rtt") {
        RoundTrips r = rtt_plugins((int)n), ref = rtt_socat((int)n);
        printf("| 64-byte round trip | p50 %.0f us | p99 %.0f us | socat p50 %.0f us | p99 %.0f us |\n", r.p50_us,
               r.p99_us, ref.p50_us, ref.p99_us);
    } else if (mode == "idle") {
        Idle r = idle((int)n);
        printf("| idle, %d connected clients | %.4f%% of a core in all | %.5f%% per client |\n", (int)n,
               r.process_share * 100, r.process_share * 100 / n);
        printf("| one thread polling with a 10-us select timeout | %.1f%% of a core |\n", r.poll10_share * 100);
    } else if (mode == "busy") {
        busy(n);
    } else if (mode == "flood" || mode == "flood-quiet" || mode == "flood-apart" || mode == "flood-quiet-apart") {
        flood(n, mode.find("quiet") != std::string::npos, mode.find("apart") != std::string::npos);
    } else {
        die("unknown mode %s", mode.c_str());
    }
    return 0;
}
