// Soak of the PCoIP plug-in back to back: vqpcoipbr.so loaded twice, in the server role and
// in the client role, linked through two stand-in PCoIP hosts. Many channels cycle through
// open, stream and close at once; a share of them ends by SIGKILL of the host's application
// or by a reset of its socket mid-stream.
//
//   host applications                 this process                       client side
//   /tmp/vqnl/srv/<app>  <->  server role == hosts == client role  <->  abstract "vqnl<app>"
//   (processes, killable)                                               (this process's loop)
//
// The host applications are processes: each listens on its socket, takes one connection,
// unlinks the name (so the agent offers it once) and streams. They are forked by the
// applications' launcher (app_launcher.h), forked before any thread exists, so no application
// inherits a descriptor of the plug-ins and no fork happens in a threaded process. The client side's
// applications run in this process's own poll loop. Both ends send at most --bytes each way
// in every cycle and check every byte against a pattern of the channel and the offset; an
// aborted cycle ends before its bytes are through (the kill once the client side has some
// of them, the reset once the application has read some and holds more unread). The
// descriptors and resident memory of this process (the plug-ins' host) are compared
// before and after.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "pcoip_host.h"
#include "soak_support.h"

// The resident figure is compared only where it is the program's own: a sanitizer's
// quarantine grows it, and under qemu-user it is the emulator's, whose translated code
// grows as new paths run.
#if SOAK_SANITIZED || defined(VQ_UNDER_EMULATOR)
#define SOAK_CHECK_MEMORY 0
#else
#define SOAK_CHECK_MEMORY 1
#endif

namespace {

using Options = soak::Options;

double now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// ---- the pattern: a byte of a channel's direction at an offset ----

enum Dir : int { kDown = 0, kUp = 1 }; // down: host application to client side

uint64_t seed_of(uint32_t app, uint32_t seq, Dir d)
{
    return soak::pattern_seed(static_cast<uint64_t>(app) << 32 | seq, d);
}

constexpr size_t kChunk = 64 * 1024;

// ---- the host's applications (app_launcher.h) ----

using vqtest::AppMode;
constexpr AppMode kNormal = AppMode::PeerCloses; // the client side closes
constexpr AppMode kKill = AppMode::Killed;
constexpr AppMode kReset = AppMode::Reset;
using vqtest::app_mode_name;

// ---- the soak ----

struct Slot {
    uint32_t app = 0;
    int listen_fd = -1;
    bool active = false; // a cycle is running here
    uint64_t index = 0;  // the cycle's number, for messages
    uint32_t seq = 0;
    AppMode mode = kNormal;
    uint64_t threshold = 0;
    double started = 0;
    // client side of the connection
    int fd = -1;
    bool conn_over = false; // closed here or ended by the far side
    uint64_t sent = 0, received = 0;
    // the host's application
    // from its slot (refresh) and its events
    bool accepted = false, received_all = false, reset_done = false, exited = false, kill_sent = false;
    int32_t exit_status = 0;
    uint64_t app_checked = 0;
};

class Soak {
  public:
    explicit Soak(const Options &o) : opt_(o) {}
    int run(vqtest::AppLauncher &apps);

  private:
    [[noreturn]] void fail(const char *fmt, ...);
    void print_figures();
    bool start_cycle(Slot &s, uint64_t index);
    void handle_reports();
    void handle_event(const vqtest::AppEvent &e);
    // What the slot's application has checked and done so far.
    void refresh(Slot &s);
    void accept_on(Slot &s);
    void serve(Slot &s, short revents);
    void conn_ended(Slot &s);
    void finish_if_done(Slot &s);
    // Starts cycles while fewer than `cycles` have started or `seconds` have not passed, then
    // runs until every slot is idle.
    void run_phase(uint64_t cycles, double seconds, bool counted);
    void settle(long fds);
    void settle_stable();
    // A normal cycle is closed here once both ways are through and checked.
    void close_if_complete(Slot &s);

    Options opt_;
    vqtest::AppLauncher *apps_ = nullptr;
    std::vector<Slot> slots_;
    std::vector<int> strays_; // connections no cycle expects: must carry nothing and end
    uint64_t started_ = 0, done_ = 0, killed_ = 0, reset_ = 0, stray_count_ = 0;
    uint64_t phase_index_ = 0;
    bool counted_ = false;
    uint64_t bytes_checked_ = 0;
    long fds_start_ = 0, fds_end_ = 0;
    uint64_t rss_start_ = 0, rss_end_ = 0;
    double t0_ = 0, seconds_ = 0;
    uint8_t buf_[kChunk];
};

void Soak::print_figures()
{
    soak::Figures f{.cycles = done_, .killed = killed_, .reset = reset_, .live = opt_.live,
                    .seconds = seconds_, .bytes_checked = bytes_checked_,
                    .fds_start = fds_start_, .fds_end = fds_end_,
                    .rss_start = rss_start_, .rss_end = rss_end_};
    soak::print_figures("pcoip", f, SOAK_SANITIZED ? "sanitizer build" : !SOAK_CHECK_MEMORY ? "emulator" : nullptr);
}

void Soak::fail(const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    seconds_ = now_s() - t0_;
    fds_end_ = soak::descriptor_count(0);
    rss_end_ = soak::resident_kib(0);
    print_figures();
    soak::print_verdict("pcoip", text);
    // The plug-ins may be stuck: no teardown; the launcher and its applications end with
    // this process.
    _exit(1);
}

bool Soak::start_cycle(Slot &s, uint64_t index)
{
    uint32_t seq = s.seq + 1;
    uint64_t i = phase_index_++;
    uint64_t a = i * opt_.kill_percent / 100, b = (i + 1) * opt_.kill_percent / 100;
    AppMode mode = a == b ? kNormal : a % 2 == 0 ? kKill : kReset;
    uint64_t span = opt_.bytes / 2 > 0 ? opt_.bytes / 2 : 1;
    uint64_t threshold = opt_.bytes / 8 + 1 + soak::mix64(i ^ 0x5eed) % span;
    s = Slot{s.app, s.listen_fd};
    s.active = true;
    s.index = index;
    s.seq = seq;
    s.mode = mode;
    s.threshold = threshold;
    s.started = now_s();
    vqtest::AppRequest r{};
    r.id = r.slot = static_cast<uint32_t>(&s - slots_.data());
    r.app = s.app;
    r.mode = mode;
    r.listen_on = vqtest::AppListen::AgentPath;
    r.bytes = opt_.bytes;
    r.limit = threshold;
    r.seed_in = seed_of(s.app, seq, kUp);
    r.seed_out = seed_of(s.app, seq, kDown);
    if (!apps_->launch(r))
        fail("the application launcher is gone");
    return true;
}

void Soak::handle_reports()
{
    vqtest::AppEvent e;
    int got;
    while ((got = apps_->next_event(&e)) == 1)
        handle_event(e);
    if (got < 0)
        fail("the application launcher is gone");
}

void Soak::refresh(Slot &s)
{
    vqtest::AppSlot *a = apps_->slot(static_cast<uint32_t>(&s - slots_.data()));
    s.accepted = vqtest::app_slot_load(&a->accepted) != 0;
    s.app_checked = vqtest::app_slot_load(&a->received);
    s.received_all = s.mode == kNormal && s.app_checked == opt_.bytes;
    s.reset_done = vqtest::app_slot_load(&a->reset) != 0;
}

void Soak::handle_event(const vqtest::AppEvent &e)
{
    if (e.id >= slots_.size())
        fail("event of unknown slot %u", e.id);
    Slot &s = slots_[e.id];
    if (!s.active || s.exited)
        fail("event %d of app %u, whose cycle seq %u is not running", static_cast<int>(e.kind), s.app, s.seq);
    if (e.kind != vqtest::AppEventKind::Exited)
        return;
    s.exited = true;
    s.exit_status = e.status;
    // An application that gave up says why at once.
    if (WIFEXITED(e.status) && WEXITSTATUS(e.status) != vqtest::APP_OK) {
        refresh(s);
        char text[96];
        fail("cycle %llu (%s, app %u, seq %u): host application %s; it checked %llu bytes",
             (unsigned long long)s.index, app_mode_name(s.mode), s.app, s.seq,
             vqtest::app_status_text(e.status, text, sizeof text), (unsigned long long)s.app_checked);
    }
}

void Soak::accept_on(Slot &s)
{
    for (;;) {
        int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                fail("accept on app %u: %s", s.app, strerror(errno));
            return;
        }
        if (s.active && s.fd < 0 && !s.conn_over)
            s.fd = fd;
        else
            strays_.push_back(fd);
    }
}

void Soak::conn_ended(Slot &s)
{
    close(s.fd);
    s.fd = -1;
    // The application marks its accept in its slot before its end can travel here: a
    // connection it never took was an offer left over from an earlier scan, which the server
    // role could not connect.
    handle_reports();
    refresh(s);
    if (!s.accepted && s.received == 0) {
        stray_count_++;
        s.sent = 0;
        return;
    }
    s.conn_over = true;
    if (s.mode == kNormal)
        fail("cycle %llu (%s, app %u, seq %u): the connection ended early: received %llu, sent %llu of %llu",
             (unsigned long long)s.index, app_mode_name(s.mode), s.app, s.seq, (unsigned long long)s.received,
             (unsigned long long)s.sent, (unsigned long long)opt_.bytes);
}

void Soak::serve(Slot &s, short revents)
{
    uint64_t down = seed_of(s.app, s.seq, kDown), up = seed_of(s.app, s.seq, kUp);
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = read(s.fd, buf_, sizeof buf_);
        if (n > 0) {
            size_t bad = soak::pattern_check(down, s.received, buf_, static_cast<size_t>(n));
            if (bad != static_cast<size_t>(n))
                fail("cycle %llu (%s, app %u, seq %u): byte %llu from the host application differs",
                     (unsigned long long)s.index, app_mode_name(s.mode), s.app, s.seq,
                     (unsigned long long)(s.received + bad));
            s.received += static_cast<uint64_t>(n);
            bytes_checked_ += static_cast<uint64_t>(n);
            if (s.received > opt_.bytes)
                fail("cycle %llu (%s, app %u, seq %u): %llu bytes arrived, more than the %llu sent",
                     (unsigned long long)s.index, app_mode_name(s.mode), s.app, s.seq, (unsigned long long)s.received,
                     (unsigned long long)opt_.bytes);
            if (s.mode == kKill && !s.kill_sent && s.received >= s.threshold) {
                apps_->kill(static_cast<uint32_t>(&s - slots_.data()));
                s.kill_sent = true;
            }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            conn_ended(s);
            return;
        }
    }
    if (revents & POLLOUT) {
        size_t n = kChunk;
        if (opt_.bytes - s.sent < n)
            n = static_cast<size_t>(opt_.bytes - s.sent);
        if (n > 0) {
            soak::pattern_fill(up, s.sent, buf_, n);
            ssize_t w = send(s.fd, buf_, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                s.sent += static_cast<uint64_t>(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                conn_ended(s);
                return;
            }
        }
    }
    close_if_complete(s);
}

// Both ways through and the application has checked its side: the close ends the channel
// through both plug-ins and then the application.
void Soak::close_if_complete(Slot &s)
{
    refresh(s);
    if (s.fd >= 0 && s.mode == kNormal && s.received == opt_.bytes && s.sent == opt_.bytes && s.received_all) {
        close(s.fd);
        s.fd = -1;
        s.conn_over = true;
    }
}

void Soak::finish_if_done(Slot &s)
{
    if (!s.active || !s.conn_over || !s.exited)
        return;
    refresh(s);
    const char *wrong = nullptr;
    if (s.mode == kKill && !(WIFSIGNALED(s.exit_status) && WTERMSIG(s.exit_status) == SIGKILL))
        wrong = "the application was not killed";
    else if (s.mode != kKill && !(WIFEXITED(s.exit_status) && WEXITSTATUS(s.exit_status) == 0))
        wrong = "the application failed";
    else if (s.mode == kReset && !s.reset_done)
        wrong = "the application did not reset its socket";
    if (wrong)
        fail("cycle %llu (%s, app %u, seq %u): %s (wait status 0x%x)", (unsigned long long)s.index,
             app_mode_name(s.mode), s.app, s.seq, wrong, (unsigned)s.exit_status);
    bytes_checked_ += s.app_checked;
    s.active = false;
    if (counted_) {
        done_++;
        killed_ += s.mode == kKill;
        reset_ += s.mode == kReset;
    }
}

void Soak::run_phase(uint64_t cycles, double seconds, bool counted)
{
    counted_ = counted;
    phase_index_ = 0;
    double begin = now_s();
    uint64_t started = 0;
    auto more = [&] { return started < cycles || now_s() - begin < seconds; };
    double next_progress = begin + 10;
    std::vector<struct pollfd> fds;
    std::vector<int> owner; // slot index, -1: the launcher's events, -3 - i: listener i, -1000000 - i: stray i
    for (;;) {
        bool busy = false;
        for (Slot &s : slots_) {
            close_if_complete(s);
            finish_if_done(s);
            if (!s.active && more()) {
                start_cycle(s, started_++);
                started++;
            }
            busy = busy || s.active;
            if (s.active && now_s() - s.started > 90)
                fail("cycle %llu (%s, app %u, seq %u) hangs: %s; received %llu, sent %llu; application %s%s%s",
                     (unsigned long long)s.index, app_mode_name(s.mode), s.app, s.seq,
                     s.fd >= 0 ? "connected" : s.conn_over ? "closed" : "no connection came",
                     (unsigned long long)s.received, (unsigned long long)s.sent,
                     s.accepted ? "connected" : "not connected", s.exited ? ", exited" : "",
                     s.kill_sent ? ", kill sent" : "");
        }
        if (!busy)
            return;
        // The long form shows how it goes (on stderr: the figures stay on stdout).
        if (counted && now_s() >= next_progress) {
            fprintf(stderr, "soak pcoip: %.0f s: %llu cycles, %ld descriptors, resident %llu KiB\n",
                    now_s() - begin, (unsigned long long)done_, soak::descriptor_count(0),
                    (unsigned long long)soak::resident_kib(0));
            next_progress += 10;
        }
        fds.clear();
        owner.clear();
        fds.push_back({apps_->event_fd(), POLLIN, 0});
        owner.push_back(-1);
        for (size_t i = 0; i < slots_.size(); i++) {
            Slot &s = slots_[i];
            fds.push_back({s.listen_fd, POLLIN, 0});
            owner.push_back(-3 - static_cast<int>(i));
            if (s.fd >= 0) {
                bool want_write = s.sent < opt_.bytes;
                fds.push_back({s.fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0});
                owner.push_back(static_cast<int>(i));
            }
        }
        for (size_t i = 0; i < strays_.size(); i++) {
            fds.push_back({strays_[i], POLLIN, 0});
            owner.push_back(-1000000 - static_cast<int>(i));
        }
        int r = poll(fds.data(), fds.size(), 20);
        if (r < 0 && errno != EINTR)
            fail("poll: %s", strerror(errno));
        if (r <= 0)
            continue;
        std::vector<int> strays_over;
        for (size_t k = 0; k < fds.size(); k++) {
            if (!fds[k].revents)
                continue;
            int o = owner[k];
            if (o == -1) {
                handle_reports();
            } else if (o >= 0) {
                if (slots_[o].fd == fds[k].fd)
                    serve(slots_[o], fds[k].revents);
            } else if (o <= -1000000) {
                int fd = strays_[static_cast<size_t>(-1000000 - o)];
                ssize_t n = read(fd, buf_, sizeof buf_);
                if (n > 0)
                    fail("a connection of no cycle carried %zd bytes", n);
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    close(fd);
                    strays_over.push_back(fd);
                    stray_count_++;
                }
            } else {
                accept_on(slots_[static_cast<size_t>(-3 - o)]);
            }
        }
        for (int fd : strays_over)
            strays_.erase(std::find(strays_.begin(), strays_.end(), fd));
    }
}

// Closes made by the plug-ins' workers and threads may trail the last cycle by a moment:
// wait until the count comes back (bounded), and a little longer for strays.
void Soak::settle(long fds)
{
    double until = now_s() + 10;
    while (now_s() < until && (soak::descriptor_count(0) != fds || !strays_.empty())) {
        if (!strays_.empty()) {
            // Leftover offers end through both plug-ins; serve them until they do.
            for (size_t i = 0; i < strays_.size();) {
                ssize_t n = read(strays_[i], buf_, sizeof buf_);
                if (n > 0)
                    fail("a connection of no cycle carried %zd bytes", n);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    close(strays_[i]);
                    strays_.erase(strays_.begin() + static_cast<long>(i));
                    stray_count_++;
                } else {
                    i++;
                }
            }
        }
        usleep(20000);
    }
}

// After the warm-up: the count once it holds still for a moment.
void Soak::settle_stable()
{
    long last = soak::descriptor_count(0);
    for (int still = 0, rounds = 0; still < 10 && rounds < 500; rounds++) {
        settle(last);
        long now = soak::descriptor_count(0);
        still = now == last ? still + 1 : 0;
        last = now;
        usleep(10000);
    }
}

int Soak::run(vqtest::AppLauncher &apps)
{
    apps_ = &apps;
    t0_ = now_s();
    if (!((mkdir("/tmp/vqnl", 0755) == 0 || errno == EEXIST) &&
          (mkdir("/tmp/vqnl/srv", 0755) == 0 || errno == EEXIST)))
        fail("cannot make /tmp/vqnl/srv: %s", strerror(errno));

    // The client side's applications: abstract names, as the client role tries first.
    slots_.resize(opt_.live);
    for (uint32_t i = 0; i < opt_.live; i++) {
        Slot &s = slots_[i];
        s.app = 2000 + i;
        char path[sizeof(sockaddr_un::sun_path)];
        snprintf(path, sizeof path, "/tmp/vqnl/srv/%u", s.app);
        unlink(path); // a name left by an earlier run would be offered with nobody behind it
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        int n = snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "vqnl%u", s.app);
        s.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
        if (s.listen_fd < 0 || bind(s.listen_fd, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
            listen(s.listen_fd, 16) != 0)
            fail("cannot listen on the abstract name vqnl%u: %s", s.app, strerror(errno));
    }

    pcoiptest::Library lib(VQPCOIPBR_PATH);
    if (!lib.ok())
        fail("cannot load %s: %s", VQPCOIPBR_PATH, lib.error().c_str());
    auto server = std::make_unique<pcoiptest::Host>(lib.entries(), pcoiptest::Role::Server);
    auto client = std::make_unique<pcoiptest::Host>(lib.entries(), pcoiptest::Role::Client);
    // What passes is checked at the applications; the hosts keep none of it.
    server->set_record(false);
    client->set_record(false);
    pcoiptest::Host::link(*server, *client);
    if (server->init() != 1 || client->init() != 1)
        fail("the plug-in did not start");
    client->connect();
    server->connect();

    // Warm-up: three rounds over every slot and a tenth of the run, so that the start
    // figures include what the plug-ins and the hosts allocate once and keep (queue items,
    // pools and buffers at their largest, thread stacks, the log file, the server role's
    // record of every application it has seen).
    uint64_t warm = 3ull * opt_.live;
    if (opt_.seconds <= 0 && opt_.cycles / 10 > warm)
        warm = opt_.cycles / 10;
    run_phase(warm, opt_.seconds / 10, false);
    settle_stable();
    fds_start_ = soak::descriptor_count(0);
    rss_start_ = soak::resident_kib(0);
    fprintf(stderr, "soak pcoip: warm-up of %llu cycles took %.1f s\n", (unsigned long long)started_,
            now_s() - t0_);

    double begin = now_s();
    if (opt_.seconds > 0)
        run_phase(0, opt_.seconds, true);
    else
        run_phase(opt_.cycles, 0, true);
    seconds_ = now_s() - begin;
    settle(fds_start_);
    fds_end_ = soak::descriptor_count(0);
    rss_end_ = soak::resident_kib(0);

    std::string verdict;
    if (fds_end_ != fds_start_)
        verdict = "descriptors " + std::to_string(fds_start_) + " at the start, " + std::to_string(fds_end_) +
                  " at the end";
    if (verdict.empty() && SOAK_CHECK_MEMORY && soak::resident_grew(rss_start_, rss_end_))
        verdict = "resident memory grew from " + std::to_string(rss_start_) + " KiB to " +
                  std::to_string(rss_end_) + " KiB";
    print_figures();
    if (stray_count_ > 0)
        printf("soak pcoip: (offers left over from a scan and refused: %llu)\n", (unsigned long long)stray_count_);
    if (!verdict.empty()) {
        soak::print_verdict("pcoip", verdict);
        _exit(1);
    }
    fflush(stdout);

    // A clean teardown, so that the sanitizers see the whole life of both plug-ins.
    if (server->exit() != 1 || client->exit() != 1) {
        return soak::print_verdict("pcoip", "the plug-in's exit failed");
    }
    server.reset();
    client.reset();
    for (Slot &s : slots_)
        close(s.listen_fd);
    return soak::print_verdict("pcoip", "");
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    if (!soak::parse_options(argc, argv, &opt))
        return soak::usage("vq-soak-pcoip", "");
    signal(SIGPIPE, SIG_IGN);
#ifdef __GLIBC__
    // One malloc arena for every thread. With the default, the C library makes another arena
    // whenever threads contend for one, and each keeps freed memory resident: how many there
    // are depends on how the threads happen to meet, which a loaded machine changes. The
    // resident figure then grew by up to 4.7 MiB between the warm-up and the end of the short
    // soak under load with nothing leaking (0.7-1.8 MiB with one arena), and failed the check.
    mallopt(M_ARENA_MAX, 1);
#endif
    // About six descriptors per live channel here (both plug-ins' sockets and wake-ups, the
    // client side's socket and listener): many channels need more than the usual 1024.
    struct rlimit nofile;
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    // The applications' launcher first, while this process has no other thread and no
    // descriptor of the plug-ins.
    static vqtest::AppLauncher apps;
    if (!apps.start(static_cast<uint32_t>(opt.live))) {
        printf("soak pcoip: FAILED: cannot start the application launcher: %s\n", strerror(errno));
        return 1;
    }
    static Soak soak(opt);
    return soak.run(apps);
}
