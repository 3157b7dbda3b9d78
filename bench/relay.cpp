// The engine relay in one process: rdp_init starts the I/O thread; a stand-in static channel
// takes every packet the engine writes and completes each DATA packet from a thread of its
// own through the control pipe, as a client's channel does; this thread plays the agent,
// feeding io_nl_receive; the applications are vq-bench-app processes on the abstract name
// "vqnl" + id. Each function prints one "result ..." line and returns the exit status.
#include "relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "alloc.h"
#include "bench_util.h"
#include "nl_codec.h"
#include "proc_figures.h"
#include "vqrdpbr.h"
#include "write_completer.h"

using namespace vqbench;

namespace {

using vqtest::close_packet;
using vqtest::data_packet;
using vqtest::open_packet;

void agent_send(const std::string &bytes)
{
    if (io_nl_receive(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()) != 0)
        die("io_nl_receive failed");
}

struct Event {
    uint8_t type;
    uint32_t app, conn, status;
};

void completion_failed(int error) { die("notify_thread failed: %s", strerror(error)); }

// The stand-in static channel. Its writer runs on the I/O thread: DATA packets are counted
// and queued for the completion thread, which frees each and sends its write-complete
// command; every other packet is recorded for the agent thread and freed at once.
class StandIn {
  public:
    StandIn()
    {
        current_ = this;
        io_nl_write = &StandIn::write;
        pthread_setname_np(completer_.native_handle(), "vq-standin");
    }

    std::atomic<uint64_t> data_bytes{0};
    std::atomic<uint64_t> data_packets{0};
    std::atomic<double> first_data{0};
    // The agent thread is woken once data_bytes reaches this.
    std::atomic<uint64_t> wake_at{UINT64_MAX};

    // Waits (bounded) until pred holds over the recorded events.
    template <class Pred> bool wait(Pred pred, int max_ms = 30000)
    {
        std::unique_lock<std::mutex> lock(event_mutex_);
        return event_cv_.wait_for(lock, std::chrono::milliseconds(max_ms),
                                  [&] { return pred(events_); });
    }
    bool wait_bytes(uint64_t n, int max_ms = 30000)
    {
        wake_at = n;
        std::unique_lock<std::mutex> lock(event_mutex_);
        return event_cv_.wait_for(lock, std::chrono::milliseconds(max_ms),
                                  [&] { return data_bytes.load() >= n; });
    }
    size_t count(uint8_t type, uint32_t status = UINT32_MAX)
    {
        std::lock_guard<std::mutex> lock(event_mutex_);
        size_t n = 0;
        for (const auto &e : events_)
            if (e.type == type && (status == UINT32_MAX || e.status == status))
                ++n;
        return n;
    }

  private:
    static int write(void *p, uint32_t size, void *) { return current_->take(p, size); }

    int take(void *p, uint32_t size)
    {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        if (nl_packet_type(b) == NL_PACKET_DATA) {
            // Read in place: copying every payload would weigh on the I/O thread measured.
            uint32_t payload = size - NL_CHANNEL_PACKET_SIZE;
            if (data_packets++ == 0)
                first_data = now();
            uint64_t total = data_bytes += payload;
            completer_.push(p, nl_get_le32(b + NL_OFFSET_APP), nl_get_le32(b + NL_OFFSET_CONN),
                            payload);
            if (total >= wake_at.load(std::memory_order_relaxed)) {
                std::lock_guard<std::mutex> lock(event_mutex_);
                event_cv_.notify_all();
            }
            return 0;
        }
        vqtest::Packet packet = vqtest::parse(std::string(static_cast<const char *>(p), size));
        Event e{packet.type, packet.app, packet.conn, packet.status};
        vq_free(p);
        std::lock_guard<std::mutex> lock(event_mutex_);
        events_.push_back(e);
        event_cv_.notify_all();
        return 0;
    }

    static StandIn *current_;
    vqtest::WriteCompleter completer_{completion_failed};

    std::mutex event_mutex_;
    std::condition_variable event_cv_;
    std::vector<Event> events_;
};

StandIn *StandIn::current_ = nullptr;

double thread_cpu(pthread_t t)
{
    clockid_t cid;
    if (pthread_getcpuclockid(t, &cid) != 0)
        return 0;
    timespec ts;
    clock_gettime(cid, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// One session: engine started, INIT answered, the application process running.
struct Session {
    uint32_t app;
    Child child;
    StandIn standin;

    Session(uint32_t app_id, const std::vector<std::string> &app_args,
            const std::vector<int> &extra_fds = {})
        : app(app_id)
    {
        if (!spawn(&child, app_args, extra_fds))
            die("spawn %s: %s", app_args[0].c_str(), strerror(errno));
        std::string line;
        if (!child.read_line(&line) || line != "ready")
            die("application did not start");
        if (rdp_init() != 0)
            die("rdp_init failed");
        // Named for profiles: perf --sort comm tells the threads apart.
        pthread_setname_np(io_thread, "vq-io");
        pthread_setname_np(pthread_self(), "vq-agent");
        agent_send(vqtest::init_packet(NL_PROTOCOL_VERSION));
        if (!standin.wait([](const std::vector<Event> &e) { return !e.empty(); }))
            die("no INIT answer");
    }

    void open(uint32_t conn)
    {
        agent_send(open_packet(app, conn));
    }
    void open_and_wait(uint32_t conn)
    {
        size_t before = standin.count(NL_PACKET_ACK);
        open(conn);
        if (!standin.wait([before](const std::vector<Event> &e) {
                size_t n = 0;
                for (const auto &x : e)
                    n += x.type == NL_PACKET_ACK;
                return n > before;
            }))
            die("no ACK for channel %u:%u", app, conn);
        if (standin.count(NL_PACKET_ACK, NL_ACK_OPENED) == 0)
            die("channel %u:%u refused", app, conn);
    }

    ~Session()
    {
        uint8_t stop = IO_CONTROL_STOP;
        notify_thread(control_pipe[1], &stop, 1);
        pthread_join(io_thread, nullptr);
    }
};

std::string app_program(const std::string &dir) { return dir + "/vq-bench-app"; }

std::string app_address(uint32_t app) { return "listen:@vqnl" + std::to_string(app); }

} // namespace

int relay_a2g(const std::string &dir, uint32_t app, uint64_t bytes)
{
    Session s(app, {app_program(dir), "source", app_address(app), std::to_string(bytes), "65536"});
    double cpu0 = self_cpu();
    double io0 = thread_cpu(io_thread);
    s.open(1);
    // The source closes after its last byte: the CLOSE ends the run.
    if (!s.standin.wait([](const std::vector<Event> &e) {
            for (const auto &x : e)
                if (x.type == NL_PACKET_CLOSE)
                    return true;
            return false;
        }, 120000))
        die("no CLOSE from the engine");
    double end = now();
    double cpu = self_cpu() - cpu0;
    double io = thread_cpu(io_thread) - io0;
    uint64_t got = s.standin.data_bytes;
    if (got != bytes)
        die("app->agent: %llu of %llu bytes", (unsigned long long)got, (unsigned long long)bytes);
    double secs = end - s.standin.first_data.load();
    printf("result %.6f %.6f %.6f %llu\n", secs, cpu, io, (unsigned long long)s.standin.data_packets);
    s.child.wait();
    return 0;
}

int relay_g2a(const std::string &dir, uint32_t app, uint64_t bytes, size_t chunk)
{
    // The sink tells how far it got through a pipe, so that the agent stays at most a
    // window ahead instead of piling the whole stream into the engine's buffers.
    int report[2];
    if (pipe(report) != 0)
        die("pipe: %s", strerror(errno));
    Session s(app, {app_program(dir), "sink", app_address(app), std::to_string(report[1])},
              {report[1]});
    close(report[1]);
    s.open_and_wait(1);

    // A period of DATA packets with 8192-byte payloads, and one chunk's worth of it again
    // behind, so that every chunk is one contiguous slice.
    const size_t payload = 8192, per_packet = NL_CHANNEL_PACKET_SIZE + payload, packets = 64;
    const size_t period = per_packet * packets;
    std::string stream;
    for (size_t i = 0; i < packets; ++i)
        stream += data_packet(app, 1, std::string(payload, (char)('a' + i % 26)));
    stream += stream.substr(0, chunk);
    if (bytes % payload != 0)
        die("byte count must be a multiple of %zu", payload);
    const uint64_t total = bytes / payload * per_packet;
    const uint64_t window = 1 << 20;

    uint64_t fed = 0, acked = 0;
    double start = now();
    double cpu0 = self_cpu();
    double io0 = thread_cpu(io_thread);
    auto read_reports = [&](bool block) {
        for (;;) {
            pollfd p = {report[0], POLLIN, 0};
            int r = poll(&p, 1, block ? 30000 : 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r == 0) {
                if (block)
                    die("sink stalled at %llu bytes", (unsigned long long)acked);
                return;
            }
            uint64_t v;
            if (!read_all(report[0], &v, sizeof v))
                die("sink ended early at %llu bytes", (unsigned long long)acked);
            acked = v;
            block = false;
        }
    };
    // The sink's reports are looked at only every 256 KiB fed, so that the agent's own
    // system calls stay out of the figures.
    uint64_t next_check = 0;
    while (fed < total) {
        if (fed >= next_check) {
            // Payload bytes fed so far, roughly: the window is coarse anyway.
            read_reports(false);
            while (fed / per_packet * payload > acked + window)
                read_reports(true);
            next_check = fed + (256 << 10);
        }
        size_t n = (size_t)std::min<uint64_t>(chunk, total - fed);
        size_t off = (size_t)(fed % period);
        if (io_nl_receive(reinterpret_cast<const uint8_t *>(stream.data() + off), n) != 0)
            die("io_nl_receive failed");
        fed += n;
    }
    while (acked < bytes)
        read_reports(true);
    double secs = now() - start;
    double cpu = self_cpu() - cpu0;
    double io = thread_cpu(io_thread) - io0;
    agent_send(close_packet(app, 1));
    s.child.wait();
    printf("result %.6f %.6f %.6f 0\n", secs, cpu, io);
    close(report[0]);
    return 0;
}

int relay_rtt(const std::string &dir, uint32_t app, int count, size_t size)
{
    Session s(app, {app_program(dir), "echo", app_address(app)});
    s.open_and_wait(1);
    std::string msg = data_packet(app, 1, std::string(size, 'p'));
    std::vector<double> samples;
    samples.reserve((size_t)count);
    uint64_t expect = 0;
    for (int i = -100; i < count; ++i) { // the first hundred warm up
        expect += size;
        double t0 = now();
        agent_send(msg);
        if (!s.standin.wait_bytes(expect))
            die("echo %d lost", i);
        if (i >= 0)
            samples.push_back((now() - t0) * 1e6);
    }
    printf("result %.2f %.2f\n", percentile(samples, 50), percentile(samples, 99));
    s.child.wait(nullptr, SIGTERM);
    return 0;
}

int relay_channels(const std::string &dir, uint32_t app, int n)
{
    raise_fd_limit();
    Session s(app, {app_program(dir), "echo", app_address(app)});
    uint64_t rss0 = vqtest::resident_bytes(0);
    // Opened in batches, so the application's accept queue never overflows.
    const int batch = 100;
    for (int first = 1; first <= n; first += batch) {
        int last = std::min(n, first + batch - 1);
        std::string opens;
        for (int c = first; c <= last; ++c)
            opens += open_packet(app, (uint32_t)c);
        agent_send(opens);
        if (!s.standin.wait([&](const std::vector<Event> &e) {
                size_t acks = 0;
                for (const auto &x : e)
                    acks += x.type == NL_PACKET_ACK;
                return acks >= (size_t)last;
            }))
            die("ACKs missing after OPEN %d..%d", first, last);
    }
    size_t opened = s.standin.count(NL_PACKET_ACK, NL_ACK_OPENED);
    if (opened != (size_t)n)
        die("%zu of %d channels opened", opened, n);
    // Each channel echoes a little, then all of them sit idle.
    std::string data;
    for (int c = 1; c <= n; ++c)
        data += data_packet(app, (uint32_t)c, std::string(64, 'e'));
    agent_send(data);
    if (!s.standin.wait_bytes((uint64_t)n * 64))
        die("echoes missing");
    uint64_t rss1 = vqtest::resident_bytes(0);
    double per = ((double)rss1 - (double)rss0) / n;
    printf("result %.1f %llu %llu\n", per, (unsigned long long)rss0, (unsigned long long)rss1);
    s.child.wait(nullptr, SIGTERM);
    return 0;
}
