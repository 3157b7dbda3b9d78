// vq-bench-ws: the WebSocket daemon against websockify, one client program for both. The
// client speaks vqnl over "vqnl3" to vqrdpws and raw bytes over "binary" to websockify;
// payload bytes are counted alike. The applications are vq-bench-app processes on the path
// "/tmp/vqnl/<id>", which the daemon finds by id and websockify is given as its target.
//
//   vq-bench-ws compare MIB      both relays: MB/s and relay CPU per GiB each way, 64-byte
//                                round trips; prints "result RELAY KEY VALUE" lines
//   vq-bench-ws scale N MIB      vqrdpws only: N connections, one streaming channel each
//   vq-bench-ws idle N...        vqrdpws only: 64-byte round trips of one client beside N
//                                idle clients, for each N in turn (rising): latency and
//                                daemon CPU per round trip
//   vq-bench-ws one RELAY WHAT MIB one relay, one measurement (a2c, c2a or rtt, which ignores
//                                MIB): to profile it
//
// VQ_BENCH_WS_DAEMON=PATH runs another build of vqrdpws; VQ_BENCH_WS_LOG=FILE has it log its
// warnings and errors there.
//
// Run inside a private network and mount namespace (bench/run does): port 34543 is fixed.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "nl_codec.h"
#include "proc_figures.h"
#include "ws_client.h"

using namespace vqbench;

namespace {

const uint16_t DAEMON_PORT = 34543;
const uint16_t WEBSOCKIFY_PORT = 34544;
const size_t CHUNK = 64 << 10;

// ---- a minimal WebSocket client ----------------------------------------------------------

struct Ws {
    int fd = -1;
    std::string in; // received, not yet parsed
    std::string nl; // vqnl stream bytes that came with the ACK of the OPEN
    ~Ws()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool ws_connect(Ws *ws, uint16_t port, const char *protocol)
{
    ws->fd = vqtest::tcp_connect(port, 10000, true);
    if (ws->fd < 0)
        return false;
    std::string req = vqtest::upgrade_request(protocol, "", port);
    if (!write_all(ws->fd, req.data(), req.size()))
        return false;
    // Nothing is sent before the answer; what follows it stays in `in`.
    char buf[4096];
    std::string head;
    while (!vqtest::take_answer_head(&ws->in, &head)) {
        ssize_t n = read(ws->fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        ws->in.append(buf, static_cast<size_t>(n));
    }
    return vqtest::answer_accepts(head, "");
}

// One message, masked with the zero key (valid, and free of the masking cost that would be
// the client's, not the relay's).
std::string ws_frame(const std::string &payload, uint8_t opcode = vqtest::OP_BINARY)
{
    static const char zero_key[4] = {0, 0, 0, 0};
    std::string f;
    vqtest::ws_put_frame(&f, opcode, payload.data(), payload.size(), true, zero_key);
    return f;
}

bool ws_send(Ws *ws, const std::string &payload)
{
    std::string f = ws_frame(payload);
    return write_all(ws->fd, f.data(), f.size());
}

// Whether the frame at p (have bytes held) is whole: then *h tells its header.
bool frame_whole(const uint8_t *p, size_t have, vqtest::WsHeader *h)
{
    return vqtest::ws_parse_header(p, have, h) && have - h->head >= h->len;
}

// Hands the payload of every whole data message in `in` to take(data, size), in place: no
// copy per message, so that the client's cost per byte is the same whatever the relay's
// message size. Pings are answered. False when the connection closed. What was parsed leaves
// `in` once at the end: erasing each message as it is taken would move the rest of the read
// every time, a cost that grows with the number of messages per read and would be the
// client's, not the relay's.
template <typename Take> bool ws_take_spans(Ws *ws, Take take)
{
    size_t off = 0;
    bool open = true;
    for (;;) {
        const auto *f = reinterpret_cast<const uint8_t *>(ws->in.data()) + off;
        vqtest::WsHeader h;
        if (!frame_whole(f, ws->in.size() - off, &h))
            break;
        if (h.opcode == vqtest::OP_CLOSE) {
            open = false;
            break;
        }
        if (h.opcode == vqtest::OP_PING) {
            std::string pong = ws_frame(ws->in.substr(off + h.head, h.len), vqtest::OP_PONG);
            write_all(ws->fd, pong.data(), pong.size());
        } else if (h.opcode <= vqtest::OP_BINARY) {
            take(f + h.head, static_cast<size_t>(h.len));
        }
        off += h.head + h.len;
    }
    ws->in.erase(0, off);
    return open;
}

// Appends the payload of every whole data message in `in` to out; false when the
// connection closed.
bool ws_take(Ws *ws, std::string *out)
{
    return ws_take_spans(ws, [out](const uint8_t *data, size_t size) {
        out->append(reinterpret_cast<const char *>(data), size);
    });
}

// Reads once (waiting at most max_ms) straight into the end of `in`, with no copy: false when
// nothing came or the connection ended.
bool ws_fill(Ws *ws, int max_ms)
{
    pollfd p{ws->fd, POLLIN, 0};
    if (poll(&p, 1, max_ms) != 1)
        return false;
    size_t held = ws->in.size();
    const size_t room = 256 << 10;
    ws->in.resize(held + room);
    ssize_t n = read(ws->fd, &ws->in[held], room);
    ws->in.resize(held + (n > 0 ? static_cast<size_t>(n) : 0));
    return n > 0;
}

// Reads once (waiting at most max_ms) and takes what is whole. Through a buffer on the stack:
// growing `in` by the whole room would clear it on every small read of a round trip.
bool ws_read(Ws *ws, std::string *out, int max_ms = 10000)
{
    pollfd p{ws->fd, POLLIN, 0};
    if (poll(&p, 1, max_ms) != 1)
        return false;
    char buf[256 << 10];
    ssize_t n = read(ws->fd, buf, sizeof buf);
    if (n <= 0)
        return false;
    ws->in.append(buf, static_cast<size_t>(n));
    return ws_take(ws, out);
}

// Reads once (waiting at most max_ms) and hands what is whole to take (see ws_take_spans).
template <typename Take> bool ws_read_spans(Ws *ws, Take take, int max_ms = 10000)
{
    return ws_fill(ws, max_ms) && ws_take_spans(ws, take);
}

// ---- vqnl over the WebSocket -------------------------------------------------------------

// Cuts whole packets off stream: DATA payload bytes are counted in *data (and kept in
// *payload when given); the type of the last other packet goes to *other.
void nl_cut(std::string *stream, uint64_t *data, int *other, std::string *payload = nullptr)
{
    size_t off = 0;
    while (stream->size() - off >= 5) {
        uint64_t total = 5 + static_cast<uint64_t>(vqtest::get32(*stream, off + 1));
        if (stream->size() - off < total)
            break;
        uint8_t type = static_cast<uint8_t>((*stream)[off]);
        if (type == 1) {
            *data += total - 13;
            if (payload)
                payload->append(*stream, off + 13, total - 13);
        } else {
            *other = type;
        }
        off += total;
    }
    stream->erase(0, off);
}

// Counts the DATA payload bytes of a vqnl stream handed over in pieces of any size, without
// keeping them.
struct NlCounter {
    uint8_t head[13];     // the fixed part of the packet being read
    size_t head_have = 0; // bytes of it read
    uint64_t body_left = 0;
    bool counting = false; // in the payload of a DATA packet
    uint64_t data = 0;

    void feed(const uint8_t *p, size_t n)
    {
        while (n != 0) {
            if (body_left != 0) {
                size_t k = n < body_left ? n : static_cast<size_t>(body_left);
                if (counting)
                    data += k;
                body_left -= k;
                p += k;
                n -= k;
                continue;
            }
            // The 5-byte header, and for DATA its app and conn words too.
            size_t want = head_have >= 5 && head[0] == 1 ? 13 : 5;
            size_t k = want - head_have < n ? want - head_have : n;
            memcpy(head + head_have, p, k);
            head_have += k;
            p += k;
            n -= k;
            if (head_have < want)
                continue;
            uint64_t length = static_cast<uint64_t>(head[1]) | static_cast<uint64_t>(head[2]) << 8 |
                              static_cast<uint64_t>(head[3]) << 16 |
                              static_cast<uint64_t>(head[4]) << 24;
            if (want == 5 && head[0] == 1)
                continue; // app and conn follow
            counting = head[0] == 1;
            body_left = counting ? length - 8 : length;
            head_have = 0;
        }
    }
};

// INIT and OPEN app:conn; true once ACK 0 came.
bool nl_open(Ws *ws, uint32_t app, uint32_t conn)
{
    if (!ws_send(ws, vqtest::init_packet(2)) || !ws_send(ws, vqtest::open_packet(app, conn)))
        return false;
    std::string stream;
    for (;;) {
        if (stream.size() >= 9 + 17 || !ws_read(ws, &stream))
            break;
    }
    if (stream.size() < 26 || stream[0] != 0 || stream[9] != 3)
        return false;
    bool ok = vqtest::get32(stream, 9 + 13) == 0;
    ws->nl = stream.substr(26);
    return ok;
}

// ---- relays and applications ---------------------------------------------------------------

struct Relay {
    std::string name;
    Child child;
};

std::string app_path(uint32_t id)
{
    return "/tmp/vqnl/" + std::to_string(id);
}

double process_cpu(pid_t pid)
{
    // utime, stime and the reaped children's cutime, cstime (websockify forks per client).
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = all.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream rest(all.substr(paren + 2));
    std::vector<std::string> fields;
    for (std::string w; rest >> w;)
        fields.push_back(w);
    // fields[0] is the state (field 3): utime is field 14.
    double ticks = 0;
    for (int k = 14; k <= 17; ++k)
        ticks += std::stod(fields[static_cast<size_t>(k - 3)]);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Sum of the relay process and its live children (websockify's per-client processes).
double relay_cpu(pid_t pid)
{
    double cpu = process_cpu(pid);
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t c; f >> c;)
        cpu += process_cpu(c);
    return cpu;
}

// Kills pid and every descendant: websockify's per-client processes hold its listening
// socket, and a survivor would keep the port of the next run.
void kill_tree(pid_t pid)
{
    kill(pid, SIGSTOP); // no new children meanwhile
    std::vector<pid_t> children;
    {
        std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                        "/children");
        for (pid_t c; f >> c;)
            children.push_back(c);
    }
    for (pid_t c : children)
        kill_tree(c);
    kill(pid, SIGKILL);
}

void stop_relay(Relay *r)
{
    kill_tree(r->child.pid);
    r->child.wait();
}

void start_relay(Relay *r, const std::string &name, uint32_t app)
{
    r->name = name;
    std::vector<std::string> argv;
    // VQ_BENCH_WS_LOG=FILE: the daemon logs warnings and errors there (to find why a run
    // failed; logging costs nothing while nothing goes wrong).
    const char *log_path = getenv("VQ_BENCH_WS_LOG");
    // VQ_BENCH_WS_DAEMON=PATH: another build of the daemon, to compare two of them.
    const char *daemon_path = getenv("VQ_BENCH_WS_DAEMON");
    if (name == "vqrdpws")
        argv = {daemon_path != nullptr ? daemon_path : VQRDPWS_PATH, "-D", "-v",
                log_path != nullptr ? "warning" : "none"};
    else
        argv = {"/usr/bin/websockify", "--unix-target=" + app_path(app),
                "127.0.0.1:" + std::to_string(WEBSOCKIFY_PORT)};
    int devnull = name == "vqrdpws" && log_path != nullptr
                      ? open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                      : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (!spawn(&r->child, argv, {}, devnull))
        die("spawn %s: %s", argv[0].c_str(), strerror(errno));
    close(devnull);
    uint16_t port = name == "vqrdpws" ? DAEMON_PORT : WEBSOCKIFY_PORT;
    for (int i = 0; i < 500; ++i) {
        Ws probe;
        probe.fd = vqtest::tcp_connect(port, 1000);
        if (probe.fd >= 0)
            return;
        usleep(20000);
    }
    die("%s does not listen", name.c_str());
}

void start_app(Child *c, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {program_dir() + "/vq-bench-app"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!spawn(c, argv))
        die("spawn vq-bench-app: %s", strerror(errno));
    std::string line;
    if (!c->read_line(&line) || line != "ready")
        die("application not ready: %s", line.c_str());
}

bool connect_client(const Relay &r, Ws *ws, uint32_t app, uint32_t conn)
{
    if (r.name == "vqrdpws")
        return ws_connect(ws, DAEMON_PORT, "vqnl3") && nl_open(ws, app, conn);
    return ws_connect(ws, WEBSOCKIFY_PORT, "binary");
}

void print_result(const std::string &relay, const char *key, double value)
{
    printf("result %s %s %.2f\n", relay.c_str(), key, value);
    fflush(stdout);
}

// ---- measurements ---------------------------------------------------------------------------

// Application to client: the source writes `bytes`, the client counts payload.
void app_to_client(const std::string &relay_name, uint64_t bytes)
{
    const uint32_t app = 500;
    Child source;
    start_app(&source,
              {"source", "listen:" + app_path(app), std::to_string(bytes), std::to_string(CHUNK)});
    Relay r;
    start_relay(&r, relay_name, app);
    double cpu0 = relay_cpu(r.child.pid);
    double t0 = now();
    Ws ws;
    if (!connect_client(r, &ws, app, 1))
        die("%s: connect", relay_name.c_str());
    // Payload bytes are counted as they arrive, with no copy (the vqnl stream through a
    // counter), alike for both relays.
    NlCounter counter;
    counter.feed(reinterpret_cast<const uint8_t *>(ws.nl.data()), ws.nl.size());
    uint64_t raw = 0;
    bool vqnl = r.name == "vqrdpws";
    uint64_t got = vqnl ? counter.data : 0;
    while (got < bytes) {
        bool open = ws_read_spans(&ws, [&](const uint8_t *data, size_t size) {
            if (vqnl)
                counter.feed(data, size);
            else
                raw += size;
        });
        got = vqnl ? counter.data : raw;
        if (!open && got < bytes)
            die("%s: a2c stalled at %llu bytes", relay_name.c_str(),
                static_cast<unsigned long long>(got));
    }
    double secs = now() - t0;
    double cpu = relay_cpu(r.child.pid) - cpu0;
    print_result(relay_name, "a2c_mbps", static_cast<double>(bytes) / secs / 1e6);
    print_result(relay_name, "a2c_cpu_s_per_gib", cpu / (static_cast<double>(bytes) / (1 << 30)));
    // What the relay buffered ahead of the client (vqrdpws holds its source back above 1 MiB,
    // websockify never).
    print_result(relay_name, "a2c_peak_rss_mib",
                 static_cast<double>(vqtest::status_bytes(r.child.pid, "VmHWM:")) / (1 << 20));
    stop_relay(&r);
    source.wait(nullptr, SIGKILL);
}

// Client to application: 64 KiB messages, the sink reports when it has counted them all.
void client_to_app(const std::string &relay_name, uint64_t bytes)
{
    const uint32_t app = 501;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        die("pipe: %s", strerror(errno));
    Child sink;
    {
        std::vector<std::string> argv = {program_dir() + "/vq-bench-app", "sink",
                                         "listen:" + app_path(app), std::to_string(report[1])};
        if (!spawn(&sink, argv, {report[1]}))
            die("spawn sink: %s", strerror(errno));
        close(report[1]);
        std::string line;
        if (!sink.read_line(&line) || line != "ready")
            die("sink not ready");
    }
    Relay r;
    start_relay(&r, relay_name, app);
    Ws ws;
    if (!connect_client(r, &ws, app, 1))
        die("%s: connect", relay_name.c_str());
    std::string payload = std::string(CHUNK, 'p');
    std::string message = r.name == "vqrdpws" ? vqtest::data_packet(app, 1, payload) : payload;
    std::string frame = ws_frame(message);
    double cpu0 = relay_cpu(r.child.pid);
    double t0 = now();
    uint64_t counted = 0;
    for (uint64_t sent = 0; sent < bytes; sent += CHUNK) {
        // The sink's reports wait in their pipe meanwhile (8 bytes per 256 KiB).
        if (!write_all(ws.fd, frame.data(), frame.size()))
            die("%s: write", relay_name.c_str());
    }
    while (counted < bytes) {
        pollfd p{report[0], POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
            die("%s: c2a stalled at %llu bytes", relay_name.c_str(),
                static_cast<unsigned long long>(counted));
        if (!read_all(report[0], &counted, sizeof counted))
            die("%s: sink ended early", relay_name.c_str());
    }
    double secs = now() - t0;
    double cpu = relay_cpu(r.child.pid) - cpu0;
    print_result(relay_name, "c2a_mbps", static_cast<double>(bytes) / secs / 1e6);
    print_result(relay_name, "c2a_cpu_s_per_gib", cpu / (static_cast<double>(bytes) / (1 << 30)));
    close(report[0]);
    stop_relay(&r);
    sink.wait(nullptr, SIGKILL);
}

// One 64-byte round trip: message out, its payload back (counted from the vqnl stream, whose
// bytes that are not yet whole wait in *stream). False when the connection ended first.
bool round_trip(Ws *ws, bool vqnl, const std::string &message, size_t payload,
                std::string *stream)
{
    if (!ws_send(ws, message))
        return false;
    uint64_t got = 0;
    int other = -1;
    while (got < payload) {
        std::string part;
        bool open = ws_read(ws, &part);
        if (vqnl) {
            *stream += part;
            nl_cut(stream, &got, &other);
        } else {
            got += part.size();
        }
        if (!open && got < payload)
            return false;
    }
    return true;
}

// 64-byte round trips through an echo application.
void round_trips(const std::string &relay_name, int count)
{
    const uint32_t app = 502;
    Child echo;
    start_app(&echo, {"echo", "listen:" + app_path(app)});
    Relay r;
    start_relay(&r, relay_name, app);
    Ws ws;
    if (!connect_client(r, &ws, app, 1))
        die("%s: connect", relay_name.c_str());
    std::string payload(64, 'r');
    bool vqnl = r.name == "vqrdpws";
    std::string message = vqnl ? vqtest::data_packet(app, 1, payload) : payload;
    std::vector<double> samples;
    std::string stream = ws.nl;
    for (int i = 0; i < count; ++i) {
        double t0 = now();
        if (!round_trip(&ws, vqnl, message, payload.size(), &stream))
            die("%s: round trip %d stalled", relay_name.c_str(), i);
        samples.push_back((now() - t0) * 1e6);
    }
    print_result(relay_name, "rtt_p50_us", percentile(samples, 50));
    print_result(relay_name, "rtt_p99_us", percentile(samples, 99));
    stop_relay(&r);
    echo.wait(nullptr, SIGKILL);
}

// One client doing 64-byte round trips through an echo application while more and more
// other clients sit idle beside it (connected, INIT answered, no channel): what a loop pass of
// the daemon costs per descriptor that it watches but that has nothing to say. The daemon runs
// at the usual limit of 1024 descriptors, this program above it. Per count, "result vqrdpws
// idle<N>_rtt_p50_us|idle<N>_rtt_p99_us|idle<N>_cpu_us_per_rt VALUE".
void idle_clients(const std::vector<int> &counts)
{
    const uint32_t app = 503;
    Child echo;
    start_app(&echo, {"echo", "listen:" + app_path(app)});
    Relay r;
    {
        struct rlimit ours;
        if (getrlimit(RLIMIT_NOFILE, &ours) != 0)
            die("getrlimit: %s", strerror(errno));
        struct rlimit daemons = ours;
        daemons.rlim_cur = ours.rlim_cur < 1024 ? ours.rlim_cur : 1024;
        setrlimit(RLIMIT_NOFILE, &daemons);
        start_relay(&r, "vqrdpws", app);
        setrlimit(RLIMIT_NOFILE, &ours);
    }
    raise_fd_limit();
    Ws active;
    if (!connect_client(r, &active, app, 1))
        die("idle: connect");
    std::string payload(64, 'r');
    std::string message = vqtest::data_packet(app, 1, payload);
    std::string stream = active.nl;
    std::vector<std::unique_ptr<Ws>> idle;
    std::string init = vqtest::init_packet(2);
    for (int count : counts) {
        while (static_cast<int>(idle.size()) < count) {
            idle.push_back(std::make_unique<Ws>());
            Ws *ws = idle.back().get();
            std::string answer;
            if (!ws_connect(ws, DAEMON_PORT, "vqnl3") || !ws_send(ws, init))
                die("idle: client %zu", idle.size());
            while (answer.size() < 9) {
                if (!ws_read(ws, &answer))
                    die("idle: client %zu has no INIT answer", idle.size());
            }
        }
        for (int i = 0; i < 20; ++i) { // the first trips after the connections settle
            if (!round_trip(&active, true, message, payload.size(), &stream))
                die("idle: warm-up round trip stalled");
        }
        // 2000 trips, or fewer (at least 200) where each is slow: at most about 10 s each.
        std::vector<double> samples;
        double cpu0 = process_cpu(r.child.pid);
        double start = now();
        while (samples.size() < 2000 && (samples.size() < 200 || now() - start < 10)) {
            double t0 = now();
            if (!round_trip(&active, true, message, payload.size(), &stream))
                die("idle: round trip stalled beside %d idle clients", count);
            samples.push_back((now() - t0) * 1e6);
        }
        double cpu = process_cpu(r.child.pid) - cpu0;
        std::string key = "idle" + std::to_string(count);
        print_result("vqrdpws", (key + "_rtt_p50_us").c_str(), percentile(samples, 50));
        print_result("vqrdpws", (key + "_rtt_p99_us").c_str(), percentile(samples, 99));
        print_result("vqrdpws", (key + "_cpu_us_per_rt").c_str(),
                     cpu * 1e6 / static_cast<double>(samples.size()));
    }
    idle.clear();
    stop_relay(&r);
    echo.wait(nullptr, SIGKILL);
}

// N connections with one channel each, every application streaming `bytes` at once.
void scale(int n, uint64_t bytes)
{
    raise_fd_limit();
    Relay r;
    start_relay(&r, "vqrdpws", 0);
    uint64_t rss_idle = vqtest::resident_bytes(r.child.pid);
    std::vector<std::unique_ptr<Child>> sources;
    for (int i = 0; i < n; ++i) {
        sources.push_back(std::make_unique<Child>());
        start_app(sources.back().get(),
                  {"source", "listen:" + app_path(static_cast<uint32_t>(1000 + i)),
                   std::to_string(bytes), "16384"});
    }
    std::vector<std::unique_ptr<Ws>> conns;
    double t0 = now();
    for (int i = 0; i < n; ++i) {
        conns.push_back(std::make_unique<Ws>());
        if (!connect_client(r, conns.back().get(), static_cast<uint32_t>(1000 + i),
                            static_cast<uint32_t>(i)))
            die("scale: connection %d", i);
    }
    std::vector<uint64_t> got(static_cast<size_t>(n), 0);
    std::vector<std::string> streams(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        streams[static_cast<size_t>(i)] = conns[static_cast<size_t>(i)]->nl;
    std::vector<int> last_other(static_cast<size_t>(n), -1);
    uint64_t rss_peak = vqtest::resident_bytes(r.child.pid);
    int done = 0;
    double last_progress = now();
    char buf[256 << 10];
    while (done < n && now() - last_progress < 20) {
        std::vector<pollfd> pfds;
        for (auto &c : conns)
            pfds.push_back({c->fd, POLLIN, 0});
        if (poll(pfds.data(), pfds.size(), 1000) <= 0)
            continue;
        for (size_t i = 0; i < pfds.size(); ++i) {
            if (!(pfds[i].revents & (POLLIN | POLLHUP)) || got[i] >= bytes)
                continue;
            ssize_t k = read(pfds[i].fd, buf, sizeof buf);
            if (k <= 0)
                continue;
            conns[i]->in.append(buf, static_cast<size_t>(k));
            std::string part;
            ws_take(conns[i].get(), &part);
            streams[i] += part;
            uint64_t before = got[i];
            nl_cut(&streams[i], &got[i], &last_other[i]);
            if (got[i] > before)
                last_progress = now();
            if (before < bytes && got[i] >= bytes)
                ++done;
        }
        uint64_t rss = vqtest::resident_bytes(r.child.pid);
        if (rss > rss_peak)
            rss_peak = rss;
    }
    double secs = now() - t0;
    int stalled = n - done;
    for (int i = 0; i < n; ++i) {
        if (got[static_cast<size_t>(i)] < bytes)
            fprintf(stderr,
                    "vq-bench-ws: connection %d stalled after %llu of %llu bytes (last other "
                    "packet %d, %zu bytes unparsed)\n",
                    i, static_cast<unsigned long long>(got[static_cast<size_t>(i)]),
                    static_cast<unsigned long long>(bytes), last_other[static_cast<size_t>(i)],
                    streams[static_cast<size_t>(i)].size() +
                        conns[static_cast<size_t>(i)]->in.size());
    }
    print_result("vqrdpws", "scale_connections", n);
    print_result("vqrdpws", "scale_total_mbps", static_cast<double>(bytes) * done / secs / 1e6);
    print_result("vqrdpws", "scale_rss_kib_per_connection",
                 static_cast<double>(rss_peak - rss_idle) / n / 1024);
    print_result("vqrdpws", "scale_stalled", stalled);
    conns.clear();
    stop_relay(&r);
    for (auto &s : sources)
        s->wait(nullptr, SIGKILL);
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    mkdir("/tmp/vqnl", 0755);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "compare" && argc == 3) {
        uint64_t bytes = strtoull(argv[2], nullptr, 10) << 20;
        for (const char *relay : {"vqrdpws", "websockify"}) {
            app_to_client(relay, bytes);
            client_to_app(relay, bytes);
            round_trips(relay, 2000);
        }
        return 0;
    }
    if (mode == "scale" && argc == 4) {
        scale(atoi(argv[2]), strtoull(argv[3], nullptr, 10) << 20);
        return 0;
    }
    if (mode == "idle" && argc >= 3) {
        std::vector<int> counts;
        for (int i = 2; i < argc; ++i)
            counts.push_back(atoi(argv[i]));
        idle_clients(counts);
        return 0;
    }
    if (mode == "one" && argc == 5) {
        std::string relay = argv[2], dir = argv[3];
        uint64_t bytes = strtoull(argv[4], nullptr, 10) << 20;
        if ((relay == "vqrdpws" || relay == "websockify") &&
            (dir == "a2c" || dir == "c2a" || dir == "rtt")) {
            if (dir == "a2c")
                app_to_client(relay, bytes);
            else if (dir == "c2a")
                client_to_app(relay, bytes);
            else
                round_trips(relay, 2000);
            return 0;
        }
    }
    fprintf(stderr, "usage: vq-bench-ws compare MIB | scale N MIB | idle N... | one RELAY "
                    "a2c|c2a|rtt MIB\n");
    return 2;
}
