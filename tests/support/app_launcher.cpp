#include "app_launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "appaddr.h"

namespace vqtest {

// ---- the byte pattern ----

uint64_t mix64(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

namespace {

uint64_t pattern_word(uint64_t seed, uint64_t word)
{
    return mix64(seed ^ (word * 0xd6e8feb86659fd93ull));
}

} // namespace

uint64_t pattern_seed(uint64_t channel, int direction)
{
    return mix64(channel << 1 | static_cast<uint64_t>(direction & 1));
}

void pattern_fill(uint64_t seed, uint64_t offset, uint8_t *out, size_t n)
{
    for (size_t i = 0; i < n;) {
        uint64_t k = offset + i;
        uint64_t w = pattern_word(seed, k >> 3);
        for (unsigned b = static_cast<unsigned>(k & 7); b < 8 && i < n; ++b, ++i)
            out[i] = static_cast<uint8_t>(w >> (8 * b));
    }
}

size_t pattern_check(uint64_t seed, uint64_t offset, const uint8_t *data, size_t n)
{
    for (size_t i = 0; i < n;) {
        uint64_t k = offset + i;
        uint64_t w = pattern_word(seed, k >> 3);
        for (unsigned b = static_cast<unsigned>(k & 7); b < 8 && i < n; ++b, ++i) {
            if (data[i] != static_cast<uint8_t>(w >> (8 * b)))
                return i;
        }
    }
    return n;
}

// ---- names ----

const char *app_mode_name(AppMode mode)
{
    switch (mode) {
    case AppMode::AppCloses:
        return "closed by the application";
    case AppMode::PeerCloses:
        return "closed by the agent";
    case AppMode::Reset:
        return "reset by the application";
    case AppMode::Killed:
        return "application killed";
    case AppMode::Echo:
        return "idle echo";
    }
    return "?";
}

const char *app_exit_text(int code)
{
    switch (code) {
    case APP_OK:
        return "done";
    case APP_NO_LISTEN:
        return "could not listen";
    case APP_NO_PEER:
        return "was never connected";
    case APP_STALLED:
        return "saw no progress for 120 s";
    case APP_EXTRA_BYTES:
        return "received more bytes than were sent";
    case APP_WRONG_BYTE:
        return "received a byte out of place";
    case APP_EARLY_END:
        return "saw its stream end early";
    case APP_IO_ERROR:
        return "failed to read or write";
    default:
        return "ended unexpectedly";
    }
}

const char *app_status_text(int status, char *buf, size_t size)
{
    if (WIFSIGNALED(status))
        snprintf(buf, size, "was ended by signal %d", WTERMSIG(status));
    else if (WIFEXITED(status))
        snprintf(buf, size, "%s (exit %d)", app_exit_text(WEXITSTATUS(status)),
                 WEXITSTATUS(status));
    else
        snprintf(buf, size, "ended with status %d", status);
    return buf;
}

void app_slot_claim(AppSlot *slot, uint64_t owner)
{
    __atomic_store_n(&slot->received, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&slot->bad, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&slot->accepted, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&slot->finished, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&slot->reset, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&slot->failure, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&slot->owner, owner, __ATOMIC_RELEASE);
}

namespace {

// ---- an application ----

const int kStallMs = 120000; // no progress for this long: the application gives up
const size_t kChunk = 32 * 1024;
const int kGoesOn = -1; // a connection step's result while the connection lasts

AppSlot *g_slots = nullptr;
uint32_t g_slot_count = 0;
uint8_t g_buf[kChunk];

int64_t now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool write_whole(int fd, const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n != 0) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

struct Conn {
    int fd = -1;
    AppHello h{};          // what the connection does: from the request or from its hello
    size_t hello_got = 0;  // hello: its bytes in so far
    AppSlot *slot = nullptr; // null until the hello is in
    uint64_t received = 0, sent = 0;
    bool finished = false;
    std::vector<uint8_t> echo; // Echo: bytes read, not yet written back
    int64_t progress = 0;      // when bytes last moved

    AppMode mode() const { return static_cast<AppMode>(h.mode); }
    // A slot reused by a later cycle is no longer this connection's to write.
    bool owns() const { return slot != nullptr && app_slot_load(&slot->owner) == h.owner; }
    void put(uint64_t *field, uint64_t v) const
    {
        if (owns())
            __atomic_store_n(field, v, __ATOMIC_RELEASE);
    }
    void put(uint32_t *field, uint32_t v) const
    {
        if (owns())
            __atomic_store_n(field, v, __ATOMIC_RELEASE);
    }
    // The bytes it may have sent by now. A closing stream holds its last byte back until
    // every byte of the peer has arrived: a peer that has all of them knows that the
    // application has all of its own.
    uint64_t may_send() const
    {
        switch (mode()) {
        case AppMode::Reset:
            return std::min(h.limit, h.bytes);
        case AppMode::AppCloses:
        case AppMode::PeerCloses:
            return h.bytes == 0 || received == h.bytes ? h.bytes : h.bytes - 1;
        default:
            return h.bytes;
        }
    }
    bool reset_due() const
    {
        return mode() == AppMode::Reset && received >= h.limit && sent >= may_send();
    }
};

int conn_ended(const Conn &c)
{
    if (c.mode() == AppMode::Echo)
        return APP_OK;
    if (c.mode() == AppMode::PeerCloses && c.received == c.h.bytes && c.sent == c.h.bytes)
        return APP_OK;
    return APP_EARLY_END;
}

// The hello's bytes; a stream that does not start with one ends here.
int take_hello(Conn &c, size_t n)
{
    memcpy(reinterpret_cast<uint8_t *>(&c.h) + c.hello_got, g_buf, n);
    c.hello_got += n;
    if (c.hello_got < sizeof c.h)
        return kGoesOn;
    if (c.h.magic != kAppHelloMagic || c.h.slot >= g_slot_count ||
        c.h.mode > static_cast<uint32_t>(AppMode::Echo))
        return APP_WRONG_BYTE;
    c.slot = &g_slots[c.h.slot];
    c.put(&c.slot->accepted, 1u);
    return kGoesOn;
}

int conn_read(Conn &c)
{
    size_t want = sizeof g_buf;
    if (c.slot == nullptr)
        want = sizeof c.h - c.hello_got;
    else if (c.mode() == AppMode::Reset)
        want = static_cast<size_t>(std::min<uint64_t>(want, c.h.limit - std::min(c.h.limit, c.received)));
    if (want == 0)
        return kGoesOn; // a resetting application leaves the rest unread
    ssize_t n = recv(c.fd, g_buf, want, 0);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR ? kGoesOn : APP_IO_ERROR;
    if (n == 0)
        return conn_ended(c);
    size_t m = static_cast<size_t>(n);
    if (c.slot == nullptr)
        return take_hello(c, m);
    c.progress = now_ms();
    if (c.mode() == AppMode::Echo) {
        c.echo.insert(c.echo.end(), g_buf, g_buf + m);
        c.received += m;
        c.put(&c.slot->received, c.received);
        return kGoesOn;
    }
    size_t good = pattern_check(c.h.seed_in, c.received, g_buf, m);
    if (c.received + good > c.h.bytes)
        good = static_cast<size_t>(c.h.bytes - c.received);
    if (good < m) {
        c.put(&c.slot->received, c.received + good);
        c.put(&c.slot->bad, c.received + good + 1);
        return c.received + m > c.h.bytes ? APP_EXTRA_BYTES : APP_WRONG_BYTE;
    }
    c.received += m;
    c.put(&c.slot->received, c.received);
    return kGoesOn;
}

int conn_write(Conn &c)
{
    if (c.mode() == AppMode::Echo) {
        while (!c.echo.empty()) {
            ssize_t w = send(c.fd, c.echo.data(), c.echo.size(), MSG_NOSIGNAL);
            if (w < 0)
                return errno == EAGAIN || errno == EINTR ? kGoesOn : APP_IO_ERROR;
            c.echo.erase(c.echo.begin(), c.echo.begin() + w);
        }
        return kGoesOn;
    }
    uint64_t target = c.may_send();
    while (c.sent < target) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, target - c.sent));
        pattern_fill(c.h.seed_out, c.sent, g_buf, n);
        ssize_t w = send(c.fd, g_buf, n, MSG_NOSIGNAL);
        if (w < 0)
            return errno == EAGAIN || errno == EINTR ? kGoesOn : APP_IO_ERROR;
        c.sent += static_cast<uint64_t>(w);
        c.progress = now_ms();
    }
    return kGoesOn;
}

// After a read or a write: the end its mode gives the connection.
int conn_progress(Conn &c)
{
    if (c.slot == nullptr || c.mode() == AppMode::Echo)
        return kGoesOn;
    if (c.reset_due()) {
        // A UNIX socket closed with bytes unread is what makes the peer's read fail; the
        // linger of 0 makes it a reset over TCP too. Unread bytes come unless the peer has
        // nothing more to send.
        if (c.h.limit < c.h.bytes) {
            uint8_t b;
            ssize_t n = recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0)
                return APP_EARLY_END;
            if (n < 0)
                return errno == EAGAIN || errno == EINTR ? kGoesOn : APP_IO_ERROR;
        }
        linger lg{1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        c.put(&c.slot->reset, 1u);
        return APP_OK;
    }
    if (c.finished || c.mode() == AppMode::Reset || c.received != c.h.bytes || c.sent != c.h.bytes)
        return kGoesOn;
    c.finished = true;
    c.put(&c.slot->finished, 1u);
    // The others wait for their peer's close or their SIGKILL.
    return c.mode() == AppMode::AppCloses ? APP_OK : kGoesOn;
}

int conn_serve(Conn &c, short revents)
{
    int r = kGoesOn;
    if (revents & (POLLIN | POLLHUP | POLLERR))
        r = conn_read(c);
    if (r == kGoesOn && c.slot != nullptr)
        r = conn_write(c);
    if (r == kGoesOn)
        r = conn_progress(c);
    return r;
}

int app_listen(const AppRequest &r, sockaddr_un *a)
{
    bool abstract = r.listen_on == AppListen::Abstract;
    socklen_t len = appaddr_sockaddr(a, abstract, abstract ? APP_ABSTRACT_PREFIX : AGENT_SOCKET_DIR,
                                     r.app);
    if (!abstract)
        unlink(a->sun_path); // a name left by an earlier run would be offered with nobody behind it
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(a), len) != 0 ||
        listen(fd, r.hello ? 1024 : 4) != 0)
        return -1;
    return fd;
}

// An application: serves its connection (or, with hello, every connection that comes) on the
// listener its launcher made, in one poll loop.
[[noreturn]] void app_main(const AppRequest &r, int listener, const sockaddr_un &addr)
{
    // Only the one-connection applications of a finite stream give up on their own.
    bool may_stall = !r.hello && r.mode != AppMode::Echo;
    int64_t listening_since = now_ms();
    std::vector<Conn> conns;
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        if (listener >= 0)
            fds.push_back({listener, POLLIN, 0});
        size_t first = fds.size();
        for (const Conn &c : conns) {
            bool out = c.slot != nullptr && (c.mode() == AppMode::Echo ? !c.echo.empty() : c.sent < c.may_send());
            // A resetting application past its reads looks for the peer's bytes again only
            // once it is due to reset.
            bool in = !(c.mode() == AppMode::Reset && c.slot != nullptr && c.received >= c.h.limit &&
                        !c.reset_due());
            fds.push_back({c.fd, static_cast<short>((in ? POLLIN : 0) | (out ? POLLOUT : 0)), 0});
        }
        int n = poll(fds.data(), fds.size(), 200);
        if (n < 0 && errno != EINTR)
            _exit(APP_IO_ERROR);
        int64_t now = now_ms();
        for (size_t i = conns.size(); i-- > 0;) {
            Conn &c = conns[i];
            short revents = n > 0 ? fds[first + i].revents : 0;
            int end = revents != 0 || c.reset_due() ? conn_serve(c, revents) : kGoesOn;
            if (end == kGoesOn && may_stall && now - c.progress > kStallMs)
                end = APP_STALLED;
            if (end == kGoesOn)
                continue;
            if (end != APP_OK && c.slot != nullptr)
                c.put(&c.slot->failure, static_cast<uint32_t>(end));
            close(c.fd);
            if (!r.hello)
                _exit(end);
            conns.erase(conns.begin() + static_cast<ptrdiff_t>(i));
        }
        if (listener >= 0 && n > 0 && fds[0].revents != 0) {
            int fd;
            while ((fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                Conn c;
                c.fd = fd;
                c.progress = now;
                if (!r.hello) {
                    c.h = AppHello{kAppHelloMagic, r.slot, 0, r.bytes, r.limit,
                                   r.seed_in, r.seed_out, static_cast<uint32_t>(r.mode), 0};
                    c.slot = &g_slots[r.slot];
                    c.put(&c.slot->accepted, 1u);
                    // One channel per application; a path is offered once, and the next
                    // cycle's application puts it back.
                    close(listener);
                    listener = -1;
                    if (r.listen_on == AppListen::AgentPath)
                        unlink(addr.sun_path);
                }
                conns.push_back(std::move(c));
                if (listener < 0)
                    break;
            }
        }
        if (listener >= 0 && may_stall && now - listening_since > kStallMs)
            _exit(APP_NO_PEER);
    }
}

// ---- the launcher ----

enum : uint32_t { kLaunch = 1, kKill = 2 };
struct Request {
    uint32_t op;
    uint32_t pad;
    AppRequest app; // kKill: its id only
};

struct Child {
    pid_t pid;
    uint32_t id;
};

// An application ends with the process that forked it, also when that one ended before the
// request was made.
void die_with(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(0);
}

// The launcher listens before it forks: the application is Ready before it first runs, so
// that a soak waiting for it does not wait for the scheduler too.
void launch_one(const AppRequest &r, int requests, int events, std::vector<Child> &children)
{
    sockaddr_un addr;
    int listener = app_listen(r, &addr);
    if (listener < 0) {
        AppEvent e{r.id, AppEventKind::Exited, -1, APP_NO_LISTEN << 8};
        write_whole(events, &e, sizeof e);
        return;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        die_with(parent);
        close(requests);
        close(events);
        app_main(r, listener, addr);
    }
    close(listener);
    AppEvent e{r.id, AppEventKind::Exited, -1, 127 << 8}; // a failed fork: as exit 127
    if (pid > 0) {
        children.push_back({pid, r.id});
        e = AppEvent{r.id, AppEventKind::Ready, pid, 0};
    }
    write_whole(events, &e, sizeof e);
}

// Forks one application per request, kills on request and reports every exit; ends (and
// takes the applications with it) once the soak closes its requests.
[[noreturn]] void launcher_main(int requests, int events)
{
    signal(SIGPIPE, SIG_IGN);
    std::vector<Child> children;
    unsigned char buf[64 * sizeof(Request)];
    size_t have = 0;
    bool open = true;
    while (open) {
        pollfd p{requests, POLLIN, 0};
        // Exits are looked for at least this often.
        if (poll(&p, 1, 5) > 0) {
            ssize_t n = read(requests, buf + have, sizeof buf - have);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                open = false;
            if (n > 0)
                have += static_cast<size_t>(n);
            size_t off = 0;
            for (; have - off >= sizeof(Request); off += sizeof(Request)) {
                Request q;
                memcpy(&q, buf + off, sizeof q);
                if (q.op == kLaunch) {
                    launch_one(q.app, requests, events, children);
                    continue;
                }
                // Only a child not yet reaped: its pid cannot have been reused.
                for (const Child &c : children)
                    if (c.id == q.app.id)
                        ::kill(c.pid, SIGKILL);
            }
            memmove(buf, buf + off, have - off);
            have -= off;
        }
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            for (size_t i = 0; i < children.size(); ++i) {
                if (children[i].pid != pid)
                    continue;
                AppEvent e{children[i].id, AppEventKind::Exited, pid, status};
                write_whole(events, &e, sizeof e);
                children.erase(children.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
        }
    }
    for (const Child &c : children)
        ::kill(c.pid, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    _exit(0);
}

} // namespace

bool AppLauncher::start(uint32_t slots)
{
    slots_size_ = sizeof(AppSlot) * (slots > 0 ? slots : 1);
    void *m = mmap(nullptr, slots_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return false;
    slots_ = static_cast<AppSlot *>(m);
    g_slots = slots_;
    g_slot_count = slots;
    int req[2], ev[2];
    if (pipe2(req, O_CLOEXEC) != 0)
        return false;
    if (pipe2(ev, O_CLOEXEC) != 0) {
        close(req[0]);
        close(req[1]);
        return false;
    }
    fflush(nullptr);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        die_with(parent);
        close(req[1]);
        close(ev[0]);
        launcher_main(req[0], ev[1]);
    }
    close(req[0]);
    close(ev[1]);
    if (pid_ < 0) {
        close(req[1]);
        close(ev[0]);
        return false;
    }
    requests_ = req[1];
    events_ = ev[0];
    fcntl(events_, F_SETFL, O_NONBLOCK);
    return true;
}

AppLauncher::~AppLauncher()
{
    if (requests_ >= 0)
        close(requests_);
    if (pid_ > 0)
        waitpid(pid_, nullptr, 0);
    if (events_ >= 0)
        close(events_);
    if (slots_ != nullptr)
        munmap(slots_, slots_size_);
}

bool AppLauncher::launch(const AppRequest &request)
{
    if (!request.hello)
        app_slot_claim(slots_ + request.slot, 0);
    Request q{kLaunch, 0, request};
    return write_whole(requests_, &q, sizeof q);
}

bool AppLauncher::kill(uint32_t id)
{
    Request q{kKill, 0, AppRequest{}};
    q.app.id = id;
    return write_whole(requests_, &q, sizeof q);
}

int AppLauncher::next_event(AppEvent *e, int max_ms)
{
    bool alive = true;
    if (have_ < sizeof *e) {
        pollfd p{events_, POLLIN, 0};
        if (max_ms != 0)
            while (poll(&p, 1, max_ms) < 0 && errno == EINTR) {
            }
        for (;;) {
            ssize_t n = read(events_, buf_ + have_, sizeof buf_ - have_);
            if (n > 0) {
                have_ += static_cast<size_t>(n);
                if (have_ == sizeof buf_)
                    break;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            alive = n < 0 && errno == EAGAIN;
            break;
        }
    }
    if (have_ < sizeof *e)
        return alive ? 0 : -1;
    memcpy(e, buf_, sizeof *e);
    have_ -= sizeof *e;
    memmove(buf_, buf_ + sizeof *e, have_);
    return 1;
}

} // namespace vqtest
