/*
 * Runs the soak's applications in a forked launcher process, which forks one application per
 * request and reports their events through a pipe. Launcher::start maps the shared AppSlot array,
 * makes a request pipe and an event pipe and forks launcher_main. launch zeroes the request's slot
 * and writes its AppSpec down the request pipe, and read_more pulls event bytes into buf_ without
 * blocking. Each application listens on an abstract socket named after its app number, sends
 * Ready, accepts one connection and then echoes or streams the pattern both ways. It publishes its
 * received count in its slot and ends with an exit code that app_exit_text names, which the
 * launcher reports as Exited.
 */
#include "apps.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "soak_support.h"

namespace soakws {

using soak::pattern_check;
using soak::pattern_fill;
using soak::pattern_seed;

namespace {

const int STALL_MS = 60000; // no progress for this long: the application gives up
const size_t CHUNK = 32 * 1024;

bool write_whole(int fd, const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    // Short writes are resumed and EINTR retried; any other error or a zero-byte write returns
    // false, possibly after part of the data went out.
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

// A relaxed atomic store, so the launcher's parent, reading the shared slot, always sees a whole
// value, but no order with other fields is promised.
void store(uint64_t *p, uint64_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

[[noreturn]] void give_up(AppSlot *slot, int code)
{
    // Only the two pattern faults mark the slot bad. _exit skips stdio flushing and exit handlers,
    // which a forked child must not run twice.
    if (code == APP_WRONG_BYTE || code == APP_EXTRA_BYTES)
        __atomic_store_n(&slot->bad, 1u, __ATOMIC_RELAXED);
    _exit(code);
}

// Writes back whatever arrives until the end of the stream (the idle connection's
// application: it may wait for hours).
[[noreturn]] void echo(int fd, AppSlot *slot)
{
    // Static to keep 32 KiB off the stack; each application is its own process with its own copy.
    static uint8_t buf[CHUNK];
    uint64_t total = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR)
            give_up(slot, APP_IO_ERROR);
        ssize_t n = read(fd, buf, sizeof buf);
        // The accepted socket is non-blocking, so an empty read gives EAGAIN and goes back to
        // poll.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n == 0)
            _exit(APP_OK);
        if (n < 0)
            give_up(slot, APP_IO_ERROR);
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(fd, buf + off, static_cast<size_t>(n - off));
            // A full send buffer gives EAGAIN; the loop waits up to STALL_MS for room, then
            // retries from the same offset.
            if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd q{fd, POLLOUT, 0};
                poll(&q, 1, STALL_MS);
                continue;
            }
            if (w <= 0)
                give_up(slot, APP_IO_ERROR);
            off += w;
        }
        total += static_cast<uint64_t>(n);
        // Counts bytes read and written back in full.
        store(&slot->received, total);
    }
}

// Streams spec.bytes of the pattern each way. The last byte towards the agent leaves only
// once every byte from the agent has arrived, so an agent that has all of them knows that
// the application has all of its own.
[[noreturn]] void stream(int fd, const AppSpec &spec, AppSlot *slot)
{
    static uint8_t in[CHUNK], out[CHUNK];
    const uint64_t in_seed = pattern_seed(spec.app, 0), out_seed = pattern_seed(spec.app, 1);
    const uint64_t total = spec.bytes;
    uint64_t received = 0, sent = 0;
    bool reading = true;
    for (;;) {
        // One byte is held back until all of the peer's bytes have arrived: with total 100000 and
        // 99999 received, may_send is 99999; at 100000 received it is 100000. In Killed mode the
        // last byte is never sent, so the stream stays open until the kill.
        uint64_t may_send = received == total && spec.mode != AppMode::Killed ? total : total - 1;
        short events = static_cast<short>((reading ? POLLIN : 0) | (sent < may_send ? POLLOUT : 0));
        if (events == 0)
            events = POLLIN; // Killed, all done: waits for its end
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, STALL_MS);
        if (r < 0 && errno == EINTR)
            continue;
        // A poll error, or STALL_MS with nothing ready, ends the application as stalled.
        if (r <= 0)
            give_up(slot, APP_STALLED);
        // POLLHUP and POLLERR lead to a read too, so a closed or failed peer shows up as a 0 or -1
        // read.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(fd, in, sizeof in);
            if (n > 0) {
                // The count is checked first, so bytes past total are extra even when they follow
                // the pattern.
                if (received + static_cast<uint64_t>(n) > total)
                    give_up(slot, APP_EXTRA_BYTES);
                if (pattern_check(in_seed, received, in, static_cast<size_t>(n)) !=
                    static_cast<size_t>(n))
                    give_up(slot, APP_WRONG_BYTE);
                received += static_cast<uint64_t>(n);
                store(&slot->received, received);
                if (spec.mode == AppMode::Reset && received >= spec.reset_at) {
                    // A linger time of zero makes close abort the connection with a reset instead
                    // of a normal end.
                    linger l{1, 0};
                    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    close(fd);
                    _exit(APP_OK);
                }
            } else if (n == 0) {
                // A peer's close is clean only in PeerCloses mode and only after both directions
                // are complete.
                if (spec.mode == AppMode::PeerCloses && received == total && sent == total)
                    _exit(APP_OK);
                give_up(slot, APP_EARLY_END);
            } else if (errno != EAGAIN && errno != EINTR) {
                give_up(slot, APP_IO_ERROR);
            }
        }
        if (sent < may_send && (p.revents & POLLOUT)) {
            // At most CHUNK bytes, fewer near the end: 5000 left sends 5000.
            size_t n = static_cast<size_t>(may_send - sent < CHUNK ? may_send - sent : CHUNK);
            pattern_fill(out_seed, sent, out, n);
            ssize_t w = send(fd, out, n, MSG_NOSIGNAL);
            if (w > 0) {
                sent += static_cast<uint64_t>(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                give_up(slot, APP_IO_ERROR);
            }
            // sent reaches total only after every peer byte has arrived, so closing here leaves
            // nothing unread.
            if (sent == total && spec.mode == AppMode::AppCloses) {
                close(fd);
                _exit(APP_OK);
            }
        }
    }
}

[[noreturn]] void app_main(const AppSpec &spec, AppSlot *slot, int events)
{
    sockaddr_un un;
    memset(&un, 0, sizeof un);
    un.sun_family = AF_UNIX;
    // The name starts at sun_path[1], leaving sun_path[0] zero, which makes the address abstract;
    // len counts that zero and the name, with no trailing NUL.
    int name = snprintf(un.sun_path + 1, sizeof un.sun_path - 1, "vqnl%u", spec.app);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name);
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&un), len) != 0 || listen(lfd, 4) != 0)
        _exit(APP_NO_LISTEN);
    AppEvent ready{spec.app, AppEventKind::Ready, static_cast<int32_t>(getpid()), 0};
    write_whole(events, &ready, sizeof ready);
    // The application writes only Ready; its exit is reported by the launcher through waitpid.
    close(events);
    pollfd p{lfd, POLLIN, 0};
    // Echo waits for its peer without limit, the other modes for at most STALL_MS.
    int wait_ms = spec.mode == AppMode::Echo ? -1 : STALL_MS;
    while (poll(&p, 1, wait_ms) < 0 && errno == EINTR) {
    }
    // The connection is non-blocking, which the EAGAIN handling in echo and stream relies on.
    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        _exit(APP_NO_PEER);
    close(lfd); // one channel per application
    if (spec.mode == AppMode::Echo)
        echo(fd, slot);
    stream(fd, spec, slot);
}

struct Child {
    pid_t pid;
    uint32_t app;
};

// The launcher: forks one application per request and reports every exit.
[[noreturn]] void launcher_main(int requests, int events, AppSlot *slots)
{
    // Ignored signals stay ignored across fork, so a write to a closed peer in any application
    // fails with EPIPE instead of killing it.
    signal(SIGPIPE, SIG_IGN);
    std::vector<Child> children;
    unsigned char buf[64 * sizeof(AppSpec)];
    size_t have = 0;
    bool open = true;
    while (open) {
        pollfd p{requests, POLLIN, 0};
        // Exits are looked for at least this often.
        if (poll(&p, 1, 5) > 0) {
            ssize_t n = read(requests, buf + have, sizeof buf - have);
            // End of file (the parent closed its end) or a hard error stops the loop after this
            // pass; specs already read are still launched.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                open = false;
            if (n > 0)
                have += static_cast<size_t>(n);
            size_t off = 0;
            // Only whole AppSpecs are taken; a spec split across reads stays behind and is moved
            // to the front to be completed by the next read.
            for (; have - off >= sizeof(AppSpec); off += sizeof(AppSpec)) {
                AppSpec spec;
                memcpy(&spec, buf + off, sizeof spec);
                pid_t pid = fork();
                if (pid == 0) {
                    close(requests);
                    // slots points into the MAP_SHARED mapping inherited through fork, so the
                    // parent sees what the application writes there.
                    app_main(spec, slots + spec.slot, events);
                }
                if (pid > 0) {
                    children.push_back({pid, spec.app});
                } else {
                    AppEvent e{spec.app, AppEventKind::Exited, -1, 0x7f00}; // as exit 127
                    write_whole(events, &e, sizeof e);
                }
            }
            memmove(buf, buf + off, have - off);
            have -= off;
        }
        for (;;) {
            int status;
            // Every finished child is reaped without blocking, and its pid is matched to its app
            // for the Exited event.
            pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0)
                break;
            for (size_t i = 0; i < children.size(); ++i) {
                if (children[i].pid != pid)
                    continue;
                AppEvent e{children[i].app, AppEventKind::Exited, pid, status};
                write_whole(events, &e, sizeof e);
                children.erase(children.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
        }
    }
    // Applications still running when requests end are killed, and all are reaped before the
    // launcher exits.
    for (const Child &c : children)
        kill(c.pid, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    _exit(0);
}

} // namespace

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
        return "saw no progress for 60 s";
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

bool Launcher::start(uint32_t slots)
{
    // The mapping is MAP_SHARED so that the launcher and the applications it forks write the same
    // slots the parent reads.
    slots_size_ = sizeof(AppSlot) * slots;
    void *m = mmap(nullptr, slots_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return false;
    slots_ = static_cast<AppSlot *>(m);
    int req[2], ev[2];
    if (pipe2(req, O_CLOEXEC) != 0)
        return false;
    if (pipe2(ev, O_CLOEXEC) != 0)
        return false;
    pid_ = fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        // The launcher closes its copy of the request write end, so the parent closing requests_
        // gives it end of file.
        close(req[1]);
        close(ev[0]);
        launcher_main(req[0], ev[1], slots_);
    }
    close(req[0]);
    close(ev[1]);
    requests_ = req[1];
    events_ = ev[0];
    // Non-blocking, so read_more returns as soon as the pipe is empty.
    fcntl(events_, F_SETFL, O_NONBLOCK);
    return true;
}

Launcher::~Launcher()
{
    // requests_ must be closed before the wait: that end of file is what makes launcher_main kill
    // its children and exit.
    if (requests_ >= 0)
        close(requests_);
    if (pid_ > 0)
        waitpid(pid_, nullptr, 0);
    if (events_ >= 0)
        close(events_);
    if (slots_ != nullptr)
        munmap(slots_, slots_size_);
}

bool Launcher::launch(const AppSpec &spec)
{
    // The slot is zeroed before the request goes out, so the new application starts from clean
    // counters.
    memset(slots_ + spec.slot, 0, sizeof(AppSlot));
    return write_whole(requests_, &spec, sizeof spec);
}

bool Launcher::read_more()
{
    for (;;) {
        ssize_t n = read(events_, buf_ + have_, sizeof buf_ - have_);
        if (n > 0) {
            have_ += static_cast<size_t>(n);
            // A full buffer returns at once, even if more events are waiting.
            if (have_ == sizeof buf_)
                return true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // true when the pipe is merely empty; false on end of file, once every writer has closed
        // its end, or on an error.
        return n < 0 && errno == EAGAIN;
    }
}

} // namespace soakws
