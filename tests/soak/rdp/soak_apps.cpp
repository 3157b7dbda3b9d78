/*
 * Runs the host applications of the RDP soak in a forked process. AppHost listens on the abstract
 * name "vqnl<id>" and forks a Host, then talks to it over two pipes: a Command goes down one and
 * an int32 result comes back on the other. Spawned applications are further forks of the Host;
 * each takes one connection on its own name and then exits. Every connection starts with a Hello
 * that names a Slot in memory from map_slots. The application checks the incoming pattern,
 * publishes its progress there with atomic stores, and sends its own pattern until its mode ends
 * the stream.
 */
#include "soak_apps.h"

#include "soak_support.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace soak {

const char *mode_name(Mode mode)
{
    switch (mode) {
    case Mode::AppClose:
        return "closed by the application";
    case Mode::AgentClose:
        return "closed by the agent";
    case Mode::Reset:
        return "reset by the application";
    case Mode::Kill:
        return "application killed";
    }
    return "?";
}

// The mapping is anonymous and shared, so only processes forked after this call see the same
// slots. They must therefore be mapped before the AppHost is built. The pages start zeroed;
// nullptr means mmap failed.
Slot *map_slots(size_t count)
{
    void *p = mmap(nullptr, count * sizeof(Slot), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<Slot *>(p);
}

namespace {

enum : uint32_t { kSpawn = 1, kKill = 2 };
struct Command {
    uint32_t op;
    // The Host answers every Command with one int32: a pid or 0 on success, a negative errno on
    // failure.
    uint32_t arg; // kSpawn: the application id; kKill: the pid
};

// Set by the AppHost constructor before it forks, so the Host and every application it spawns
// inherit these values; conn_read bounds the Hello's slot index by g_slot_count.
Slot *g_slots = nullptr;
size_t g_slot_count = 0;

// A forked application ends with the process that forked it, also when that one ended before
// the request was made.
void die_with(pid_t parent)
{
    // If the parent ended between fork and prctl, the death signal was armed too late and would
    // never come; the getppid check catches that case.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(0);
}

int listen_abstract(uint32_t app_id)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zero-initialised address leaves sun_path[0] as 0, which makes the name abstract. The
    // length counts no trailing NUL: for app 2000 the name "vqnl2000" gives n = 8, so len = offset
    // + 1 + 8. Returns the descriptor, or a negative errno.
    int n = snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "vqnl%u", app_id);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, 1024) != 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    return fd;
}

// One application connection: the Hello first, then the checked stream in and the pattern
// out, as the Hello's mode says.
struct Conn {
    int fd = -1;
    Hello hello{};
    size_t hello_got = 0;
    Slot *slot = nullptr; // set by the Hello
    uint64_t seed_in = 0, seed_out = 0;
    uint64_t received = 0, sent = 0;
    uint64_t checked = 0; // received bytes up to the first wrong one
    bool finished = false;

    uint64_t target() const
    {
        // A Reset application sends only up to the limit and then resets; every other mode sends
        // all of the Hello's bytes.
        return static_cast<Mode>(hello.mode) == Mode::Reset ? hello.limit : hello.bytes;
    }
    // The slot may already hold a later cycle; a connection of an older cycle then writes nothing
    // into it.
    bool mine() const { return __atomic_load_n(&slot->cycle, __ATOMIC_ACQUIRE) == hello.cycle; }
};

uint8_t g_buf[65536];

// Reads what is there; false once the connection has ended.
bool conn_read(Conn &c)
{
    ssize_t n = recv(c.fd, g_buf, sizeof g_buf, 0);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    if (n == 0)
        return false;
    size_t off = 0, size = static_cast<size_t>(n);
    // A Hello can arrive split over several reads; any bytes after it in the same read are stream
    // data, starting at off.
    if (c.hello_got < sizeof(Hello)) {
        size_t m = std::min(size, sizeof(Hello) - c.hello_got);
        memcpy(reinterpret_cast<uint8_t *>(&c.hello) + c.hello_got, g_buf, m);
        c.hello_got += m;
        off = m;
        if (c.hello_got < sizeof(Hello))
            return true;
        // A stream that does not start with a Hello ends here: the agent sees a CLOSE it did
        // not expect.
        if (c.hello.magic != kHelloMagic || c.hello.slot >= g_slot_count)
            return false;
        c.slot = &g_slots[c.hello.slot];
        c.seed_in = pattern_seed(c.hello.cycle, 0);
        c.seed_out = pattern_seed(c.hello.cycle, 1);
    }
    size_t m = size - off;
    if (m == 0 || !c.mine())
        return true;
    // Checking stops at the first wrong byte, because checked then stays behind received. Bytes
    // past hello.bytes count as wrong: with bytes = 1000, received = 990 and 20 matching bytes,
    // good is cut to 10, checked becomes 1000 and bad 1001. bad is one past the last good byte, so
    // it is never 0.
    if (c.checked == c.received) {
        size_t good = pattern_check(c.seed_in, c.received, g_buf + off, m);
        if (c.received + good > c.hello.bytes)
            good = static_cast<size_t>(c.hello.bytes - c.received);
        c.checked += good;
        if (good < m)
            __atomic_store_n(&c.slot->bad, c.checked + 1, __ATOMIC_RELEASE);
        __atomic_store_n(&c.slot->received, c.checked, __ATOMIC_RELEASE);
    }
    c.received += m;
    return true;
}

// Writes pattern bytes while the socket takes them; false once the connection has ended
// (also by the reset of its mode).
bool conn_write(Conn &c)
{
    uint64_t target = c.target();
    while (c.sent < target) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(16384, target - c.sent));
        pattern_fill(c.seed_out, c.sent, g_buf, n);
        // The socket is non-blocking (accepted with SOCK_NONBLOCK), so a full buffer ends the loop
        // with EAGAIN and POLLOUT resumes it later.
        ssize_t w = send(c.fd, g_buf, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EAGAIN || errno == EINTR)
                break;
            return false;
        }
        c.sent += static_cast<uint64_t>(w);
    }
    // A zero linger makes the close that follows in Host::run reset the connection instead of
    // ending it normally.
    if (static_cast<Mode>(c.hello.mode) == Mode::Reset && c.sent == target) {
        linger lg{1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        return false;
    }
    return true;
}

// After a read or a write: the application's end of a full stream.
bool conn_progress(Conn &c)
{
    Mode mode = static_cast<Mode>(c.hello.mode);
    // Reset streams, and connections still without a Hello, never finish here.
    if (c.slot == nullptr || mode == Mode::Reset || c.finished)
        return true;
    if (c.received != c.hello.bytes || c.sent != c.hello.bytes)
        return true;
    c.finished = true;
    if (c.mine())
        __atomic_store_n(&c.slot->finished, 1u, __ATOMIC_RELEASE);
    // The others wait for the end of the stream from the plug-in (or for SIGKILL).
    return mode != Mode::AppClose;
}

struct Host {
    int command = -1, reply = -1, listener = -1;
    bool once = false; // a spawned application: one connection, then exit
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<pid_t> children;

    [[noreturn]] void run();
    void handle_command();
    void spawn(uint32_t app_id);
    void accept_all();
    void reap();
};

// Kills and waits for every spawned application, so none outlives the Host.
[[noreturn]] void exit_host(Host &h)
{
    for (pid_t pid : h.children)
        kill(pid, SIGKILL);
    for (pid_t pid : h.children)
        waitpid(pid, nullptr, 0);
    _exit(0);
}

void Host::reap()
{
    int status;
    pid_t pid;
    // Removes each reaped pid, so children holds only pids that have not been reaped yet;
    // handle_command relies on this.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
        children.erase(std::remove(children.begin(), children.end(), pid), children.end());
}

void Host::spawn(uint32_t app_id)
{
    int32_t result;
    // The name is bound before the fork, so it already exists when the reply reaches the caller.
    // The Host closes its own copy, leaving the child as the only listener.
    int fd = listen_abstract(app_id);
    if (fd < 0) {
        result = fd;
    } else {
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            die_with(parent);
            // Only the new listener: the others' sockets must end when they do.
            close(command);
            close(reply);
            close(listener);
            for (auto &c : conns)
                close(c->fd);
            conns.clear();
            children.clear();
            command = reply = -1;
            listener = fd;
            once = true;
            run();
        }
        result = pid < 0 ? -errno : pid;
        close(fd);
        if (pid > 0)
            children.push_back(pid);
    }
    if (write(reply, &result, sizeof result) != sizeof result)
        exit_host(*this);
}

void Host::handle_command()
{
    Command cmd;
    ssize_t n = read(command, &cmd, sizeof cmd);
    if (n != sizeof cmd)
        exit_host(*this); // the soak has ended
    if (cmd.op == kSpawn) {
        spawn(cmd.arg);
        return;
    }
    // Only a child not yet reaped: its pid cannot have been reused.
    reap();
    pid_t pid = static_cast<pid_t>(cmd.arg);
    int32_t result = -ESRCH;
    if (std::find(children.begin(), children.end(), pid) != children.end())
        result = kill(pid, SIGKILL) == 0 ? 0 : -errno;
    if (write(reply, &result, sizeof result) != sizeof result)
        exit_host(*this);
}

void Host::accept_all()
{
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Any failure ends the loop, EAGAIN included once no connection is pending.
        if (fd < 0)
            return;
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        conns.push_back(std::move(c));
        // Closing the listener drops the abstract name, so a spawned application never takes a
        // second connection.
        if (once) {
            close(listener);
            listener = -1;
            return;
        }
    }
}

void Host::run()
{
    signal(SIGPIPE, SIG_IGN);
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        if (command >= 0)
            fds.push_back({command, POLLIN, 0});
        if (listener >= 0)
            fds.push_back({listener, POLLIN, 0});
        size_t first = fds.size();
        for (auto &c : conns) {
            short ev = POLLIN;
            // POLLOUT is asked for only when there is a Hello and something left to send;
            // otherwise a writable socket would wake poll on every pass.
            if (c->slot != nullptr && c->sent < c->target())
                ev |= POLLOUT;
            fds.push_back({c->fd, ev, 0});
        }
        // The 200 ms timeout lets reap run even while nothing happens.
        int r = poll(fds.data(), fds.size(), 200);
        if (r < 0 && errno != EINTR)
            exit_host(*this);
        if (!once)
            reap();
        if (r <= 0)
            continue;
        // Connections first: the indexes below refer to this pass's list.
        std::vector<size_t> ended;
        for (size_t i = first; i < fds.size(); ++i) {
            Conn &c = *conns[i - first];
            bool alive = true;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                alive = conn_read(c);
            if (alive && c.slot != nullptr)
                alive = conn_write(c) && conn_progress(c);
            if (!alive)
                ended.push_back(i - first);
        }
        // Erasing from the back keeps the earlier recorded indexes valid.
        for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
            close(conns[*it]->fd);
            conns.erase(conns.begin() + static_cast<long>(*it));
        }
        // A spawned application exits once its single connection is over.
        if (once && listener < 0 && conns.empty())
            _exit(0);
        for (size_t i = 0; i < first; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == command)
                handle_command();
            else if (fds[i].fd == listener)
                accept_all();
        }
    }
}

// True only if fd becomes readable within max_ms; each EINTR restarts the full wait.
bool wait_readable(int fd, int max_ms)
{
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, max_ms);
    } while (r < 0 && errno == EINTR);
    return r == 1;
}

} // namespace

// On any failure error_ is set. If a pipe fails, the method returns before command_ and reply_ are
// assigned.
AppHost::AppHost(uint32_t app_id, Slot *slots, size_t slot_count)
{
    g_slots = slots;
    g_slot_count = slot_count;
    int cmd[2], rep[2];
    if (pipe2(cmd, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    if (pipe2(rep, O_CLOEXEC) != 0) {
        close(cmd[0]);
        close(cmd[1]);
        error_ = "pipe failed";
        return;
    }
    // Listening before the fork: the name is there when the constructor returns.
    int fd = listen_abstract(app_id);
    if (fd < 0) {
        error_ = "cannot listen on the application's name";
    } else {
        // Flushing first keeps buffered output from being copied into the child.
        fflush(nullptr);
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            die_with(parent);
            close(cmd[1]);
            close(rep[0]);
            Host h;
            h.command = cmd[0];
            h.reply = rep[1];
            h.listener = fd;
            h.run();
        }
        if (pid < 0)
            error_ = "fork failed";
        else
            pid_ = pid;
        close(fd);
    }
    // The parent keeps only the write end of the commands and the read end of the replies. Closing
    // command_ later gives the Host end of file, which handle_command turns into exit_host.
    close(cmd[0]);
    close(rep[1]);
    command_ = cmd[1];
    reply_ = rep[0];
}

AppHost::~AppHost()
{
    // Closing the command pipe makes the Host kill and wait for its applications and exit; the
    // waitpid then collects it.
    close(command_);
    close(reply_);
    if (pid_ > 0)
        waitpid(pid_, nullptr, 0);
}

namespace {

// Sends one request and reads one reply. A short write or read gives -EPIPE, and no reply within
// 10 s gives -ETIMEDOUT.
int32_t ask(int command, int reply, Command cmd)
{
    if (write(command, &cmd, sizeof cmd) != sizeof cmd)
        return -EPIPE;
    int32_t result;
    if (!wait_readable(reply, 10000))
        return -ETIMEDOUT;
    if (read(reply, &result, sizeof result) != sizeof result)
        return -EPIPE;
    return result;
}

} // namespace

pid_t AppHost::spawn(uint32_t app_id)
{
    int32_t r = ask(command_, reply_, {kSpawn, app_id});
    // Any result that is not a pid becomes -1.
    return r > 0 ? static_cast<pid_t>(r) : -1;
}

bool AppHost::kill_app(pid_t pid)
{
    // True only if the pid is an unreaped child of the Host and kill succeeded; otherwise the Host
    // replies -ESRCH or the errno.
    return ask(command_, reply_, {kKill, static_cast<uint32_t>(pid)}) == 0;
}

} // namespace soak
