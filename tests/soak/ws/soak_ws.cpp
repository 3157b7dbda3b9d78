// vq-soak-ws: the WebSocket bridge daemon under a long run of channel cycles. The daemon runs
// as its own process; this program is the agent, over a few WebSocket connections that are
// themselves opened and closed during the run, and every channel's application is a process
// of its own. A cycle opens a channel, streams patterned bytes both ways and closes it; a
// share of the cycles end with a SIGKILL of the application or a reset of its socket while it
// streams. At the end the daemon must hold the descriptors and about the memory it held at
// the start.
//
//   vq-soak-ws [--cycles N] [--seconds S] [--live L] [--kill-percent P] [--bytes B]
//
// The daemon listens on the fixed port 34543 and the applications on the abstract names
// "vqnl<id>": run it alone in its network namespace (tools/isolate). A run prints its random
// seed; VQ_SOAK_SEED=N repeats the same choices (modes, abort points, frame sizes). A run of
// --seconds 330 or more also keeps one connection idle past the daemon's keepalive.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "harness.h"
#include "nlwire.h"
#include "soak_support.h"
#include "ws_client.h"

using vqtest::AppEvent;
using vqtest::AppEventKind;
using vqtest::AppMode;
using vqtest::AppRequest;
using vqtest::AppSlot;
using soak::pattern_check;
using soak::pattern_fill;
using soak::pattern_seed;

namespace {

const uint16_t DAEMON_PORT = 34543;
const uint32_t FIRST_APP = 100000; // cycle n talks to application FIRST_APP + n
const uint32_t IDLE_APP = 99999;
const uint64_t IDLE_ECHO_BYTES = 4096;
// The daemon pings an idle connection after 300 s and hangs up 10 s later without a pong.
const double IDLE_KEEP_S = 315;
const double IDLE_MIN_RUN_S = 330;
#ifdef VQ_UNDER_EMULATOR
const double STALL_S = 120; // a cycle without progress for this long hangs
#else
const double STALL_S = 60;
#endif
const size_t SEND_BACKLOG = 256 * 1024; // stream bytes queued per connection at most
const size_t DATA_CHUNK = 16 * 1024;

using Clock = std::chrono::steady_clock;
const Clock::time_point t0 = Clock::now();
double now_s()
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

using Options = soak::Options;

enum class State { Spawning, Opening, Streaming };

struct Conn;

struct Cycle {
    uint32_t n = 0;
    uint32_t app = 0;
    AppMode mode = AppMode::AppCloses;
    uint64_t bytes = 0;
    uint64_t abort_at = 0; // Killed: a2c bytes seen before the SIGKILL; Reset: the app's own
    uint32_t slot = 0;
    Conn *conn = nullptr;
    pid_t pid = -1;
    State state = State::Spawning;
    bool ws_done = false; // CLOSE received, or sent by us
    bool exited = false;
    int status = 0;
    bool killed = false;
    bool counted = true; // a cycle of the figures (not the idle connection's channel)
    uint64_t sent = 0;     // stream bytes queued towards the application
    uint64_t received = 0; // stream bytes from the application, checked
    double progress = 0;   // time of the last progress
};

struct Conn {
    uint32_t serial = 0;
    vqtest::WsPollClient ws;
    bool init_done = false;
    bool idle = false;     // the connection kept idle across the daemon's keepalive
    bool draining = false; // takes no new channel; closes once it has none
    bool closing = false;  // close frame sent; waits for the server's
    int channels = 0;
    int hosted = 0;
    int budget = 0; // channels to host before it drains
    double opened = 0;
    double closing_since = 0;
    std::string stream; // vqnl bytes received, not yet cut into packets
};

using vqtest::app_mode_name;

std::string status_text(int status)
{
    char text[96];
    return vqtest::app_status_text(status, text, sizeof text);
}

std::string packet(uint8_t type, uint32_t app, uint32_t conn, const uint8_t *data = nullptr,
                   size_t n = 0)
{
    std::string p(NL_CHANNEL_PACKET_SIZE + n, '\0');
    nl_put_channel_packet(reinterpret_cast<uint8_t *>(&p[0]), type, app, conn,
                          static_cast<uint32_t>(n));
    if (n != 0)
        memcpy(&p[NL_CHANNEL_PACKET_SIZE], data, n);
    return p;
}

class Soak {
  public:
    Soak(const Options &o, uint64_t seed) : opt_(o), rng_(seed) {}
    int run();

  private:
    bool fail(const std::string &why);
    bool step(int wait_ms);
    void start_cycle(Conn *c, AppMode mode, bool counted);
    Conn *open_conn(bool idle);
    Conn *pick_conn();
    void keep_conns(bool more_cycles);
    void close_conn(Conn *c);
    void remove_closed();
    void on_event(const AppEvent &e);
    void on_stream(Conn *c);
    void on_packet(Conn *c, uint8_t type, const uint8_t *p, uint32_t length);
    void feed();
    void finish(Cycle *cy);
    void check_stalls();
    bool run_cycles(uint64_t until_started, double until_s, bool keep_idle);
    bool quiesce(bool close_idle);
    long settle(long target_fds);
    bool idle_check();
    int report(const std::string &extra);

    Options opt_;
    std::mt19937_64 rng_;
    vqtest::AppLauncher launcher_;
    std::unique_ptr<vqtest::Daemon> daemon_;
    pid_t daemon_pid_ = -1;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::unordered_map<uint32_t, std::unique_ptr<Cycle>> cycles_; // by app id
    std::vector<uint32_t> free_slots_;
    uint32_t conn_target_ = 2;
    uint32_t next_serial_ = 1;
    uint64_t started_ = 0, done_ = 0, killed_ = 0, reset_ = 0, live_ = 0;
    uint64_t bytes_checked_ = 0;
    Conn *idle_ = nullptr;
    double idle_opened_ = 0;
    uint64_t idle_pings_ = 0;
    double idle_kept_ = -1;
    double next_progress_ = 60;
    bool idle_echo_ = false; // the idle channel's echo may start
    std::string failure_;
    long fd_start_ = -1, fd_end_ = -1;
    uint64_t rss_start_ = 0, rss_end_ = 0;
};

bool Soak::fail(const std::string &why)
{
    if (failure_.empty())
        failure_ = why;
    return false;
}

Conn *Soak::open_conn(bool idle)
{
    auto c = std::make_unique<Conn>();
    c->serial = next_serial_++;
    c->idle = idle;
    c->opened = now_s();
    uint32_t per = opt_.live / conn_target_ + 1;
    c->budget = static_cast<int>(per + rng_() % (4 * per));
    c->ws.set_max_frame(rng_() % 2 ? DATA_CHUNK : 1600);
    // Both subprotocols, in turn.
    const char *protocol = c->serial % 2 ? "vqnl3" : "vqnl3-zero8";
    if (!c->ws.open(DAEMON_PORT, protocol, &rng_)) {
        fail("connection " + std::to_string(c->serial) + ": connect failed: " + strerror(errno));
        return nullptr;
    }
    // INIT first, without the transit option; channels only once it is answered.
    uint8_t init[NL_INIT_SIZE];
    nl_put_init(init, 0, 0);
    c->ws.send_stream(std::string(reinterpret_cast<char *>(init), sizeof init));
    conns_.push_back(std::move(c));
    return conns_.back().get();
}

Conn *Soak::pick_conn()
{
    Conn *best = nullptr;
    for (auto &c : conns_) {
        if (c->idle || c->draining || c->closing || !c->init_done)
            continue;
        if (best == nullptr || c->channels < best->channels)
            best = c.get();
    }
    return best;
}

// Keeps conn_target_ connections that take channels; drained ones close.
void Soak::keep_conns(bool more_cycles)
{
    uint32_t open = 0;
    for (auto &c : conns_) {
        if (c->draining && !c->closing && c->channels == 0 && c->ws.fd() >= 0)
            close_conn(c.get());
        if (!c->idle && !c->draining && !c->closing)
            ++open;
    }
    while (more_cycles && open < conn_target_ && failure_.empty()) {
        open_conn(false);
        ++open;
    }
}

// Half the connections end with the closing handshake, half by dropping the TCP connection.
void Soak::close_conn(Conn *c)
{
    if (rng_() % 2) {
        c->ws.send_close(1000);
        c->closing = true;
        c->closing_since = now_s();
    } else {
        c->ws.close_now();
    }
}

void Soak::remove_closed()
{
    for (size_t i = 0; i < conns_.size();) {
        Conn *c = conns_[i].get();
        if (c->ws.fd() < 0) {
            if (c == idle_)
                idle_ = nullptr;
            conns_.erase(conns_.begin() + static_cast<ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

void Soak::start_cycle(Conn *c, AppMode mode, bool counted)
{
    auto cy = std::make_unique<Cycle>();
    cy->n = counted ? static_cast<uint32_t>(started_) : 0;
    cy->app = counted ? FIRST_APP + static_cast<uint32_t>(started_) : IDLE_APP;
    cy->mode = mode;
    cy->bytes = mode == AppMode::Echo ? IDLE_ECHO_BYTES : opt_.bytes;
    cy->counted = counted;
    // Somewhere in the middle of the stream.
    uint64_t lo = cy->bytes / 8 + 1, hi = cy->bytes * 7 / 8;
    cy->abort_at = hi > lo ? lo + rng_() % (hi - lo) : lo;
    cy->slot = free_slots_.back();
    free_slots_.pop_back();
    cy->conn = c;
    cy->progress = now_s();
    ++c->channels;
    if (counted) {
        ++started_;
        ++live_;
        if (++c->hosted >= c->budget)
            c->draining = true;
    }
    AppRequest r{};
    r.id = r.app = cy->app;
    r.slot = cy->slot;
    r.mode = mode;
    r.bytes = cy->bytes;
    r.limit = cy->abort_at;
    r.seed_in = pattern_seed(cy->app, 0);
    r.seed_out = pattern_seed(cy->app, 1);
    if (!launcher_.launch(r))
        fail("the application launcher is gone");
    cycles_[cy->app] = std::move(cy);
}

void Soak::on_event(const AppEvent &e)
{
    auto it = cycles_.find(e.id);
    if (it == cycles_.end()) {
        fail("an event of application " + std::to_string(e.id) + ", which has no cycle");
        return;
    }
    Cycle *cy = it->second.get();
    cy->progress = now_s();
    if (e.kind == AppEventKind::Ready) {
        cy->pid = e.pid;
        cy->state = State::Opening;
        cy->conn->ws.send_stream(packet(NL_PACKET_OPEN, cy->app, cy->conn->serial));
        return;
    }
    cy->exited = true;
    cy->status = e.status;
    if (cy->state == State::Spawning) {
        fail("cycle " + std::to_string(cy->n) + ": its application " + status_text(e.status) +
             " before listening");
        return;
    }
    finish(cy);
}

void Soak::on_packet(Conn *c, uint8_t type, const uint8_t *p, uint32_t length)
{
    std::string where = "connection " + std::to_string(c->serial) + ": ";
    if (type == NL_PACKET_INIT) {
        if (c->init_done || length != 4 || nl_get_le32(p + NL_OFFSET_VERSION) != 2)
            fail(where + "a wrong or second INIT answer");
        c->init_done = true;
        return;
    }
    if (!c->init_done) {
        fail(where + "packet type " + std::to_string(type) + " before the INIT answer");
        return;
    }
    if (type != NL_PACKET_ACK && type != NL_PACKET_DATA && type != NL_PACKET_CLOSE) {
        fail(where + "unexpected packet type " + std::to_string(type));
        return;
    }
    if (length < (type == NL_PACKET_ACK ? 12u : 8u)) {
        fail(where + "packet type " + std::to_string(type) + " of length " +
             std::to_string(length));
        return;
    }
    uint32_t app = nl_get_le32(p + NL_OFFSET_APP), conn = nl_get_le32(p + NL_OFFSET_CONN);
    auto it = cycles_.find(app);
    if (it == cycles_.end() || it->second->conn != c || conn != c->serial) {
        fail(where + "packet type " + std::to_string(type) + " for channel " +
             std::to_string(app) + ":" + std::to_string(conn) + ", which is not open here");
        return;
    }
    Cycle *cy = it->second.get();
    std::string name = cy->counted ? "cycle " + std::to_string(cy->n) : "the idle channel";
    name += std::string(" (") + app_mode_name(cy->mode) + "): ";
    cy->progress = now_s();
    if (type == NL_PACKET_ACK) {
        uint32_t status = nl_get_le32(p + NL_OFFSET_STATUS);
        if (cy->state != State::Opening || status != NL_ACK_OPENED)
            fail(name + "ACK status " + std::to_string(status));
        cy->state = State::Streaming;
        return;
    }
    if (cy->state != State::Streaming || cy->ws_done) {
        fail(name + "packet type " + std::to_string(type) + " before its ACK or after its end");
        return;
    }
    if (type == NL_PACKET_CLOSE) {
        if (cy->mode == AppMode::PeerCloses || cy->mode == AppMode::Echo)
            fail(name + "a CLOSE from the daemon");
        cy->ws_done = true;
        finish(cy);
        return;
    }
    size_t n = length - 8;
    const uint8_t *data = p + NL_OFFSET_PAYLOAD;
    if (cy->received + n > cy->bytes) {
        fail(name + "more bytes arrived than the application sent");
        return;
    }
    // The echo returns what the agent sent.
    uint64_t seed = pattern_seed(cy->app, cy->mode == AppMode::Echo ? 0 : 1);
    size_t good = pattern_check(seed, cy->received, data, n);
    if (good != n) {
        fail(name + "byte " + std::to_string(cy->received + good) +
             " of the application's stream is not the one it sent");
        return;
    }
    cy->received += n;
    if (cy->mode == AppMode::Killed && !cy->killed && !cy->exited &&
        cy->received >= cy->abort_at) {
        launcher_.kill(cy->app);
        cy->killed = true;
    }
    if (cy->received == cy->bytes &&
        (cy->mode == AppMode::PeerCloses || cy->mode == AppMode::Echo)) {
        c->ws.send_stream(packet(NL_PACKET_CLOSE, cy->app, c->serial));
        cy->ws_done = true;
        finish(cy);
    }
}

void Soak::on_stream(Conn *c)
{
    size_t off = 0;
    std::string &s = c->stream;
    while (failure_.empty() && s.size() - off >= NL_HEADER_SIZE) {
        const auto *p = reinterpret_cast<const uint8_t *>(s.data()) + off;
        uint64_t total = nl_packet_size(p);
        if (s.size() - off < total)
            break;
        on_packet(c, nl_packet_type(p), p, nl_packet_length(p));
        off += static_cast<size_t>(total);
    }
    s.erase(0, off);
}

// Queues the agent's bytes of every streaming channel, a chunk at a time, while its
// connection's backlog is small.
void Soak::feed()
{
    static std::vector<uint8_t> buf(DATA_CHUNK);
    for (auto &kv : cycles_) {
        Cycle *cy = kv.second.get();
        if (cy->state != State::Streaming || cy->ws_done || cy->sent >= cy->bytes)
            continue;
        if (cy->mode == AppMode::Echo && !idle_echo_)
            continue; // idle until the end of the run
        for (int k = 0; k < 4 && cy->conn->ws.backlog() < SEND_BACKLOG && cy->sent < cy->bytes;
             ++k) {
            size_t n = 1 + static_cast<size_t>(rng_() % DATA_CHUNK);
            if (n > cy->bytes - cy->sent)
                n = static_cast<size_t>(cy->bytes - cy->sent);
            pattern_fill(pattern_seed(cy->app, 0), cy->sent, buf.data(), n);
            cy->conn->ws.send_stream(
                packet(NL_PACKET_DATA, cy->app, cy->conn->serial, buf.data(), n));
            cy->sent += n;
            cy->progress = now_s();
        }
    }
}

// A cycle ends once its channel is over on the WebSocket side and its application exited.
void Soak::finish(Cycle *cy)
{
    if (!cy->ws_done || !cy->exited)
        return;
    std::string name = cy->counted ? "cycle " + std::to_string(cy->n) : "the idle channel";
    name += std::string(" (") + app_mode_name(cy->mode) + "): ";
    AppSlot slot;
    memcpy(&slot, launcher_.slot(cy->slot), sizeof slot);
    bool exited_ok = WIFEXITED(cy->status) && WEXITSTATUS(cy->status) == vqtest::APP_OK;
    if (slot.bad)
        fail(name + "the application received a byte out of place");
    if (cy->mode == AppMode::Killed) {
        if (!cy->killed || !WIFSIGNALED(cy->status) || WTERMSIG(cy->status) != SIGKILL)
            fail(name + "the application " + status_text(cy->status) + " before its SIGKILL");
    } else if (!exited_ok) {
        fail(name + "the application " + status_text(cy->status));
    } else if (cy->mode == AppMode::Reset) {
        if (slot.received < cy->abort_at)
            fail(name + "the application reset before it was due");
    } else if (cy->received != cy->bytes || slot.received != cy->bytes) {
        fail(name + "ended after " + std::to_string(cy->received) + " bytes from and " +
             std::to_string(slot.received) + " bytes to the application, of " +
             std::to_string(cy->bytes) + " each way");
    }
    bytes_checked_ += cy->received + slot.received;
    if (cy->counted) {
        ++done_;
        --live_;
        killed_ += cy->mode == AppMode::Killed;
        reset_ += cy->mode == AppMode::Reset;
    }
    --cy->conn->channels;
    free_slots_.push_back(cy->slot);
    cycles_.erase(cy->app);
}

void Soak::check_stalls()
{
    double t = now_s();
    for (auto &kv : cycles_) {
        Cycle *cy = kv.second.get();
        bool idle = cy->mode == AppMode::Echo && cy->state == State::Streaming && cy->sent == 0;
        if (idle || t - cy->progress < STALL_S)
            continue;
        static const char *states[] = {"waiting for its application", "waiting for its ACK",
                                       "streaming"};
        AppSlot slot;
        memcpy(&slot, launcher_.slot(cy->slot), sizeof slot);
        fail("cycle " + std::to_string(cy->n) + " (" + app_mode_name(cy->mode) + ") hangs " +
             states[static_cast<int>(cy->state)] + ": " + std::to_string(cy->sent) +
             " bytes sent, " + std::to_string(slot.received) + " arrived at the application, " +
             std::to_string(cy->received) + " received of " + std::to_string(cy->bytes) +
             (cy->ws_done ? ", channel over" : "") + (cy->exited ? ", application ended" : ""));
        return;
    }
    for (auto &c : conns_) {
        std::string where = "connection " + std::to_string(c->serial) + ": ";
        if (!c->init_done && t - c->opened > STALL_S / 2)
            fail(where + "no answer to the upgrade or the INIT");
        if (c->closing && t - c->closing_since > STALL_S / 2)
            fail(where + "no answer to the close frame");
    }
}

// One pass: waits at most wait_ms for the sockets and the applications' events.
bool Soak::step(int wait_ms)
{
    feed();
    std::vector<pollfd> fds;
    fds.push_back({launcher_.event_fd(), POLLIN, 0});
    for (auto &c : conns_)
        fds.push_back({c->ws.fd(), static_cast<short>(POLLIN | (c->ws.wants_write() ? POLLOUT : 0)),
                       0});
    if (poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR)
        return fail(std::string("poll: ") + strerror(errno));
    if (fds[0].revents != 0) {
        AppEvent e;
        int got;
        while ((got = launcher_.next_event(&e)) == 1)
            on_event(e);
        if (got < 0)
            return fail("the application launcher ended");
    }
    for (size_t i = 1; i < fds.size() && failure_.empty(); ++i) {
        Conn *c = conns_[i - 1].get();
        if (c->ws.fd() < 0)
            continue; // dropped; removed below
        std::string where = "connection " + std::to_string(c->serial) + ": ";
        std::string error;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!c->ws.on_readable(&c->stream, &error))
                return fail(where + error + (c->channels ? " with channels open" : ""));
            on_stream(c);
            if (c->ws.closed_by_server()) {
                if (!c->closing)
                    return fail(where + "closed by the daemon" +
                                (c->idle ? " after " + std::to_string(now_s() - idle_opened_) +
                                               " s idle"
                                         : ""));
                c->ws.close_now();
                continue;
            }
        }
        if (c->ws.wants_write() && !c->ws.on_writable(&error))
            return fail(where + error);
    }
    if (idle_ != nullptr)
        idle_pings_ = idle_->ws.pings();
    remove_closed();
    // A line a minute on standard error in a long run, to watch it.
    if (opt_.seconds > 0 && now_s() >= next_progress_) {
        next_progress_ += 60;
        fprintf(stderr, "vq-soak-ws: %.0f s: cycles %llu, live %llu, daemon descriptors %ld, "
                        "resident KiB %llu\n",
                now_s(), static_cast<unsigned long long>(done_),
                static_cast<unsigned long long>(live_), soak::descriptor_count(daemon_pid_),
                static_cast<unsigned long long>(soak::resident_kib(daemon_pid_)));
    }
    check_stalls();
    return failure_.empty();
}

// Starts cycles until `until_started` cycles were started (or until_s seconds have passed,
// when not 0), keeping opt_.live of them live; returns once all of them ended.
bool Soak::run_cycles(uint64_t until_started, double until_s, bool keep_idle)
{
    for (;;) {
        bool more = until_s > 0 ? now_s() < until_s : started_ < until_started;
        if (keep_idle && idle_ != nullptr && now_s() - idle_opened_ < IDLE_KEEP_S)
            more = true;
        keep_conns(more);
        while (more && live_ < opt_.live && failure_.empty()) {
            Conn *c = pick_conn();
            if (c == nullptr)
                break;
            uint32_t r = static_cast<uint32_t>(rng_() % 100);
            AppMode mode = r < opt_.kill_percent ? (r % 2 ? AppMode::Killed : AppMode::Reset)
                                                 : (r % 2 ? AppMode::AppCloses
                                                          : AppMode::PeerCloses);
            start_cycle(c, mode, true);
        }
        if (!more && live_ == 0)
            return failure_.empty();
        if (!step(50))
            return false;
    }
}

// Ends every connection (the idle one too when asked) and waits until they are gone.
bool Soak::quiesce(bool close_idle)
{
    for (auto &c : conns_) {
        if (!c->idle || close_idle)
            c->draining = true;
    }
    for (;;) {
        keep_conns(false);
        bool left = false;
        for (auto &c : conns_)
            left |= !c->idle || close_idle;
        if (!left && cycles_.size() == (idle_ != nullptr && !close_idle ? 1u : 0u))
            return failure_.empty();
        if (!step(50))
            return false;
    }
}

// Waits for the daemon's descriptors to come back to target: closes wait for one loop pass
// or for the 6-second timer of a closed connection's bridge. Returns the last count.
long Soak::settle(long target_fds)
{
    double until = now_s() + 20;
    long n = soak::descriptor_count(daemon_pid_);
    while (n != target_fds && now_s() < until) {
        usleep(100000);
        n = soak::descriptor_count(daemon_pid_);
    }
    usleep(200000);
    return soak::descriptor_count(daemon_pid_);
}

// The idle connection is still open after the keepalive's time, and still carries its
// channel: an echo of a few KiB goes through, then the channel closes.
bool Soak::idle_check()
{
    if (idle_ == nullptr)
        return fail("the idle connection is gone");
    idle_kept_ = now_s() - idle_opened_;
    auto it = cycles_.find(IDLE_APP);
    if (it == cycles_.end() || it->second->state != State::Streaming)
        return fail("the idle connection's channel is gone");
    idle_echo_ = true;
    while (cycles_.count(IDLE_APP)) {
        if (!step(50))
            return false;
    }
    return true;
}

int Soak::report(const std::string &extra)
{
    soak::Figures f{.cycles = done_, .killed = killed_, .reset = reset_, .live = opt_.live,
                    .seconds = now_s(), .bytes_checked = bytes_checked_,
                    .fds_start = fd_start_, .fds_end = fd_end_,
                    .rss_start = rss_start_, .rss_end = rss_end_};
    soak::print_figures("ws", f, SOAK_SANITIZED ? "sanitizer build" : nullptr);
    if (idle_kept_ >= 0)
        printf("soak ws: idle connection kept %.0f s (pings answered %llu)\n", idle_kept_,
               static_cast<unsigned long long>(idle_pings_));
    if (daemon_) {
        int shown = 0;
        for (const std::string &l : daemon_->lines()) {
            if (l.find("ERROR") != std::string::npos && shown++ < 10)
                printf("soak ws: daemon said: %s\n", l.c_str());
        }
    }
    if (failure_.empty() && !extra.empty())
        failure_ = extra;
    return soak::print_verdict("ws", failure_);
}

int Soak::run()
{
    signal(SIGPIPE, SIG_IGN);
    // Before any thread or socket exists.
    uint32_t slots = opt_.live * 2 + 8;
    if (!launcher_.start(slots)) {
        fail(std::string("cannot start the application launcher: ") + strerror(errno));
        return report("");
    }
    for (uint32_t i = slots; i-- > 0;)
        free_slots_.push_back(i);
    conn_target_ = opt_.live < 50 ? 2 : opt_.live < 200 ? 4 : 8;

    daemon_ = std::make_unique<vqtest::Daemon>(std::vector<std::string>{"-D", "-v", "error"});
    daemon_pid_ = daemon_->pid();
    if (daemon_pid_ <= 0 || !daemon_->wait_ready(60000)) {
        fail("the daemon does not listen on port 34543");
        return report("");
    }
    usleep(200000);
    fd_start_ = soak::descriptor_count(daemon_pid_);

    // Warm-up: the first cycles, up to the live count, then a return to idle, where the
    // start figure of the memory is taken.
    uint64_t warm = opt_.seconds > 0 ? opt_.live : std::min<uint64_t>(opt_.live, opt_.cycles / 4);
    if (warm == 0)
        warm = 1;
    if (!run_cycles(warm, 0, false) || !quiesce(true))
        return report("");
    long fds = settle(fd_start_);
    rss_start_ = soak::resident_kib(daemon_pid_);
    if (fds != fd_start_)
        return report("after the warm-up the daemon holds " + std::to_string(fds) +
                      " descriptors, at the start " + std::to_string(fd_start_));

    bool idle = opt_.seconds >= IDLE_MIN_RUN_S;
    if (idle) {
        idle_ = open_conn(true);
        idle_opened_ = now_s();
        while (idle_ != nullptr && !idle_->init_done && step(50)) {
        }
        if (idle_ != nullptr && failure_.empty())
            start_cycle(idle_, AppMode::Echo, false);
    }
    double until = opt_.seconds > 0 ? opt_.seconds : 0;
    if (!run_cycles(opt_.cycles, until, idle) || (idle && !idle_check()) || !quiesce(true))
        return report("");
    fd_end_ = settle(fd_start_);
    rss_end_ = soak::resident_kib(daemon_pid_);

    std::string verdict;
    if (fd_end_ != fd_start_)
        verdict = "the daemon holds " + std::to_string(fd_end_) + " descriptors, at the start " +
                  std::to_string(fd_start_);
    if (verdict.empty() && !SOAK_SANITIZED && soak::resident_grew(rss_start_, rss_end_))
        verdict = "the daemon's resident memory grew from " + std::to_string(rss_start_) +
                  " to " + std::to_string(rss_end_) + " KiB";
    // A clean stop: the sanitizers report at the daemon's exit.
    int status = daemon_->stop(SIGTERM);
    if (verdict.empty() && (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        verdict = "the daemon's exit on SIGTERM: " +
                  (status == -1 ? std::string("none in time") : status_text(status));
        for (const std::string &l : daemon_->lines())
            fprintf(stderr, "daemon: %s\n", l.c_str());
    }
    return report(verdict);
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    o.bytes_min = 16;
    o.bytes_max = 1ull << 32;
    if (!soak::parse_options(argc, argv, &o))
        return soak::usage("vq-soak-ws", "");
    uint64_t seed;
    if (const char *s = getenv("VQ_SOAK_SEED"))
        seed = strtoull(s, nullptr, 0);
    else
        seed = std::random_device()();
    printf("soak ws: seed %llu (VQ_SOAK_SEED)\n", static_cast<unsigned long long>(seed));
    fflush(stdout);
    Soak soak(o, seed);
    return soak.run();
}
