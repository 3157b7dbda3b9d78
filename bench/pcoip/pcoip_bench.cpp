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
//   vq-bench-pcoip transit SECONDS  the client role alone, the peer sending TRANSIT packets of
//                                a new id each, each holding 5 bytes of a packet, 4 MiB waiting
//                                in the host, beside application 7's round trips and a checked
//                                bulk transfer: resident peak, round trips, packets taken
//   vq-bench-pcoip stall SECONDS the client role alone, application 8 streaming both ways with
//                                the peer (256 MiB each way), the channel taking nothing for
//                                SECONDS once it streams; DATA + CLOSE of application 9 delivered
//                                1 s into the stall: its delay, resident peak, and the time
//                                from the resume until every byte went both ways
// all, tp, rtt, transit and stall load VQ_BENCH_PLUGIN instead of the library built here when
// it is set (for figures of another build of the plug-in).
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
#include <functional>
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

std::string plugin_path()
{
    const char *other = getenv("VQ_BENCH_PLUGIN");
    return other && *other ? other : VQPCOIPBR_PATH;
}

struct Pair {
    Library lib{plugin_path()};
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



// What the client role sends, cut into packets: the DATA bytes of one channel counted (and
// kept when asked), the rest counted.
struct ChannelSink {
    uint32_t app, conn;
    bool keep;
    std::mutex mutex;
    std::string partial, kept;
    std::atomic<uint64_t> data{0}, others{0};
    ChannelSink(uint32_t a, uint32_t c, bool k) : app(a), conn(c), keep(k) {}
    void take(const std::string &bytes)
    {
        std::lock_guard<std::mutex> g(mutex);
        partial += bytes;
        size_t at = 0;
        while (partial.size() - at >= 5) {
            uint32_t length = get32(partial, at + 1);
            if (partial.size() - at < 5 + (size_t)length)
                break;
            if ((uint8_t)partial[at] == 1 && length >= 8 && get32(partial, at + 5) == app &&
                get32(partial, at + 9) == conn) {
                if (keep)
                    kept.append(partial, at + 13, length - 8);
                data += length - 8;
            } else {
                others++;
            }
            at += 5 + length;
        }
        partial.erase(0, at);
    }
    std::string taken()
    {
        std::lock_guard<std::mutex> g(mutex);
        return kept;
    }
};

bool wait_until(const std::function<bool()> &pred, double seconds)
{
    double end = now() + seconds;
    while (!pred()) {
        if (now() > end)
            return false;
        usleep(1000);
    }
    return true;
}

// TRANSIT packets of a new id each, each holding the 5-byte header of a DATA whose body never
// comes, kept at 4 MiB waiting in the host for SECONDS, while application 7 answers round
// trips of 64 bytes and, every tenth, 256 KiB (checked byte for byte).
void transit_flood(double seconds)
{
    LocalApp echo(AppAddress::app_abstract(7), {Step::echo()});
    ChannelSink sink(7, 1, true); // outlives the host, whose transmit thread feeds it
    Library lib{plugin_path()};
    if (!lib.ok())
        die("%s", lib.error().c_str());
    Host host{lib.entries(), Role::Client};
    host.set_record(false);
    host.set_sink([&](const std::string &b) { sink.take(b); });
    if (host.init() != 1)
        die("init failed");
    host.connect();
    host.deliver(init_packet(2, 1) + open_packet(7, 1));
    std::string delivered;
    auto send = [&](const std::string &bytes) {
        delivered += bytes;
        std::string packets;
        for (size_t off = 0; off < bytes.size(); off += 4096)
            packets += data_packet(7, 1, bytes.substr(off, 4096));
        host.deliver(packets);
    };
    send("hello");
    if (!wait_until([&] { return sink.data >= 5; }, 10))
        die("application 7 does not answer");
    uint64_t rss0 = vqtest::resident_bytes(0), rss_peak = rss0;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> flooded{0};
    std::thread flooder([&] {
        uint32_t id = 1000;
        while (!stop) {
            if (host.bytes_pending() >= (2u << 20)) {
                usleep(500);
                continue;
            }
            std::string chunk;
            while (chunk.size() < (2u << 20))
                chunk += transit_packet(id++, header(1, 100));
            host.deliver(chunk);
            flooded += chunk.size();
        }
    });
    std::vector<double> rtts;
    double start = now(), worst_wait = 0;
    bool lost = false;
    for (int i = 0; now() - start < seconds; i++) {
        std::string probe = vqtest::pattern(delivered.size(), i % 10 == 1 ? 256 * 1024 : 64);
        double t = now();
        send(probe);
        if (!wait_until([&] { return sink.data >= delivered.size(); }, 30)) {
            lost = true;
            break;
        }
        worst_wait = std::max(worst_wait, now() - t);
        if (probe.size() == 64)
            rtts.push_back((now() - t) * 1e3);
        rss_peak = std::max(rss_peak, vqtest::resident_bytes(0));
    }
    double t = now() - start;
    stop = true;
    flooder.join();
    rss_peak = std::max(rss_peak, vqtest::resident_bytes(0));
    bool exact = !lost && sink.taken() == delivered;
    printf("| figure | %.0f s of TRANSIT ids with partial packets |\n|---|---|\n", t);
    printf("| flood taken, MiB (TRANSIT packets) | %.1f (%.2f M) |\n", flooded / 1048576.0,
           flooded / 14.0 / 1e6);
    printf("| resident before / peak, MiB | %.0f / %.0f |\n", rss0 / 1048576.0, rss_peak / 1048576.0);
    printf("| application 7 round trips, p50 / p99 ms | %.1f / %.1f (%zu) |\n", vqbench::percentile(rtts, 50),
           vqbench::percentile(rtts, 99), rtts.size());
    printf("| application 7 bytes echoed, byte-exact | %.1f MiB, %s |\n", delivered.size() / 1048576.0,
           lost ? "lost (no answer within 30 s)" : exact ? "yes" : "NO");
    fflush(stdout);
}

// Application 8 (a Streamer) streams both ways with the peer (played here: 256 MiB of DATA
// 8:1 kept 4 MiB ahead in the host, the plug-in's DATA counted); the channel takes nothing
// for SECONDS once the stream runs. DATA + CLOSE of application 9 go out 1 s into the stall.
void stall(double seconds)
{
    const uint64_t kEachWay = 256u << 20;
    Streamer streaming("@vqnl8", false);
    LocalApp other(AppAddress::app_abstract(9), Script{});
    ChannelSink sink(8, 1, false); // outlives the host, whose transmit thread feeds it
    Library lib{plugin_path()};
    if (!lib.ok())
        die("%s", lib.error().c_str());
    Host host{lib.entries(), Role::Client};
    host.set_record(false);
    host.set_sink([&](const std::string &b) { sink.take(b); });
    if (host.init() != 1)
        die("init failed");
    host.connect();
    host.deliver(init_packet(2, 1) + open_packet(8, 1) + open_packet(9, 1));
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        std::string piece = data_packet(8, 1, std::string(4096, 'p'));
        std::string chunk;
        for (int i = 0; i < 64; i++)
            chunk += piece;
        for (uint64_t sent = 0; sent < kEachWay && !stop;) {
            if (host.bytes_pending() >= (4u << 20)) {
                usleep(500);
                continue;
            }
            host.deliver(chunk);
            sent += 64 * 4096;
        }
    });
    if (!wait_until([&] { return streaming.received() > 0 && sink.data > 0; }, 10))
        die("application 8 is not streaming");
    uint64_t rss0 = vqtest::resident_bytes(0), rss_peak = rss0;
    host.set_send_budget(0);
    double stalled = now();
    std::atomic<double> other_delay{-1};
    std::thread watcher;
    while (now() - stalled < seconds) {
        if (!watcher.joinable() && now() - stalled >= 1.0) {
            double t = now();
            host.deliver(data_packet(9, 1, "late") + close_packet(9, 1));
            watcher = std::thread([&other, &other_delay, t] {
                if (other.wait(
                        [](const LocalApp::Report &r) {
                            return !r.connections.empty() && r.connections[0].received == "late" &&
                                   r.connections[0].peer_closed;
                        },
                        300000))
                    other_delay = now() - t;
            });
        }
        rss_peak = std::max(rss_peak, vqtest::resident_bytes(0));
        usleep(10000);
    }
    host.set_send_budget(UINT64_MAX);
    double resumed = now();
    bool done = wait_until(
        [&] {
            rss_peak = std::max(rss_peak, vqtest::resident_bytes(0));
            return streaming.received() >= kEachWay && sink.data >= kEachWay;
        },
        600);
    double finish = now() - resumed;
    if (watcher.joinable())
        watcher.join();
    stop = true;
    peer.join();
    printf("| figure | channel stalled %.0f s, application 8 streaming both ways |\n|---|---|\n", seconds);
    printf("| application 9's DATA + CLOSE, delivered 1 s into the stall, reached it after, s | %s |\n",
           other_delay < 0 ? "never" : fmt(other_delay.load(), 3).c_str());
    printf("| resident before / peak, MiB | %.0f / %.0f |\n", rss0 / 1048576.0, rss_peak / 1048576.0);
    printf("| from the resume to %llu MiB each way, s | %s |\n", (unsigned long long)(kEachWay >> 20),
           done ? fmt(finish, 1).c_str() : "not within 600 s");
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[1], "all") != 0))
        die("usage: vq-bench-pcoip all MIB RUNS | tp MIB | rtt COUNT | idle CLIENTS | busy SECONDS | flood "
            "SECONDS | flood-quiet SECONDS | flood-apart SECONDS | flood-quiet-apart SECONDS | transit SECONDS | "
            "stall SECONDS");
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
    } else if (mode == "transit") {
        transit_flood(n);
    } else if (mode == "stall") {
        stall(n);
    } else {
        die("unknown mode %s", mode.c_str());
    }
    return 0;
}
