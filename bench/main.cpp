// vq-bench: the RDP plug-in engine's relay against socat on this machine, same
// applications, same read size.
//
//   vq-bench all [MIB [RUNS]]        every measurement, one table (default 1024 MiB, 3 runs)
//   vq-bench relay-a2g BYTES APP           ours, one measurement per process, with the
//   vq-bench relay-g2a BYTES CHUNK APP     application id APP
//   vq-bench relay-rtt COUNT SIZE APP
//   vq-bench relay-channels N APP
//   vq-bench socat-tp BYTES WRITESIZE   source -> socat -b 8192 -> sink
//   vq-bench socat-rtt COUNT SIZE       ping -> socat -b 8192 -> echo
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "relay.h"

using namespace vqbench;

namespace {

// Tries each PATH entry in order and returns the first executable name/file, or an empty string
// when none is; an unset PATH searches /usr/bin:/bin. Because start may equal the size, a trailing
// colon also tries an empty entry, giving "/name".
std::string which(const char *name)
{
    const char *path = getenv("PATH");
    std::string all = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos)
            end = all.size();
        std::string candidate = all.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

std::string temp_dir()
{
    // mkdtemp fills the X's in place, so tmpl holds the created directory's name.
    char tmpl[] = "/tmp/vq-bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        die("mkdtemp: %s", strerror(errno));
    return tmpl;
}

// Waits until socat listens at path (connectable), bounded.
void wait_listening(const std::string &path)
{
    // Up to 2000 checks about 1 ms apart, roughly 2 s; socat creates the socket file when it
    // binds.
    for (int i = 0; i < 2000; ++i) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return;
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    die("socat did not listen at %s", path.c_str());
}

void start_socat(Child *socat, const std::string &dir)
{
    std::string bin = which("socat");
    if (bin.empty())
        die("socat not found (bash tools/install-deps installs it)");
    // socat listens at dir/in and, for each connection, connects to dir/out, where the sink or
    // echo listens; -b 8192 sets its read size.
    if (!spawn(socat, {bin, "-b", "8192", "UNIX-LISTEN:" + dir + "/in",
                       "UNIX-CONNECT:" + dir + "/out"}))
        die("spawn socat: %s", strerror(errno));
    // Waiting here keeps the source's or ping's connect from finding no socket yet.
    wait_listening(dir + "/in");
}

// Start order matters: the sink listens at dir/out, then socat at dir/in, then the source
// connects. The result line carries the sink's seconds from first byte to end of stream, socat's
// own CPU seconds and 0 for the I/O-thread figure, in the layout throughput reads.
int socat_tp(const std::string &bindir, uint64_t bytes, size_t write_size)
{
    std::string dir = temp_dir();
    std::string app = bindir + "/vq-bench-app";
    Child sink, socat, source;
    if (!spawn(&sink, {app, "sink", "listen:" + dir + "/out", "-1"}))
        die("spawn sink");
    std::string line;
    if (!sink.read_line(&line) || line != "ready")
        die("sink did not start");
    start_socat(&socat, dir);
    if (!spawn(&source, {app, "source", "connect:" + dir + "/in", std::to_string(bytes),
                         std::to_string(write_size)}))
        die("spawn source");
    // The sink's second line only comes after end of stream, allowed up to 300 s.
    if (!sink.read_line(&line, 300000))
        die("sink did not finish");
    unsigned long long got = 0;
    double secs = 0;
    if (sscanf(line.c_str(), "sink %llu %lf", &got, &secs) != 2 || got != bytes)
        die("socat: sink says '%s'", line.c_str());
    struct rusage ru;
    // Without a signal, wait blocks until socat exits; its rusage gives socat's CPU.
    socat.wait(&ru);
    source.wait();
    sink.wait();
    rmdir(dir.c_str());
    printf("result %.6f %.6f %.6f 0\n", secs, cpu_seconds(ru), 0.0);
    return 0;
}

// The same chain with echo at the far end and ping at the near end; the result is ping's p50 and
// p99 in microseconds.
int socat_rtt(const std::string &bindir, int count, size_t size)
{
    std::string dir = temp_dir();
    std::string app = bindir + "/vq-bench-app";
    Child echo, socat, ping;
    if (!spawn(&echo, {app, "echo", "listen:" + dir + "/out"}))
        die("spawn echo");
    std::string line;
    if (!echo.read_line(&line) || line != "ready")
        die("echo did not start");
    start_socat(&socat, dir);
    if (!spawn(&ping, {app, "ping", "connect:" + dir + "/in", std::to_string(count),
                       std::to_string(size)}))
        die("spawn ping");
    if (!ping.read_line(&line, 120000))
        die("ping did not finish");
    double p50, p99;
    if (sscanf(line.c_str(), "ping %lf %lf", &p50, &p99) != 2)
        die("ping says '%s'", line.c_str());
    ping.wait();
    socat.wait();
    // echo runs until killed, so it needs SIGTERM after ping is done.
    echo.wait(nullptr, SIGTERM);
    unlink((dir + "/out").c_str());
    unlink((dir + "/in").c_str());
    rmdir(dir.c_str());
    printf("result %.2f %.2f\n", p50, p99);
    return 0;
}

// ---- the table ----

// Runs this program with args in a child and returns the numbers of its result line.
std::vector<double> measure(const std::vector<std::string> &args)
{
    // Starts the vq-bench next to this program, which prints its figures as a "result" line.
    std::vector<std::string> argv{program_dir() + "/vq-bench"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child's standard error (the engine's start-up line among it) is shown only when
    // the measurement fails.
    FILE *err = tmpfile();
    if (err == nullptr)
        die("tmpfile: %s", strerror(errno));
    Child c;
    if (!spawn(&c, argv, {}, fileno(err)))
        die("spawn self");
    std::string line, result;
    // Each line may take up to 600 s; the last "result " line read wins, prefix stripped.
    while (c.read_line(&line, 600000))
        if (line.rfind("result ", 0) == 0)
            result = line.substr(7);
    int status = c.wait();
    // A run fails on an abnormal exit, a non-zero status or no result line; the child's saved
    // standard error is then copied to ours before dying.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || result.empty()) {
        std::string all;
        for (const auto &a : args)
            all += " " + a;
        rewind(err);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, err)) > 0)
            fwrite(buf, 1, n, stderr);
        die("measurement failed:%s", all.c_str());
    }
    fclose(err);
    std::vector<double> out;
    // Parses space-separated numbers until strtod converts nothing: "1.5 0.3 0 0" gives 1.5, 0.3,
    // 0, 0.
    char *p = &result[0];
    for (;;) {
        char *end;
        double v = strtod(p, &end);
        if (end == p)
            break;
        out.push_back(v);
        p = end;
    }
    return out;
}

// Takes a copy because percentile sorts in place.
double median(std::vector<double> v) { return percentile(v, 50); }

struct Throughput {
    double mbps, cpu_per_gib, io_per_gib;
};

// Each run's first three numbers are seconds, CPU seconds and I/O-thread CPU seconds. 1024 MiB
// (1073741824 bytes) in 2 s gives 536.9 MB/s; CPU is divided by the GiB moved. Each figure's
// median is taken separately, so the three may come from different runs.
Throughput throughput(const std::vector<std::string> &args, uint64_t bytes, int runs)
{
    std::vector<double> mbps, cpu, io;
    for (int r = 0; r < runs; ++r) {
        std::vector<double> v = measure(args);
        double gib = (double)bytes / (1 << 30);
        mbps.push_back((double)bytes / 1e6 / v.at(0));
        cpu.push_back(v.at(1) / gib);
        io.push_back(v.at(2) / gib);
    }
    return {median(mbps), median(cpu), median(io)};
}

void row(const char *name, const char *ours, const char *ref, const char *ratio,
         const char *target)
{
    printf("| %-44s | %9s | %9s | %10s | %-7s |\n", name, ours, ref, ratio, target);
}

std::string fmt(double v, int decimals)
{
    char b[64];
    snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// The ratio column is "-" when the reference is not positive, so nothing is divided by zero.
void compare(const char *name, double ours, double ref, int decimals, const char *target)
{
    row(name, fmt(ours, decimals).c_str(), fmt(ref, decimals).c_str(),
        ref > 0 ? fmt(ours / ref, 2).c_str() : "-", target);
}

int all(uint64_t mib, int runs, uint32_t app)
{
    uint64_t bytes = mib << 20;
    std::string b = std::to_string(bytes);
    // id() returns the current id and then increments it. It is called once while building a
    // figure's args, so all runs of that figure share one id and each relay figure gets the next.
    auto id = [&app] { return std::to_string(app++); };
    double t0 = now();

    fprintf(stderr, "vq-bench: app -> agent ...\n");
    Throughput a2g = throughput({"relay-a2g", b, id()}, bytes, runs);
    Throughput a2g_ref = throughput({"socat-tp", b, "65536"}, bytes, runs);
    fprintf(stderr, "vq-bench: agent -> app, 1600-byte chunks ...\n");
    Throughput g2a_small = throughput({"relay-g2a", b, "1600", id()}, bytes, runs);
    Throughput g2a_small_ref = throughput({"socat-tp", b, "1600"}, bytes, runs);
    fprintf(stderr, "vq-bench: agent -> app, 64 KiB chunks ...\n");
    Throughput g2a_big = throughput({"relay-g2a", b, "65536", id()}, bytes, runs);
    Throughput g2a_big_ref = throughput({"socat-tp", b, "65536"}, bytes, runs);
    fprintf(stderr, "vq-bench: round trips ...\n");
    // A single run each, not a median: p50 and p99 in microseconds.
    std::vector<double> rtt = measure({"relay-rtt", "10000", "64", id()});
    std::vector<double> rtt_ref = measure({"socat-rtt", "10000", "64"});
    fprintf(stderr, "vq-bench: 900 channels ...\n");
    // The first number is bytes resident per channel, divided by 1024 for the KiB row.
    std::vector<double> chans = measure({"relay-channels", "900", id()});

    char stamp[64];
    time_t t = time(nullptr);
    strftime(stamp, sizeof stamp, "%Y-%m-%d", localtime(&t));
    printf("\nEngine relay (I/O thread, stand-in static channel completing from another thread) "
           "vs socat -b 8192, UNIX sockets, same applications.\n");
    printf("%s, %ld CPUs, %llu MiB per run, %s %d run%s; MB = 10^6 bytes; "
           "CPU = user + system of the relay process.\n\n",
           stamp, sysconf(_SC_NPROCESSORS_ONLN), (unsigned long long)mib,
           runs > 1 ? "median of" : "", runs, runs > 1 ? "s" : "");
    row("figure", "ours", "socat", "ours/socat", "target");
    printf("|----------------------------------------------|-----------|-----------|------------|---------|\n");
    compare("app -> agent, MB/s", a2g.mbps, a2g_ref.mbps, 0, ">= 0.80");
    compare("app -> agent, CPU s/GiB", a2g.cpu_per_gib, a2g_ref.cpu_per_gib, 2, "<= 1.50");
    row("  (of which the I/O thread)", fmt(a2g.io_per_gib, 2).c_str(), "", "", "");
    compare("agent -> app, 1600-byte chunks, MB/s", g2a_small.mbps, g2a_small_ref.mbps, 0,
            ">= 0.80");
    compare("agent -> app, 1600-byte chunks, CPU s/GiB", g2a_small.cpu_per_gib,
            g2a_small_ref.cpu_per_gib, 2, "<= 1.50");
    row("  (of which the I/O thread)", fmt(g2a_small.io_per_gib, 2).c_str(), "", "", "");
    compare("agent -> app, 64 KiB chunks, MB/s", g2a_big.mbps, g2a_big_ref.mbps, 0, ">= 0.80");
    compare("agent -> app, 64 KiB chunks, CPU s/GiB", g2a_big.cpu_per_gib,
            g2a_big_ref.cpu_per_gib, 2, "<= 1.50");
    row("  (of which the I/O thread)", fmt(g2a_big.io_per_gib, 2).c_str(), "", "", "");
    compare("round trip 64 B, p50 us", rtt.at(0), rtt_ref.at(0), 1, "<= 2.00");
    compare("round trip 64 B, p99 us", rtt.at(1), rtt_ref.at(1), 1, "");
    row("900 idle channels, KiB resident per channel", fmt(chans.at(0) / 1024, 1).c_str(), "-",
        "-", "<= 64");
    printf("\n(socat rows: source -> socat -> sink with the source writing 64 KiB, 1600 B, "
           "64 KiB at a time; socat's own CPU.)\n");
    fprintf(stderr, "vq-bench: done in %.0f s\n", now() - t0);
    return 0;
}

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: vq-bench all [MIB [RUNS]] | relay-a2g BYTES APP | "
                    "relay-g2a BYTES CHUNK APP | relay-rtt COUNT SIZE APP | "
                    "relay-channels N APP | socat-tp BYTES WRITESIZE | socat-rtt COUNT SIZE\n");
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    // Line buffering sends each result line through the pipe at once, where the parent's measure
    // reads it.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string mode = argc > 1 ? argv[1] : "";
    std::string dir = program_dir();
    auto num = [&](int i) { return strtoull(argv[i], nullptr, 10); };
    // argc up to 4 allows "all", "all MIB" and "all MIB RUNS".
    if (mode == "all" && argc <= 4) {
        // Application ids of our own, so that two runs on one host never meet.
        uint32_t app = 3000000000u + (uint32_t)(getpid() % 1000000) * 10;
        // app is 3000000000 plus ten times pid mod 1000000; pid 12345 gives 3000123450, and the
        // largest, 3009999990, stays below 2^32. all draws consecutive ids from it.
        return all(argc > 2 ? num(2) : 1024, argc > 3 ? (int)num(3) : 3, app);
    }
    // Arguments follow the usage order (BYTES, then APP) and are passed reordered to the relay
    // functions.
    if (mode == "relay-a2g" && argc == 4)
        return relay_a2g(dir, (uint32_t)num(3), num(2));
    if (mode == "relay-g2a" && argc == 5)
        return relay_g2a(dir, (uint32_t)num(4), num(2), (size_t)num(3));
    if (mode == "relay-rtt" && argc == 5)
        return relay_rtt(dir, (uint32_t)num(4), (int)num(2), (size_t)num(3));
    if (mode == "relay-channels" && argc == 4)
        return relay_channels(dir, (uint32_t)num(3), (int)num(2));
    if (mode == "socat-tp" && argc == 4)
        return socat_tp(dir, num(2), (size_t)num(3));
    if (mode == "socat-rtt" && argc == 4)
        return socat_rtt(dir, (int)num(2), (size_t)num(3));
    // usage exits with status 2, so main needs no return after it.
    usage();
}
