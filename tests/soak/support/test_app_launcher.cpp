// The soaks' applications as a peer sees them: every ending of a stream, the figures a
// killed application leaves behind, the faults it reports, and its two ways to listen.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_launcher.h"
#include "appaddr.h"

namespace {

using vqtest::AppEvent;
using vqtest::AppEventKind;
using vqtest::AppLauncher;
using vqtest::AppMode;
using vqtest::AppRequest;
using vqtest::AppSlot;

constexpr uint64_t kIn = 11, kOut = 12; // the seeds of the two directions

AppRequest request(uint32_t app, AppMode mode, uint64_t bytes, uint64_t limit = 0)
{
    AppRequest r{};
    r.id = r.app = app;
    r.slot = 0;
    r.mode = mode;
    r.bytes = bytes;
    r.limit = limit;
    r.seed_in = kIn;
    r.seed_out = kOut;
    return r;
}

// The next event of application id, within 10 s.
AppEvent event_of(AppLauncher &apps, uint32_t id)
{
    AppEvent e{};
    while (apps.next_event(&e, 10000) == 1)
        if (e.id == id)
            return e;
    ADD_FAILURE() << "no event of application " << id;
    return AppEvent{};
}

int connect_to(bool abstract, const char *prefix, uint32_t app)
{
    sockaddr_un a;
    socklen_t len = appaddr_sockaddr(&a, abstract, prefix, app);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the peer does, and what it saw.
struct Peer {
    uint64_t send = 0;             // pattern bytes to send (kIn)
    uint64_t wrong_at = UINT64_MAX; // this byte is sent altered
    uint64_t echo = 0;             // Echo: bytes expected back, pattern kIn
    bool close_when_done = false;  // closes once `expect` bytes arrived
    uint64_t expect = 0;
    uint64_t kill_at = UINT64_MAX; // asks for the kill once this many arrived and slot 0
                                   // shows bytes checked
    // seen
    uint64_t received = 0;
    bool pattern_ok = true;
    int read_error = 0; // errno of a failed read, 0: a clean end (or closed here)
};

void run_peer(AppLauncher &apps, uint32_t id, int fd, Peer &p)
{
    uint64_t sent = 0;
    uint8_t buf[16384];
    bool killed = false;
    for (;;) {
        pollfd q{fd, static_cast<short>(POLLIN | (sent < p.send ? POLLOUT : 0)), 0};
        ASSERT_EQ(poll(&q, 1, 10000), 1) << "the application went quiet";
        if (q.revents & POLLOUT) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, p.send - sent));
            vqtest::pattern_fill(kIn, sent, buf, n);
            if (p.wrong_at >= sent && p.wrong_at < sent + n)
                buf[p.wrong_at - sent] ^= 1;
            ssize_t w = send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0)
                sent += static_cast<uint64_t>(w);
        }
        if (!(q.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n <= 0) {
            p.read_error = n < 0 ? errno : 0;
            break;
        }
        uint64_t seed = p.echo != 0 ? kIn : kOut;
        if (vqtest::pattern_check(seed, p.received, buf, static_cast<size_t>(n)) != static_cast<size_t>(n))
            p.pattern_ok = false;
        p.received += static_cast<uint64_t>(n);
        if (!killed && p.received >= p.kill_at) {
            // What a killed application leaves behind is what it checked before the kill,
            // and it may have sent all of its bytes before reading any of the peer's: the
            // kill waits until it has checked some. The peer's first chunk went out on its
            // first pass, so they are there to be read.
            for (int i = 0; i < 1000 && vqtest::app_slot_load(&apps.slot(0)->received) == 0; ++i)
                usleep(10000);
            ASSERT_TRUE(apps.kill(id));
            killed = true;
        }
        if (p.close_when_done && p.received >= p.expect)
            break;
    }
    close(fd);
}

struct Case {
    const char *name;
    AppMode mode;
    uint64_t bytes, limit;
    Peer peer;
    int exit_code;       // -1: ended by SIGKILL
    uint64_t peer_gets;  // bytes the peer received (UINT64_MAX: not checked)
    int read_error; // -1: not checked
    uint64_t app_checked; // the slot's received (UINT64_MAX: only more than 0)
    int finished; // -1: not checked (a killed one may have finished before its SIGKILL)
    uint32_t reset;
    uint64_t bad;
};

TEST(app_launcher, EveryEndingAsThePeerSeesIt)
{
    const uint64_t B = 100000;
    const Case cases[] = {
        {"closed by the application", AppMode::AppCloses, B, 0, Peer{.send = B}, 0, B, 0, B, 1, 0, 0},
        {"closed by the peer", AppMode::PeerCloses, B, 0,
         Peer{.send = B, .close_when_done = true, .expect = B}, 0, B, 0, B, 1, 0, 0},
        // Only a socket closed with bytes unread makes the peer's read fail.
        {"reset mid-stream", AppMode::Reset, B, 30000, Peer{.send = B}, 0, 30000, ECONNRESET, 30000, 0, 1, 0},
        {"killed mid-stream", AppMode::Killed, B, 0, Peer{.send = B, .kill_at = 20000}, -1, UINT64_MAX,
         -1, UINT64_MAX, -1, 0, 0},
        {"a byte out of place", AppMode::PeerCloses, B, 0, Peer{.send = B, .wrong_at = 5000}, vqtest::APP_WRONG_BYTE,
         UINT64_MAX, -1, 5000, 0, 0, 5001},
        {"more bytes than were sent", AppMode::PeerCloses, B, 0, Peer{.send = B + 10}, vqtest::APP_EXTRA_BYTES,
         UINT64_MAX, -1, B, 0, 0, B + 1},
        {"echo", AppMode::Echo, B, 0, Peer{.send = 7000, .echo = 7000, .close_when_done = true, .expect = 7000}, 0,
         7000, 0, 7000, 0, 0, 0},
    };
    AppLauncher apps;
    ASSERT_TRUE(apps.start(1));
    uint32_t id = 3000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        ASSERT_TRUE(apps.launch(request(id, c.mode, c.bytes, c.limit)));
        AppEvent ready = event_of(apps, id);
        ASSERT_EQ(ready.kind, AppEventKind::Ready);
        Peer p = c.peer;
        run_peer(apps, id, connect_to(true, APP_ABSTRACT_PREFIX, id), p);
        AppEvent end = event_of(apps, id);
        ASSERT_EQ(end.kind, AppEventKind::Exited);
        ASSERT_EQ(end.pid, ready.pid);
        if (c.exit_code < 0) {
            EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGKILL) << end.status;
        } else {
            EXPECT_TRUE(WIFEXITED(end.status)) << end.status;
            EXPECT_EQ(WEXITSTATUS(end.status), c.exit_code);
        }
        EXPECT_TRUE(p.pattern_ok);
        if (c.peer_gets != UINT64_MAX) {
            EXPECT_EQ(p.received, c.peer_gets);
        }
        if (c.read_error >= 0) {
            EXPECT_EQ(p.read_error, c.read_error);
        }
        const AppSlot *s = apps.slot(0);
        EXPECT_EQ(vqtest::app_slot_load(&s->accepted), 1u);
        if (c.app_checked == UINT64_MAX) {
            EXPECT_GT(vqtest::app_slot_load(&s->received), 0u); // left behind by the killed one
        } else {
            EXPECT_EQ(vqtest::app_slot_load(&s->received), c.app_checked);
        }
        if (c.finished >= 0) {
            EXPECT_EQ(vqtest::app_slot_load(&s->finished), static_cast<uint32_t>(c.finished));
        }
        EXPECT_EQ(vqtest::app_slot_load(&s->reset), c.reset);
        EXPECT_EQ(vqtest::app_slot_load(&s->bad), c.bad);
        EXPECT_EQ(vqtest::app_slot_load(&s->failure), static_cast<uint32_t>(c.exit_code > 0 ? c.exit_code : 0));
    }
}

// One application serves many connections, each told by its hello what to do; a slot taken
// over by a later owner is no longer written.
TEST(app_launcher, HelloConnectionsAtOnce)
{
    AppLauncher apps;
    ASSERT_TRUE(apps.start(3));
    AppRequest r{};
    r.id = r.app = 3100;
    r.hello = 1;
    ASSERT_TRUE(apps.launch(r));
    ASSERT_EQ(event_of(apps, 3100).kind, AppEventKind::Ready);

    const uint64_t B = 50000;
    int fds[3];
    for (uint32_t i = 0; i < 3; ++i) {
        vqtest::app_slot_claim(apps.slot(i), 70 + i);
        vqtest::AppHello h{vqtest::kAppHelloMagic, i, 70 + i, B, 0, kIn, kOut,
                           static_cast<uint32_t>(AppMode::AppCloses), 0};
        fds[i] = connect_to(true, APP_ABSTRACT_PREFIX, 3100);
        ASSERT_GE(fds[i], 0);
        ASSERT_EQ(send(fds[i], &h, sizeof h, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof h));
    }
    vqtest::app_slot_claim(apps.slot(2), 99); // a later cycle's: the connection of 72 leaves it alone
    for (uint32_t i = 0; i < 3; ++i) {
        Peer p{.send = B};
        run_peer(apps, 3100, fds[i], p);
        EXPECT_EQ(p.received, B);
        EXPECT_TRUE(p.pattern_ok);
    }
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(vqtest::app_slot_load(&apps.slot(i)->received), B);
        EXPECT_EQ(vqtest::app_slot_load(&apps.slot(i)->finished), 1u);
    }
    EXPECT_EQ(vqtest::app_slot_load(&apps.slot(2)->received), 0u);
    // A connection without a hello is ended; the application serves on.
    int stray = connect_to(true, APP_ABSTRACT_PREFIX, 3100);
    vqtest::AppHello wrong{};
    ASSERT_EQ(send(stray, &wrong, sizeof wrong, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof wrong));
    char b;
    EXPECT_EQ(recv(stray, &b, 1, 0), 0);
    close(stray);
    ASSERT_TRUE(apps.kill(3100));
    AppEvent end = event_of(apps, 3100);
    EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGKILL);
}

// The server role's address: a path, offered once.
TEST(app_launcher, AgentPathIsRemovedOnceTaken)
{
    mkdir("/tmp/vqnl", 0755);
    mkdir(AGENT_SOCKET_DIR, 0755);
    AppLauncher apps;
    ASSERT_TRUE(apps.start(1));
    AppRequest r = request(3200, AppMode::AppCloses, 1000);
    r.listen_on = vqtest::AppListen::AgentPath;
    ASSERT_TRUE(apps.launch(r));
    ASSERT_EQ(event_of(apps, 3200).kind, AppEventKind::Ready);
    std::string path = std::string(AGENT_SOCKET_DIR) + "3200";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    Peer p{.send = 1000};
    run_peer(apps, 3200, connect_to(false, AGENT_SOCKET_DIR, 3200), p);
    EXPECT_EQ(p.received, 1000u);
    EXPECT_NE(stat(path.c_str(), &st), 0);
    AppEvent end = event_of(apps, 3200);
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.status;
}

} // namespace
