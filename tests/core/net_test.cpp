// Socket connect and listen over real sockets. Runs ISOLATED: its own /tmp and loopback.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fail.h"
#include "capture_logger.h"
#include "evt_run.h"
#include "fd_fill.h"
#include "net.h"
#include "test_apps.h"

namespace {

using vqtest::AppAddress;
using vqtest::LocalApp;
using vqtest::RefusingApp;
using vqtest::Step;

// The outcome of a connect as its callback saw it.
struct Result {
    // calls counts every callback, so a test can tell no callback from one from a repeat. status
    // and fd keep only the last call's values and start at -1, so a Result no callback touched can
    // be recognised.
    int calls = 0;
    int status = -1;
    int fd = -1;
    bool returned = false;      // set by the test once the connect call has returned
    bool before_return = false; // the (last) callback ran inside the connect call
};

// ctx must point at a Result. before_return is read from returned, which the test sets only after
// the connect call has come back, so true means this callback ran synchronously inside that call.
void on_result(int status, int fd, void *ctx)
{
    auto *r = static_cast<Result *>(ctx);
    r->calls++;
    r->status = status;
    r->fd = fd;
    r->before_return = !r->returned;
}

// The arguments of one accept callback, kept so a test can check the loop, the error and the
// descriptor after running the loop.
struct Accepted {
    evt *ev;
    int error;
    int fd;
};
// Global because on_accept gets no context pointer. SetUp clears it and TearDown closes every
// non-negative descriptor in it.
std::vector<Accepted> accepted;

void on_accept(evt *ev, int error, int fd) { accepted.push_back({ev, error, fd}); }

bool nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Returns -1 when getsockopt fails, so a failed query never matches the 1 that the tests expect
// for an enabled option.
int int_option(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    if (getsockopt(fd, level, name, &v, &len) != 0)
        return -1;
    return v;
}

// Treats the descriptor as open unless fcntl fails with EBADF. Any other failure also counts as
// open, and so does a number the kernel has already reused.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Pads or cuts to exactly length characters, prefix included. For example, named("/tmp/", 8, 'p')
// gives "/tmp/ppp".
std::string named(const std::string &prefix, size_t length, char fill)
{
    std::string s = prefix;
    s.resize(length, fill);
    return s;
}

// A port on 127.0.0.1 that nobody listens on.
uint16_t closed_port()
{
    // Binding to port 0 makes the kernel pick a free loopback port, which getsockname reads back.
    // After close nothing listens there, unless another socket takes the port later. The result is
    // in host order.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A blocking client connected to addr, or -1.
int client(const void *addr, socklen_t len)
{
    // The socket family comes from addr's sa_family, so one helper serves AF_INET and AF_UNIX. The
    // descriptor stays blocking, and a failed connect closes it before returning -1.
    int fd = socket(reinterpret_cast<const sockaddr *>(addr)->sa_family, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(addr), len) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// *a = {} leaves sun_path[0] zero, and that zero byte starts an abstract name. The length is the
// sun_path offset plus that byte plus the name, with no terminating zero. For abstract "net-alloc"
// that is the offset + 1 + 9.
socklen_t unix_address(sockaddr_un *a, bool abstract, const std::string &name)
{
    *a = {};
    a->sun_family = AF_UNIX;
    memcpy(a->sun_path + (abstract ? 1 : 0), name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) +
                                  name.size());
}

// Every test gets a fresh loop whose log goes to a capturing logger, so it can compare exact log
// lines.
class NetTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Cleared first because the vector is global and would otherwise keep the previous test's
        // entries.
        accepted.clear();
        ASSERT_TRUE(log.ok());
        ev = evt_create();
        ASSERT_NE(ev, nullptr);
        evt_set_logger(ev, &log.lg);
    }
    void TearDown() override
    {
        // Accepted descriptors are closed before the loop is destroyed. Each test's drop_listener
        // takes care of the listeners.
        for (const auto &a : accepted)
            if (a.fd >= 0)
                close(a.fd);
        evt_destroy(ev);
    }

    // Sets returned right after the call, so on_result can tell a callback made inside
    // __net_connect_unix from one made later by the loop.
    int connect_unix(bool abstract, const std::string &name, Result *r)
    {
        int rc = __net_connect_unix(abstract, ev, name.c_str(), on_result, r);
        r->returned = true;
        return rc;
    }

    // Stops listening on fd: what the caller of a listen function does.
    void drop_listener(int fd)
    {
        // Read interest is removed before close, so the loop never keeps a handler on a closed
        // number that a later socket could reuse.
        evt_del(ev, fd, EVT_EVENT_READ);
        close(fd);
    }

    // As the expected strings show, captured lines read as a level letter, the function name, a
    // colon and the message.
    vqtest::CapturingLogger log{"%v %F: %m%n"};
    evt *ev = nullptr;
};

TEST_F(NetTest, UnixConnectCompletesInsideTheCall)
{
    // Runs the same checks once with an abstract name and once with a filesystem path.
    for (bool abstract : {true, false}) {
        SCOPED_TRACE(abstract ? "abstract" : "path");
        std::string name = abstract ? "net-echo" : "/tmp/net-echo";
        LocalApp app(abstract ? AppAddress::abstract(name) : AppAddress::path(name),
                     {Step::echo()});
        ASSERT_TRUE(app.ok());

        Result r;
        // A UNIX connect finishes during the call. It returns 0 and has already delivered exactly
        // one callback.
        ASSERT_EQ(connect_unix(abstract, name, &r), 0);
        ASSERT_EQ(r.calls, 1);
        EXPECT_TRUE(r.before_return);
        EXPECT_EQ(r.status, 0);
        ASSERT_GE(r.fd, 0);
        EXPECT_TRUE(nonblocking(r.fd));
        // After a synchronous connect, no handler stays registered with the loop.
        EXPECT_TRUE(TAILQ_EMPTY(&ev->handlers)); // nothing left registered

        // The descriptor is connected to the application: an echo comes back.
        ASSERT_EQ(send(r.fd, "ping", 4, MSG_NOSIGNAL), 4);
        pollfd p = {r.fd, POLLIN, 0};
        // Waits at most 10 seconds for the echo, so a broken application fails the test and does
        // not hang it.
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        char buf[8];
        ASSERT_EQ(recv(r.fd, buf, sizeof buf, 0), 4);
        EXPECT_EQ(std::string(buf, 4), "ping");
        close(r.fd);
        EXPECT_TRUE(app.wait_closed(1));
    }
}

// Each case fails before anything is pending: a missing directory, an abstract name nobody binds,
// and a listener whose queue is full. The connect returns a positive errno.
TEST_F(NetTest, ImmediateFailuresAreReturnedWithoutCallback)
{
    RefusingApp busy(AppAddress::abstract("net-busy"), RefusingApp::Refusal::QueueFull);
    ASSERT_TRUE(busy.ok());
    const struct {
        bool abstract;
        const char *name;
        int expected;
    } cases[] = {
        {false, "/tmp/no-such-dir/app", ENOENT},
        {true, "net-nobody", ECONNREFUSED},
        {true, "net-busy", EAGAIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        // Snapshot of the open descriptors, compared after the call to show that the failing
        // connect leaks none.
        auto fds = vqtest::open_fds();
        Result r;
        EXPECT_EQ(connect_unix(c.abstract, c.name, &r), c.expected);
        EXPECT_EQ(r.calls, 0);
        EXPECT_EQ(vqtest::open_fds(), fds);
        // Each immediate failure writes exactly one info-level line that carries the errno number.
        EXPECT_EQ(log.lines, std::vector<std::string>{"I net_connect: connect: " +
                                                  std::to_string(c.expected)});
        // Two more loop passes show that no callback was put off until later either.
        vqtest::run_passes(ev, 2);
        EXPECT_EQ(r.calls, 0);
    }
}

// Connect names need room for the terminating zero in the 108-byte path field, listen
// names do not; the address length never counts that zero.
TEST_F(NetTest, NameLengthLimits)
{
    // Worked limits for the 108-byte field: an abstract connect needs 1 + 106 + 1 = 108 and fits,
    // while 107 needs 109. A path connect fits 107 + 1. A listen drops the zero, so abstract fits
    // 1 + 107 and a path fits 108.
    const struct {
        bool listen;
        bool abstract;
        size_t length;
        bool fits;
    } cases[] = {
        {false, true, 106, true},  {false, true, 107, false},  {false, false, 107, true},
        {false, false, 108, false}, {true, true, 107, true},   {true, true, 108, false},
        {true, false, 108, true},   {true, false, 109, false}, {true, true, 10, true},
        {false, true, 10, true},
    };
    for (const auto &c : cases) {
        // The length counts the prefix, so name.size() always equals c.length.
        std::string name = c.abstract ? named("net-abs-", c.length, 'a')
                                      : named("/tmp/", c.length, 'p');
        SCOPED_TRACE((c.listen ? "listen " : "connect ") + std::to_string(c.length) +
                     (c.abstract ? " abstract" : " path"));
        log.lines.clear();

        if (!c.listen) {
            // The listener's name is exactly the characters given, so a connect whose
            // address counted one more byte would not reach it.
            LocalApp app(c.abstract ? AppAddress::abstract(name) : AppAddress::path(name),
                         {Step::close()});
            ASSERT_TRUE(app.ok());
            auto fds = vqtest::open_fds();
            Result r;
            int rc = connect_unix(c.abstract, name, &r);
            // A connect that fits completes synchronously with status 0, as in the UNIX connect
            // test.
            if (c.fits) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(r.calls, 1);
                EXPECT_EQ(r.status, 0);
                if (r.status == 0)
                    close(r.fd);
            } else {
                // A name that is too long comes back as a positive errno and, unlike the failures
                // above, writes no log line and opens no descriptor.
                EXPECT_EQ(rc, ENAMETOOLONG);
                EXPECT_EQ(r.calls, 0);
                EXPECT_EQ(vqtest::open_fds(), fds);
                EXPECT_TRUE(log.lines.empty());
            }
            continue;
        }

        auto fds = vqtest::open_fds();
        int fd = __net_listen_unix(c.abstract, ev, name.c_str(), 0600, on_accept);
        if (!c.fits) {
            // The listen functions report errors as a negative errno, while connect returns a
            // positive one.
            EXPECT_EQ(fd, -ENAMETOOLONG);
            EXPECT_EQ(vqtest::open_fds(), fds);
            EXPECT_TRUE(log.lines.empty());
            EXPECT_TRUE(TAILQ_EMPTY(&ev->handlers));
            continue;
        }
        ASSERT_GE(fd, 0);
        sockaddr_un bound;
        socklen_t len = sizeof bound;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len), 0);
        if (c.abstract) {
            // The bound length has to be the offset + 1 + c.length, with no trailing zero. For 107
            // characters that is the offset + 108, exactly the whole field.
            EXPECT_EQ(len, offsetof(sockaddr_un, sun_path) + 1 + c.length);
            EXPECT_EQ(std::string(bound.sun_path + 1, len - offsetof(sockaddr_un, sun_path) - 1),
                      name);
        } else {
            // A 108-character path fills sun_path with no terminator, so strnlen is bounded by the
            // field size.
            EXPECT_EQ(std::string(bound.sun_path, strnlen(bound.sun_path, sizeof bound.sun_path)),
                      name);
        }
        sockaddr_un peer;
        // The client's address also leaves out the zero byte, so the accept proves that the
        // listener's name is exactly the characters given.
        int cfd = client(&peer, unix_address(&peer, c.abstract, name));
        EXPECT_GE(cfd, 0);
        EXPECT_TRUE(vqtest::run_until(ev, [] { return !accepted.empty(); }));
        if (cfd >= 0)
            close(cfd);
        drop_listener(fd);
        // Closing the listener does not remove a path socket's file, so it is unlinked here.
        if (!c.abstract)
            unlink(name.c_str());
    }
}

TEST_F(NetTest, PendingTcpConnectRefusedLaterReportsOnceWithClosedDescriptor)
{
    auto fds = vqtest::open_fds();
    sockaddr_in addr = loopback(closed_port());
    Result r;
    int rc = net_connect(AF_INET, ev, reinterpret_cast<sockaddr *>(&addr), sizeof addr,
                         on_result, &r);
    r.returned = true;
    // Some kernels refuse a loopback connect during the call, and then there is no pending connect
    // to test.
    if (rc == ECONNREFUSED)
        GTEST_SKIP() << "this kernel refused the loopback connect at once: no pending state";
    ASSERT_EQ(rc, 0);
    // rc 0 and no callback yet mean the connect is pending in the loop.
    ASSERT_EQ(r.calls, 0);

    ASSERT_TRUE(vqtest::run_until(ev, [&] { return r.calls > 0; }));
    // Three more passes after the first callback show that the refusal is reported only once.
    vqtest::run_passes(ev, 3);
    EXPECT_EQ(r.calls, 1);
#ifndef VQ_UNDER_EMULATOR // qemu-user hands back the host's errno number here
    EXPECT_EQ(r.status, ECONNREFUSED);
#endif
    EXPECT_NE(r.status, 0);
    // The descriptor passed with the failure has already been closed by the time the callback
    // returns to the test.
    EXPECT_FALSE(is_open(r.fd));
    EXPECT_TRUE(TAILQ_EMPTY(&ev->handlers));
    EXPECT_EQ(vqtest::open_fds(), fds);
}

TEST_F(NetTest, TcpConnectCompletesThroughTheLoopWithOptionsSet)
{
    LocalApp app(AppAddress::tcp_localhost(), {Step::echo()});
    ASSERT_TRUE(app.ok());
    sockaddr_in addr = loopback(app.port());
    Result r;
    ASSERT_EQ(net_connect(AF_INET, ev, reinterpret_cast<sockaddr *>(&addr), sizeof addr,
                          on_result, &r),
              0);
    r.returned = true;
    // The TCP connect's callback arrives through the loop, and only once.
    ASSERT_TRUE(vqtest::run_until(ev, [&] { return r.calls > 0; }));
    EXPECT_EQ(r.calls, 1);
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(nonblocking(r.fd));
    // The connected socket comes with SO_REUSEADDR, SO_KEEPALIVE and TCP_NODELAY already set.
    EXPECT_EQ(int_option(r.fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(int_option(r.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(r.fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_TRUE(TAILQ_EMPTY(&ev->handlers));
    close(r.fd);
}

TEST_F(NetTest, TcpListenersAcceptNonBlockingDescriptors)
{
    const struct {
        const char *what;
        int (*listen)(evt *, uint16_t, net_accept_cb);
        in_addr_t bound;
    } cases[] = {
        {"any", net_listen_tcp, INADDR_ANY},
        {"localhost", net_listen_tcp_localhost, INADDR_LOOPBACK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        accepted.clear();
        log.lines.clear();
        // Port 0 lets the kernel choose a port, which getsockname reads back.
        int fd = c.listen(ev, 0, on_accept);
        ASSERT_GE(fd, 0);
        sockaddr_in bound;
        socklen_t len = sizeof bound;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len), 0);
        // The listener is bound to INADDR_ANY or to loopback, depending on which function is
        // called.
        EXPECT_EQ(ntohl(bound.sin_addr.s_addr), c.bound);
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);

        // Two peers: the listener stays registered after the first accept.
        sockaddr_in addr = loopback(ntohs(bound.sin_port));
        int peers[2];
        for (int &p : peers)
            p = client(&addr, sizeof addr);
        ASSERT_GE(peers[0], 0);
        ASSERT_GE(peers[1], 0);
        ASSERT_TRUE(vqtest::run_until(ev, [] { return accepted.size() == 2; }));
        for (const auto &a : accepted) {
            EXPECT_EQ(a.ev, ev);
            EXPECT_EQ(a.error, 0);
            ASSERT_GE(a.fd, 0);
            EXPECT_TRUE(nonblocking(a.fd));
            EXPECT_EQ(int_option(a.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
            EXPECT_EQ(int_option(a.fd, IPPROTO_TCP, TCP_NODELAY), 1);
        }
        // The peer is named by host (looked up where possible) and numeric port.
        sockaddr_in local;
        len = sizeof local;
        getsockname(peers[0], reinterpret_cast<sockaddr *>(&local), &len);
        std::string port = ":" + std::to_string(ntohs(local.sin_port));
        // A match needs a line that starts with the debug head, ends with ":<client port>" and has
        // more text in between, and that never says "unknown".
        bool found = std::any_of(log.lines.begin(), log.lines.end(), [&](const std::string &l) {
            const std::string head = "D net_listen_tcp_cb: Connected peer from ";
            return l.rfind(head, 0) == 0 && l.size() > head.size() + port.size() &&
                   l.compare(l.size() - port.size(), port.size(), port) == 0 &&
                   l.find("unknown") == std::string::npos;
        });
        EXPECT_TRUE(found);
        for (int p : peers)
            close(p);
        drop_listener(fd);
    }
}

TEST_F(NetTest, UnixListenerReplacesStaleFileSetsModeAndAccepts)
{
    const std::string path = "/tmp/net-listen";
    {
        // A socket file left behind by a listener that went away.
        sockaddr_un a;
        // Binding and then closing leaves a socket file that nobody listens on, so a plain bind to
        // this path would fail with EADDRINUSE.
        int old = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(old, reinterpret_cast<sockaddr *>(&a), unix_address(&a, false, path)), 0);
        close(old);
    }
    int fd = net_listen_unix(ev, path.c_str(), 0640, on_accept);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the permission bits are compared, and they must equal the mode passed to
    // net_listen_unix.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(nonblocking(fd));

    sockaddr_un a;
    int peer = client(&a, unix_address(&a, false, path));
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(vqtest::run_until(ev, [] { return !accepted.empty(); }));
    EXPECT_EQ(accepted[0].error, 0);
    EXPECT_TRUE(nonblocking(accepted[0].fd));
    // One byte sent by the peer has to arrive on the accepted, non-blocking descriptor.
    EXPECT_EQ(send(peer, "x", 1, MSG_NOSIGNAL), 1);
    char c;
    pollfd p = {accepted[0].fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(recv(accepted[0].fd, &c, 1, 0), 1);
    close(peer);
    drop_listener(fd);
    // The file stays after the listener is gone; the next listen replaces it again.
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    // A second listen, with a different mode, also replaces the file left by the first one.
    fd = net_listen_unix(ev, path.c_str(), 0600, on_accept);
    EXPECT_GE(fd, 0);
    drop_listener(fd);
    unlink(path.c_str());
}

// chmod cannot fail for root on a file it just made, so a seccomp filter on one thread
// makes it fail there; the listen runs on that thread with an evt of its own.
TEST_F(NetTest, ChmodFailureReleasesEverything)
{
    const std::string path = "/tmp/net-chmod";
    auto fds = vqtest::open_fds();
    bool filtered = false;
    int rc = 0;
    // Starts true, so the test can only see false when the listen really ran and left nothing
    // registered.
    bool registered = true;
    std::thread t([&] {
        // Loads the syscall number. chmod, fchmodat and fchmodat2, where each one exists, return
        // EPERM, and every other syscall is allowed.
        std::vector<sock_filter> prog = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_chmod
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_chmod, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
#endif
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmodat, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
#ifdef __NR_fchmodat2
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmodat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
#endif
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog fprog = {static_cast<unsigned short>(prog.size()), prog.data()};
        // PR_SET_NO_NEW_PRIVS is required before an unprivileged seccomp filter can be installed.
        // The filter applies to this thread only.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
            return;
        // A probe: if chmod of /tmp is refused, the filter is active and chmod calls on this
        // thread fail.
        filtered = chmod("/tmp", 01777) != 0;
        if (!filtered)
            return;
        // The loop is created on the filtered thread and destroyed there, apart from the fixture's
        // loop.
        evt *own = evt_create();
        evt_set_logger(own, &log.lg);
        rc = net_listen_unix(own, path.c_str(), 0600, on_accept);
        registered = !TAILQ_EMPTY(&own->handlers);
        evt_destroy(own);
    });
    // The shared flags are read only after join, so the thread has finished writing them.
    t.join();
    if (!filtered)
        GTEST_SKIP() << "no seccomp filter could be installed here";
    EXPECT_EQ(rc, -EPERM);
    EXPECT_FALSE(registered);
    EXPECT_EQ(vqtest::open_fds(), fds);
    // After the chmod failure the socket file must not exist any more.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_TRUE(log.logged("E __net_listen_unix: chmod: " + std::to_string(EPERM)));
}

// The record itself, or the registration of a pending connect: either way nothing is
// left behind and the callback never comes.
// A socket numbered past what the loop can watch is closed at once and reported as EMFILE
// by every call that would make one, so nothing is built on it.
TEST_F(NetTest, SocketsTheLoopCannotWatchAreRefusedAsEmfile)
{
    LocalApp app(AppAddress::abstract("net-echo"), {Step::echo()});
    ASSERT_TRUE(app.ok());
    // Made before the fill, so the listener gets a low number that the loop can watch.
    int listener = net_listen_abstract(ev, "net-listen", on_accept);
    ASSERT_GE(listener, 0);
    // After the fill, new descriptors are expected at EVT_FD_LIMIT or above, as the check on the
    // client's descriptor below asserts.
    vqtest::DescriptorFill fill(EVT_FD_LIMIT, 2 * EVT_FD_LIMIT);
    if (!fill.skip_reason().empty())
        GTEST_SKIP() << fill.skip_reason();
    const auto fds = vqtest::open_fds();
    const std::string emfile = std::to_string(EMFILE);

    Result r;
    // The connect's socket is refused as EMFILE before any connect, with no callback.
    EXPECT_EQ(connect_unix(true, "net-echo", &r), EMFILE);
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(net_listen_abstract(ev, "net-other", on_accept), -EMFILE);
    EXPECT_EQ(net_listen_tcp_localhost(ev, 0, on_accept), -EMFILE);
    EXPECT_EQ(vqtest::open_fds(), fds);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"E net_connect: socket: " + emfile,
                                                   "E net_listen: socket: " + emfile,
                                                   "E net_listen: socket: " + emfile}));
    // The echo application saw no connection, so the refused socket was closed before it
    // connected.
    EXPECT_EQ(app.report().connections.size(), 0u);

    // An accepted connection past the range: reported without a descriptor, and closed.
    log.lines.clear();
    sockaddr_un a;
    int peer = client(&a, unix_address(&a, true, "net-listen"));
    // The client lands past the limit too, so the accepted descriptor will as well.
    ASSERT_GE(peer, EVT_FD_LIMIT);
    ASSERT_TRUE(vqtest::run_until(ev, [] { return accepted.size() == 1; }));
    EXPECT_EQ(accepted[0].error, EMFILE);
    // The accept callback gets EMFILE and -1 in place of a descriptor number.
    EXPECT_EQ(accepted[0].fd, -1);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"E net_listen_unix_cb: accept: " + emfile}));
    char c;
    // recv returning 0 shows that the accepted socket was closed on the server side.
    EXPECT_EQ(recv(peer, &c, 1, 0), 0); // the server side is gone
    close(peer);
    EXPECT_EQ(vqtest::open_fds(), fds);
    drop_listener(listener);
}

TEST_F(NetTest, ConnectAllocationFailures)
{
    LocalApp unix_app(AppAddress::abstract("net-alloc"), {Step::close()});
    ASSERT_TRUE(unix_app.ok());
    // A TCP listener that never accepts: no descriptor of its side joins the process.
    int listener = net_listen_tcp_localhost(ev, 0, on_accept);
    ASSERT_GE(listener, 0);
    // With the listener off the loop, connections finish in the kernel backlog and no accepted
    // descriptor ever joins the process.
    evt_del(ev, listener, EVT_EVENT_READ);
    sockaddr_in tcp;
    socklen_t tcp_len = sizeof tcp;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&tcp), &tcp_len), 0);
    sockaddr_un un;
    socklen_t un_len = unix_address(&un, true, "net-alloc");
    const struct {
        unsigned long nth;
        const void *addr;
        socklen_t len;
        std::string line;
    } cases[] = {
        {1, &un, un_len, "E net_connect: malloc fail"},
        {2, &tcp, sizeof tcp, "E evt_add: malloc: " + std::to_string(ENOMEM)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        log.lines.clear();
        auto fds = vqtest::open_fds();
        Result r;
        {
            // The allocation failure is in force only inside this block.
            vqtest::AllocFailure fail(c.nth);
            EXPECT_EQ(net_connect(reinterpret_cast<const sockaddr *>(c.addr)->sa_family, ev,
                                  reinterpret_cast<const sockaddr *>(c.addr), c.len, on_result, &r),
                      ENOMEM);
        }
        EXPECT_EQ(vqtest::open_fds(), fds);
        EXPECT_TRUE(log.logged(c.line));
        EXPECT_TRUE(TAILQ_EMPTY(&ev->handlers));
        // Two loop passes confirm that nothing registered is left to call back later.
        vqtest::run_passes(ev, 2);
        EXPECT_EQ(r.calls, 0);
    }
    EXPECT_TRUE(unix_app.report().connections.empty());
    close(listener);
}

TEST_F(NetTest, UtilityFailuresReturnAndLogErrno)
{
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    int unix_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // dup and then close gives a number that is not open, unless something reuses it.
    int closed = dup(pipefd[0]);
    close(closed);
    const struct {
        const char *line;
        int (*fn)(int, logger *);
        int fd;
        int expected;
    } cases[] = {
        {"E socket_set_nonblock: fcntl: ", socket_set_nonblock, closed, EBADF},
        {"E socket_set_options_tcp: setsockopt: ", socket_set_options_tcp, pipefd[0], ENOTSOCK},
        {"E check_connection: getsockopt: ", check_connection, closed, EBADF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        log.lines.clear();
        EXPECT_EQ(c.fn(c.fd, &log.lg), c.expected);
        EXPECT_EQ(log.lines, std::vector<std::string>{c.line + std::to_string(c.expected)});
        // With a null logger the helper logs nothing and returns the same errno.
        EXPECT_EQ(c.fn(c.fd, nullptr), c.expected); // no logger: silent, same result
    }
    // SO_REUSEADDR and SO_KEEPALIVE apply to a UNIX socket, TCP_NODELAY does not.
    log.lines.clear();
    // The call fails on TCP_NODELAY. SO_KEEPALIVE was still set, and exactly one line was logged.
    EXPECT_NE(socket_set_options_tcp(unix_fd, &log.lg), 0);
    EXPECT_EQ(int_option(unix_fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(log.lines.size(), 1u);
    close(unix_fd);
    close(pipefd[0]);
    close(pipefd[1]);
}

TEST_F(NetTest, HandlersAssertTheirDirection)
{
    std::string name = "net-assert-" + std::to_string(getpid());
    int fd = net_listen_abstract(ev, name.c_str(), on_accept);
    ASSERT_GE(fd, 0);
    // The listener's handler is the first one registered on the fresh loop.
    evt_handler *h = TAILQ_FIRST(&ev->handlers);
    ASSERT_NE(h, nullptr);
    // EXPECT_DEATH runs the call in a child process, and a wrong event mask has to end in the
    // handler's assertion.
    EXPECT_DEATH(h->read_cb(ev, fd, EVT_EVENT_WRITE, h->read_context),
                 "net:[0-9]+: net_listen_unix_cb: Assertion `events == EVT_EVENT_READ' failed.");
    drop_listener(fd);

    fd = net_listen_tcp_localhost(ev, 0, on_accept);
    ASSERT_GE(fd, 0);
    h = TAILQ_FIRST(&ev->handlers);
    EXPECT_DEATH(h->read_cb(ev, fd, EVT_EVENT_READ | EVT_EVENT_WRITE, h->read_context),
                 "net:[0-9]+: net_listen_tcp_cb: Assertion `events == EVT_EVENT_READ' failed.");
    drop_listener(fd);

    sockaddr_in addr = loopback(closed_port());
    Result r;
    int rc = net_connect(AF_INET, ev, reinterpret_cast<sockaddr *>(&addr), sizeof addr,
                         on_result, &r);
    // If the connect is refused during the call, nothing is pending, and the test ends here.
    if (rc != 0)
        return; // refused at once: no pending connect to look at
    h = TAILQ_FIRST(&ev->handlers);
    ASSERT_NE(h, nullptr);
    EXPECT_DEATH(h->write_cb(ev, h->fd, EVT_EVENT_READ, h->write_context),
                 "net:[0-9]+: net_connect_cb: Assertion `events == EVT_EVENT_WRITE' failed.");
    // The pending connect is allowed to finish, so its callback runs while r is still in scope.
    ASSERT_TRUE(vqtest::run_until(ev, [&] { return r.calls > 0; }));
}

} // namespace
