// The soak of the RDP plug-in: its full build, loaded as FreeRDP loads it, inside the
// stand-in client, with this process as the agent on its static channels. Cycles of OPEN,
// patterned DATA both ways and CLOSE, with --live channels open at a time; a share of them
// ends with the application killed (SIGKILL of its process) or resetting its socket while
// both directions stream. At the end this process (the plug-in's host) must hold the
// descriptors and about the resident memory it held after a warm-up.
//
//   vq-soak-rdp [--cycles N] [--seconds S] [--live L] [--kill-percent P] [--bytes B]
//               [--dynamic] [--reconnect-every N]
//
// --dynamic runs the same over the dynamic channel pair, as FreeRDP's drdynvc drives it.
// --reconnect-every N: after every N cycles started, with every channel live, the client ends
// the session (static disconnect and connect, or both dynamic channels closed and opened
// again) and the agent starts the next one with INIT; the live channels go with the session.
#include <inttypes.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "soak_support.h"
#include "stand_in_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using Mode = vqtest::AppMode;
using Slot = vqtest::AppSlot;
using standin::Packet;

// The applications, in processes of their own (app_launcher.h): one serves the ordinary
// channels on one name, each connection opened by a hello in the agent's first DATA; each
// application to be killed gets a name of its own.
constexpr uint32_t kHostApp = 8100;
constexpr uint32_t kKilledAppBase = 1000000;
// Agent bytes sent ahead of what the applications have checked, per channel and in all: the
// plug-in buffers the agent's direction without a bound (its receive buffer keeps the size of
// the largest backlog), so the agent keeps that near what a real session's channel carries.
constexpr uint64_t kWindow = 64 * 1024;
constexpr uint64_t kOutstanding = 1024 * 1024;
constexpr size_t kMaxData = 16384; // payload of one agent DATA
// A cycle that moves no byte for this long has hung.
constexpr int kStallSeconds = 60;

struct Options : soak::Options {
    bool dynamic = false; // the dynamic channel pair instead of the static channels
    uint64_t reconnect_every = 0;
};

bool parse_options(int argc, char **argv, Options &o)
{
    o.live_max = 1000;
    o.bytes_min = 0;
    for (int i = 1; i < argc; ++i) {
        int common = soak::parse_common(argc, argv, &i, &o);
        if (common < 0)
            return false;
        if (common > 0)
            continue;
        uint64_t n = 0;
        if (strcmp(argv[i], "--dynamic") == 0)
            o.dynamic = true;
        else if (strcmp(argv[i], "--reconnect-every") == 0 && i + 1 < argc &&
                 soak::parse_count(argv[i + 1], &n) && n > 0)
            o.reconnect_every = n, ++i;
        else
            return false;
    }
    return true;
}

// The plug-in's ERROR lines (its only level here), counted by kind: a killed application
// makes some of them, and they are listed at the end.
struct PluginErrors {
    std::mutex mutex;
    uint64_t count = 0;
    std::map<std::string, uint64_t> kinds; // digits dropped; at most kMaxKinds

    static constexpr size_t kMaxKinds = 32;
    static void write(int level, const char *text, void *ctx)
    {
        (void)level;
        auto *self = static_cast<PluginErrors *>(ctx);
        std::string kind;
        for (const char *p = text; *p != '\0' && *p != '\n'; ++p)
            if (*p < '0' || *p > '9')
                kind += *p;
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->count;
        if (self->kinds.size() < kMaxKinds || self->kinds.count(kind) != 0)
            ++self->kinds[kind];
    }
};

uint64_t next_random(uint64_t &state)
{
    // splitmix64: a fixed sequence, so that a failing run can be repeated.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

enum class State { Idle, Opening, Streaming };

const char *state_name(State s)
{
    switch (s) {
    case State::Idle:
        return "idle";
    case State::Opening:
        return "waiting for its ACK";
    case State::Streaming:
        return "streaming";
    }
    return "?";
}

// One live channel as the agent sees it.
struct Channel {
    State state = State::Idle;
    uint64_t cycle = 0;
    uint32_t app = 0, conn = 0;
    Mode mode = Mode::AppCloses;
    uint64_t limit = 0;
    bool killed = false;
    bool hello_sent = false;
    uint64_t sent = 0;     // pattern bytes sent to the application
    uint64_t received = 0; // pattern bytes from the application, checked
    uint64_t seed_out = 0, seed_in = 0;
    Clock::time_point progress;
    uint64_t progress_mark = 0; // sent + received + the application's count, when last moved
};

struct Figures {
    uint64_t cycles = 0, killed = 0, reset = 0;
    uint64_t bytes_checked = 0;
    uint64_t sessions = 0, dropped = 0; // --reconnect-every: sessions ended, channels with them
};

// The client's side of the plug-in's channels: the agent's bytes in, the plug-in's packets
// out.
class Session {
  public:
    virtual ~Session() = default;
    // Up to the answer to the agent's INIT; false with what failed in error.
    virtual bool start(std::string &error) = 0;
    virtual void deliver(const std::string &bytes) = 0;
    // The packets written since the last call, after waiting up to max_ms for one.
    virtual void take(std::vector<std::string> &packets, int max_ms) = 0;
    // The connection to the agent ends and a new one begins.
    virtual void reconnect() = 0;
    // Reports the writes taken before as complete, as a client does once they have gone out.
    virtual void complete() {}
    // The session ends as the client ends it; the plug-in's thread is joined.
    virtual void end() = 0;
};

// FreeRDP's static channels: chunked data, writes completed by the client.
class StaticSession : public Session {
  public:
    explicit StaticSession(standin::Library &lib) : client_(lib) {}
    bool start(std::string &error) override
    {
        if (client_.enter_freerdp_ex(nullptr) != 1) {
            error = "the plug-in's entry point failed";
            return false;
        }
        client_.connect("soak.agent");
        return true;
    }
    void deliver(const std::string &bytes) override { client_.deliver(bytes, "VQNLW3"); }
    void take(std::vector<std::string> &packets, int max_ms) override
    {
        client_.wait_writes(1, max_ms);
        pending_ = client_.take_writes();
        for (const auto &w : pending_)
            packets.push_back(w.bytes);
    }
    void reconnect() override
    {
        complete();
        client_.disconnect();
        client_.connect("soak.agent");
    }
    void complete() override
    {
        for (const auto &w : pending_)
            client_.complete(w);
        pending_.clear();
    }
    void end() override
    {
        client_.disconnect();
        client_.terminate();
    }

  private:
    standin::StaticClient client_;
    std::vector<standin::StaticClient::Write> pending_; // not yet reported complete
};

// The dynamic channel pair: whole messages from the channel manager, writes complete at once.
class DynamicSession : public Session {
  public:
    explicit DynamicSession(standin::Library &lib) : dyn_(lib) {}
    bool start(std::string &error) override
    {
        // On the plug-in's I/O thread.
        dyn_.on_write = [this](const std::string &, const uint8_t *data, size_t size) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                written_.emplace_back(reinterpret_cast<const char *>(data), size);
            }
            changed_.notify_all();
        };
        if (dyn_.enter() != 0 || dyn_.initialize() != 0 ||
            dyn_.open(DYN_IN_CHANNEL_NAME, &in_) != 0 ||
            dyn_.open(DYN_OUT_CHANNEL_NAME, &out_) != 0) {
            error = "the dynamic channels could not be set up";
            return false;
        }
        return true;
    }
    void deliver(const std::string &bytes) override
    {
        // In messages of the size a channel's data PDUs reassemble to.
        for (size_t off = 0; off < bytes.size(); off += kMessage)
            dyn_.send(in_, bytes.substr(off, kMessage));
    }
    void take(std::vector<std::string> &packets, int max_ms) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(max_ms),
                          [&] { return !written_.empty(); });
        for (auto &w : written_)
            packets.push_back(std::move(w));
        written_.clear();
    }
    void reconnect() override
    {
        dyn_.close(in_);
        dyn_.close(out_);
        dyn_.open(DYN_IN_CHANNEL_NAME, &in_);
        dyn_.open(DYN_OUT_CHANNEL_NAME, &out_);
    }
    void end() override
    {
        dyn_.close(in_);
        dyn_.close(out_);
        dyn_.terminate();
    }

  private:
    static constexpr size_t kMessage = 16384;
    standin::DynamicClient dyn_;
    standin::DynamicClient::Channel *in_ = nullptr;
    standin::DynamicClient::Channel *out_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> written_;
};

// An application that serves every connection made to it, each opened by a hello.
vqtest::AppRequest app_request(uint32_t app)
{
    vqtest::AppRequest r{};
    r.id = r.app = app;
    r.hello = 1;
    return r;
}

class Agent {
  public:
    Agent(const Options &o, Session &session, standin::Library &lib, vqtest::AppLauncher &apps)
        : o_(o), session_(session), lib_(lib), apps_(apps), slots_(apps.slot(0)), chans_(o.live)
    {
    }

    // Runs `cycles` cycles, or cycles for `seconds` when that is not 0, with up to --live at a
    // time, until every channel has ended. False on a failure, told by failure().
    bool run(uint64_t cycles, double seconds);
    const std::string &failure() const { return failure_; }
    Figures figures;

  private:
    bool more(uint64_t cycles, double seconds, Clock::time_point start) const;
    bool start_cycle(Channel &ch, size_t slot);
    bool stream(Channel &ch, size_t slot);
    bool on_packet(const Packet &p);
    bool on_app_event(const vqtest::AppEvent &e);
    bool app_events(uint32_t ready_id);
    void reconnect();
    bool end_cycle(Channel &ch, const char *why);
    Channel *find(uint32_t app, uint32_t conn);
    bool fail(const Channel *ch, const std::string &what);
    Slot &slot_of(const Channel &ch) { return slots_[&ch - chans_.data()]; }

    const Options &o_;
    Session &session_;
    standin::Library &lib_;
    vqtest::AppLauncher &apps_;
    Slot *slots_;
    std::vector<Channel> chans_;
    size_t active_ = 0;
    size_t first_ = 0;         // the channel that streams first in a pass
    uint64_t outstanding_ = 0; // agent bytes not yet checked by the applications
    uint64_t started_ = 0;
    uint64_t next_cycle_ = 0; // across runs: every cycle gets a connection id of its own
    uint64_t random_ = 1;
    uint64_t normal_ = 0, abnormal_ = 0;
    std::vector<std::string> packets_; // the plug-in's packets of this pass
    uint64_t next_reconnect_ = 0;      // cycles started when the session ends next
    uint32_t inits_due_ = 0;           // INIT answers of the sessions started since
    // Connections that ended with their session: the plug-in may still write what their
    // applications sent until it has dropped them. The last few sessions' only.
    std::vector<uint32_t> gone_;
    std::string out_;                  // the agent's bytes of this pass
    std::string payload_;              // scratch
    std::string failure_;
};

bool Agent::fail(const Channel *ch, const std::string &what)
{
    if (ch == nullptr) {
        failure_ = what;
        return false;
    }
    const Slot &s = slots_[ch - chans_.data()];
    char text[512];
    snprintf(text, sizeof text,
             "cycle %" PRIu64 " (%u:%u, %s, %s): %s; agent sent %" PRIu64 " and checked %" PRIu64
             " of %" PRIu64 " bytes, the application checked %" PRIu64 "%s; plug-in running %u",
             ch->cycle, ch->app, ch->conn, vqtest::app_mode_name(ch->mode), state_name(ch->state),
             what.c_str(), ch->sent, ch->received, o_.bytes,
             __atomic_load_n(&s.received, __ATOMIC_ACQUIRE),
             __atomic_load_n(&s.finished, __ATOMIC_ACQUIRE) ? " (finished)" : "",
             lib_.operate());
    failure_ = text;
    return false;
}

bool Agent::more(uint64_t cycles, double seconds, Clock::time_point start) const
{
    if (seconds > 0)
        return std::chrono::duration<double>(Clock::now() - start).count() < seconds;
    return started_ < cycles;
}

Channel *Agent::find(uint32_t app, uint32_t conn)
{
    for (auto &ch : chans_)
        if (ch.state != State::Idle && ch.conn == conn && ch.app == app)
            return &ch;
    return nullptr;
}

bool Agent::start_cycle(Channel &ch, size_t slot)
{
    ch = Channel();
    ch.cycle = next_cycle_++;
    ++started_;
    if (next_random(random_) % 100 < o_.kill_percent)
        ch.mode = abnormal_++ % 2 == 0 ? Mode::Killed : Mode::Reset;
    else
        ch.mode = normal_++ % 2 == 0 ? Mode::AppCloses : Mode::PeerCloses;
    // Mid-stream: at most half of the bytes, and at least one when there are any.
    ch.limit = o_.bytes < 2 ? o_.bytes : 1 + next_random(random_) % (o_.bytes / 2);
    ch.conn = static_cast<uint32_t>(ch.cycle + 1);
    ch.app = kHostApp;
    ch.seed_out = soak::pattern_seed(ch.cycle, 0);
    ch.seed_in = soak::pattern_seed(ch.cycle, 1);
    if (ch.mode == Mode::Killed) {
        ch.app = kKilledAppBase + static_cast<uint32_t>(ch.cycle % 1000000000);
        if (!apps_.launch(app_request(ch.app)) || !app_events(ch.app))
            return fail(&ch, failure_.empty() ? "no application process could be started" : failure_);
    }
    vqtest::app_slot_claim(&slots_[slot], ch.cycle);
    ch.state = State::Opening;
    ch.progress = Clock::now();
    ++active_;
    out_ += standin::open_packet(ch.app, ch.conn);
    return true;
}

// The agent's share of a pass for one streaming channel: its DATA within the window, the
// kill, the agent's CLOSE.
bool Agent::stream(Channel &ch, size_t slot)
{
    Slot &s = slots_[slot];
    uint64_t checked = __atomic_load_n(&s.received, __ATOMIC_ACQUIRE);
    if (!ch.hello_sent) {
        vqtest::AppHello h{};
        h.magic = vqtest::kAppHelloMagic;
        h.slot = static_cast<uint32_t>(slot);
        h.owner = ch.cycle;
        h.bytes = o_.bytes;
        h.limit = ch.limit;
        h.seed_in = ch.seed_out;
        h.seed_out = ch.seed_in;
        h.mode = static_cast<uint32_t>(ch.mode);
        out_ += standin::data_packet(ch.app, ch.conn,
                                     std::string(reinterpret_cast<const char *>(&h), sizeof h));
        ch.hello_sent = true;
    }
    if (ch.mode == Mode::PeerCloses && ch.received == o_.bytes &&
        __atomic_load_n(&s.finished, __ATOMIC_ACQUIRE) != 0) {
        if (checked != o_.bytes)
            return fail(&ch, "the application finished without every byte");
        out_ += standin::close_packet(ch.app, ch.conn);
        return end_cycle(ch, nullptr);
    }
    if (ch.mode == Mode::Killed && !ch.killed && ch.received >= ch.limit) {
        if (!apps_.kill(ch.app))
            return fail(&ch, "the application launcher is gone");
        ch.killed = true;
    }
    while (ch.sent < o_.bytes && ch.sent - checked < kWindow && outstanding_ < kOutstanding) {
        size_t n = 1 + static_cast<size_t>(next_random(random_) % kMaxData);
        n = static_cast<size_t>(std::min<uint64_t>(n, o_.bytes - ch.sent));
        payload_.resize(n);
        soak::pattern_fill(ch.seed_out, ch.sent, reinterpret_cast<uint8_t *>(&payload_[0]), n);
        out_ += standin::data_packet(ch.app, ch.conn, payload_);
        ch.sent += n;
        outstanding_ += n;
    }
    return true;
}

bool Agent::end_cycle(Channel &ch, const char *why)
{
    const Slot &s = slot_of(ch);
    if (__atomic_load_n(&s.bad, __ATOMIC_ACQUIRE) != 0)
        return fail(&ch, "the application received a wrong byte");
    if (why != nullptr)
        return fail(&ch, why);
    figures.cycles++;
    if (ch.mode == Mode::Killed)
        figures.killed++;
    if (ch.mode == Mode::Reset)
        figures.reset++;
    figures.bytes_checked += ch.received + __atomic_load_n(&s.received, __ATOMIC_ACQUIRE);
    ch.state = State::Idle;
    --active_;
    return true;
}

bool Agent::on_packet(const Packet &p)
{
    if (p.short_body || p.raw.size() != static_cast<size_t>(p.length) + NL_HEADER_SIZE)
        return fail(nullptr, "malformed packet from the plug-in: " + vqtest::describe(p));
    if (p.type == NL_PACKET_INIT && inits_due_ > 0 && vqtest::describe(p) == "INIT v2") {
        --inits_due_;
        return true;
    }
    if (p.type != NL_PACKET_ACK && p.type != NL_PACKET_DATA && p.type != NL_PACKET_CLOSE)
        return fail(nullptr, "unexpected packet from the plug-in: " + vqtest::describe(p));
    Channel *ch = find(p.app, p.conn);
    if (ch == nullptr && std::find(gone_.begin(), gone_.end(), p.conn) != gone_.end())
        return true;
    if (ch == nullptr)
        return fail(nullptr, "packet for a channel that is not open: " + vqtest::describe(p));
    switch (p.type) {
    case NL_PACKET_ACK:
        if (ch->state != State::Opening)
            return fail(ch, "a second ACK");
        if (p.status != NL_ACK_OPENED)
            return fail(ch, "refused: " + vqtest::describe(p));
        ch->state = State::Streaming;
        return true;
    case NL_PACKET_DATA: {
        if (ch->state != State::Streaming)
            return fail(ch, "DATA before its ACK");
        size_t n = p.payload.size();
        size_t good = soak::pattern_check(ch->seed_in, ch->received,
                                          reinterpret_cast<const uint8_t *>(p.payload.data()), n);
        if (good != n)
            return fail(ch, "wrong byte from the application at offset " +
                                std::to_string(ch->received + good));
        ch->received += n;
        uint64_t most = ch->mode == Mode::Reset ? ch->limit : o_.bytes;
        if (ch->received > most)
            return fail(ch, "more bytes than the application sent");
        return true;
    }
    default: // CLOSE
        if (ch->state != State::Streaming)
            return fail(ch, "CLOSE before its ACK");
        const Slot &s = slot_of(*ch);
        switch (ch->mode) {
        case Mode::AppCloses:
            if (ch->received != o_.bytes)
                return end_cycle(*ch, "CLOSE before every byte of the application arrived");
            if (__atomic_load_n(&s.received, __ATOMIC_ACQUIRE) != o_.bytes)
                return end_cycle(*ch, "CLOSE before the application had every byte");
            return end_cycle(*ch, nullptr);
        case Mode::PeerCloses:
            return end_cycle(*ch, "CLOSE from the plug-in on a channel the agent was to close");
        case Mode::Reset:
            return end_cycle(*ch, nullptr);
        case Mode::Killed:
            return end_cycle(*ch, ch->killed ? nullptr : "CLOSE before the application was killed");
        case Mode::Echo:
            break;
        }
    }
    return true;
}

// The host ends only with the soak, and an application to be killed only by its SIGKILL.
bool Agent::on_app_event(const vqtest::AppEvent &e)
{
    if (e.kind != vqtest::AppEventKind::Exited)
        return true;
    if (e.id != kHostApp && WIFSIGNALED(e.status) && WTERMSIG(e.status) == SIGKILL)
        return true;
    char text[96];
    return fail(nullptr, std::string(e.id == kHostApp ? "the application host " : "an application to kill ") +
                             vqtest::app_status_text(e.status, text, sizeof text) + " (application " +
                             std::to_string(e.id) + ")");
}

// The launcher's events that are waiting; with ready_id, also waits (bounded) for that
// application to listen.
bool Agent::app_events(uint32_t ready_id)
{
    vqtest::AppEvent e;
    for (;;) {
        int got = apps_.next_event(&e, ready_id != 0 ? 10000 : 0);
        if (got < 0)
            return fail(nullptr, "the application launcher is gone");
        if (got == 0)
            return ready_id == 0 || fail(nullptr, "application " + std::to_string(ready_id) + " does not listen");
        if (!on_app_event(e))
            return false;
        if (ready_id != 0 && e.id == ready_id && e.kind == vqtest::AppEventKind::Ready)
            return true;
    }
}

// The session ends with every channel live, and the agent starts the next one: what it had
// queued in this pass goes with the old stream.
void Agent::reconnect()
{
    if (gone_.size() > 4 * chans_.size())
        gone_.erase(gone_.begin(), gone_.begin() + static_cast<long>(chans_.size()));
    for (auto &ch : chans_) {
        if (ch.state == State::Idle)
            continue;
        gone_.push_back(ch.conn);
        ch.state = State::Idle;
        --active_;
        figures.dropped++;
    }
    figures.sessions++;
    out_.clear();
    session_.reconnect();
    out_ += standin::init_packet(NL_PROTOCOL_VERSION);
    ++inits_due_;
}

bool Agent::run(uint64_t cycles, double seconds)
{
    Clock::time_point start = Clock::now();
    started_ = 0;
    next_reconnect_ = o_.reconnect_every;
    for (;;) {
        // The stand-in records every control command; nothing here reads them.
        standin::Commands::clear();
        out_.clear();
        for (size_t i = 0; i < chans_.size() && more(cycles, seconds, start); ++i)
            if (chans_[i].state == State::Idle && !start_cycle(chans_[i], i))
                return false;
        if (active_ == 0) {
            session_.complete();
            return true;
        }
        // From a different channel each pass: the byte budget is shared fairly.
        outstanding_ = 0;
        for (size_t i = 0; i < chans_.size(); ++i) {
            if (chans_[i].state != State::Streaming)
                continue;
            uint64_t checked = __atomic_load_n(&slots_[i].received, __ATOMIC_ACQUIRE);
            outstanding_ += chans_[i].sent - std::min(chans_[i].sent, checked);
        }
        first_ = (first_ + 1) % chans_.size();
        for (size_t k = 0; k < chans_.size(); ++k) {
            size_t i = (first_ + k) % chans_.size();
            if (chans_[i].state == State::Streaming && !stream(chans_[i], i))
                return false;
        }
        if (o_.reconnect_every != 0 && started_ >= next_reconnect_ &&
            active_ == chans_.size()) {
            next_reconnect_ = started_ + o_.reconnect_every;
            reconnect();
        }
        if (!out_.empty())
            session_.deliver(out_);

        // The plug-in's packets. The client reports a write complete once it has gone out, a
        // pass later here: the plug-in's reading pauses at its limit of bytes in flight and
        // resumes on completions, some of which come after the channel has ended.
        session_.complete();
        packets_.clear();
        session_.take(packets_, out_.empty() ? 5 : 0);
        for (const auto &raw : packets_)
            if (!on_packet(vqtest::parse(raw)))
                return false;
        if (!app_events(0))
            return false;

        Clock::time_point now = Clock::now();
        for (auto &ch : chans_) {
            if (ch.state == State::Idle)
                continue;
            const Slot &s = slot_of(ch);
            if (__atomic_load_n(&s.bad, __ATOMIC_ACQUIRE) != 0)
                return fail(&ch, "the application received a wrong byte at offset " +
                                     std::to_string(__atomic_load_n(&s.bad, __ATOMIC_ACQUIRE) - 1));
            uint64_t mark = ch.sent + ch.received + __atomic_load_n(&s.received, __ATOMIC_ACQUIRE) +
                            (ch.state == State::Streaming ? 1 : 0);
            if (mark != ch.progress_mark) {
                ch.progress_mark = mark;
                ch.progress = now;
            } else if (now - ch.progress > std::chrono::seconds(kStallSeconds)) {
                return fail(&ch, "no progress for " + std::to_string(kStallSeconds) + " s");
            }
        }
    }
}

void print_errors(PluginErrors &errors)
{
    std::lock_guard<std::mutex> lock(errors.mutex);
    printf("soak rdp: plug-in errors logged %" PRIu64 "\n", errors.count);
    for (const auto &k : errors.kinds)
        printf("soak rdp:   %" PRIu64 " x %s\n", k.second, k.first.c_str());
}

int finish(const std::string &failure)
{
    return soak::print_verdict("rdp", failure);
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse_options(argc, argv, o)) {
        return soak::usage("vq-soak-rdp", "[--dynamic] [--reconnect-every N]");
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Large blocks always in mappings of their own, returned when freed: with glibc's moving
    // threshold a freed large buffer stays in an arena, and the resident figure would follow
    // the allocator's history rather than what is allocated.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    // The applications' launcher first, forked while this process has no thread of the
    // plug-in yet; then the host of the ordinary channels, listening before any channel opens.
    vqtest::AppLauncher apps;
    if (!apps.start(static_cast<uint32_t>(o.live)))
        return finish(std::string("cannot start the application launcher: ") + strerror(errno));
    vqtest::AppEvent ready{};
    if (!apps.launch(app_request(kHostApp)) || apps.next_event(&ready, 10000) != 1 ||
        ready.kind != vqtest::AppEventKind::Ready)
        return finish("the application host does not listen");

    standin::Library lib(standin::Build::Full);
    if (!lib.ok())
        return finish("cannot load the plug-in: " + lib.error());
    std::unique_ptr<Session> session;
    if (o.dynamic)
        session = std::make_unique<DynamicSession>(lib);
    else
        session = std::make_unique<StaticSession>(lib);
    std::string error;
    if (!session->start(error))
        return finish(error);
    PluginErrors errors;
    lib.function<void (*)(logger *, log_writer, void *)>("log_set_writer")(
        lib.data<logger>("rdp_logger"), &PluginErrors::write, &errors);

    session->deliver(standin::init_packet(NL_PROTOCOL_VERSION));
    std::vector<std::string> answer;
    for (int i = 0; i < 100 && answer.empty(); ++i)
        session->take(answer, 100);
    session->complete();
    if (answer.size() != 1 || vqtest::describe(vqtest::parse(answer[0])) != "INIT v2")
        return finish("no answer to INIT");

    // Warm-up: every slot used once, with the same mix of endings, so that the start figures
    // include what a full set of live channels leaves allocated.
    Agent agent(o, *session, lib, apps);
    if (!agent.run(std::max<uint64_t>(o.live, 10), 0))
        return finish("warm-up: " + agent.failure());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long fds_start = soak::descriptor_count(0);
    uint64_t rss_start = soak::resident_kib(0);
    long streams_start = standin::Streams::live();

    agent.figures = Figures();
    Clock::time_point t0 = Clock::now();
    bool ok = agent.run(o.cycles, o.seconds);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::string failure = ok ? "" : agent.failure();

    // Closes are deferred by a pass of the plug-in's loop: wait a little for them.
    long fds_end = soak::descriptor_count(0);
    for (int i = 0; i < 100 && fds_end != fds_start; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fds_end = soak::descriptor_count(0);
    }
    uint64_t rss_end = soak::resident_kib(0);
    long streams_end = standin::Streams::live();

    const Figures &f = agent.figures;
    soak::Figures sf{.cycles = f.cycles, .killed = f.killed, .reset = f.reset, .live = o.live,
                     .seconds = seconds, .bytes_checked = f.bytes_checked,
                     .fds_start = fds_start, .fds_end = fds_end,
                     .rss_start = rss_start, .rss_end = rss_end};
    soak::print_figures("rdp", sf, SOAK_SANITIZED ? "sanitizer build" : nullptr);
    if (o.reconnect_every != 0)
        printf("soak rdp: sessions ended %" PRIu64 ", live channels ended with them %" PRIu64
               "\n",
               f.sessions, f.dropped);
    print_errors(errors);

    if (failure.empty() && fds_end != fds_start)
        failure = "descriptors: " + std::to_string(fds_start) + " at the start, " +
                  std::to_string(fds_end) + " at the end";
    if (failure.empty() && !SOAK_SANITIZED && soak::resident_grew(rss_start, rss_end))
        failure = "resident memory grew by " + std::to_string(rss_end - rss_start) + " KiB";
    if (failure.empty() && streams_end != streams_start)
        failure = "streams of the channel writes not freed: " +
                  std::to_string(streams_end - streams_start);
    if (!failure.empty())
        return finish(failure);

    session->end();
    if (lib.operate() != 0)
        return finish("the plug-in still runs after its terminate event");
    return finish("");
}
