// The client role's descriptors under a churn of short channels to an application that keeps
// its socket open long after its end of stream (as servers that close on an idle timer of
// their own do): the plug-in's process runs at 1024 descriptors, the applications in a
// process of their own. Lingering sockets must never make the plug-in refuse a channel nor
// lose a byte, and the descriptors come back once the churn ends.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "alloc_fail.h"
#include "engine_fixture.h"
#include "eventually.h"

using namespace pcoiptest;

namespace {

constexpr uint32_t kHolder = 7; // reads its 100 bytes and its end, then keeps its socket 12 s
constexpr uint32_t kEcho = 8;   // writes back what it reads
constexpr size_t kBytes = 100;
constexpr int kHoldMs = 12000;
constexpr rlim_t kDescriptors = 1024;

uint64_t now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
}

int listen_abstract(const std::string &name)
{
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A backlog for 20 s of the churn: a loaded machine may keep the applications from
    // accepting for a while, and a full backlog refuses the plug-in's connect.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 4096) != 0)
        return -1;
    return fd;
}

// The applications' process: the holder reports each connection's end of stream on `report`
// ('G': exactly the 100 bytes of the pattern came before it; 'B': anything else) and closes
// its socket once the plug-in has closed its own or kHoldMs after the end; the echo
// application answers and closes at its end. Ends when `control` reaches its end.
[[noreturn]] void run_applications(int control, int report)
{
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max < 16384 ? r.rlim_max : 16384;
        setrlimit(RLIMIT_NOFILE, &r);
    }
    int holder = listen_abstract("vqnl" + std::to_string(kHolder));
    int echo = listen_abstract("vqnl" + std::to_string(kEcho));
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (holder < 0 || echo < 0 || ep < 0)
        _exit(2);
    for (int fd : {holder, echo, control}) {
        struct epoll_event e = {EPOLLIN, {.fd = fd}};
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
    struct Conn {
        bool echoes;
        std::string got;
        uint64_t ended_ms; // 0 until its end of stream
    };
    std::map<int, Conn> conns;
    const std::string expected = vqtest::pattern(0, kBytes);
    auto drop = [&](int fd) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        conns.erase(fd);
    };
    for (;;) {
        struct epoll_event events[256];
        int n = epoll_wait(ep, events, 256, 100);
        for (int i = 0; i < n; i++) {
            int fd = events[i].data.fd;
            if (fd == control)
                _exit(0);
            if (fd == holder || fd == echo) {
                int c;
                while ((c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    conns[c] = {fd == echo, "", 0};
                    struct epoll_event e = {EPOLLIN, {.fd = c}};
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
                }
                continue;
            }
            auto it = conns.find(fd);
            if (it == conns.end())
                continue;
            Conn &conn = it->second;
            if (conn.ended_ms != 0) { // only the plug-in's close is awaited
                if (events[i].events & (EPOLLHUP | EPOLLERR))
                    drop(fd);
                continue;
            }
            char buf[4096];
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got > 0) {
                if (conn.echoes) {
                    ssize_t w = send(fd, buf, (size_t)got, MSG_NOSIGNAL);
                    (void)w;
                } else {
                    conn.got.append(buf, (size_t)got);
                }
                continue;
            }
            if (got < 0 && errno == EAGAIN)
                continue;
            if (conn.echoes) {
                drop(fd);
                continue;
            }
            char verdict = got == 0 && conn.got == expected ? 'G' : 'B';
            ssize_t w = write(report, &verdict, 1);
            (void)w;
            conn.ended_ms = now_ms();
            struct epoll_event e = {0, {.fd = fd}}; // hang-ups and errors only
            epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
        }
        uint64_t now = now_ms();
        std::vector<int> expired;
        for (const auto &[fd, conn] : conns)
            if (conn.ended_ms != 0 && now - conn.ended_ms >= (uint64_t)kHoldMs)
                expired.push_back(fd);
        for (int fd : expired)
            drop(fd);
    }
}

class PcoipChurn : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The applications' process first, before any thread or socket of the plug-in.
        int control[2], report[2];
        ASSERT_EQ(pipe2(control, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
        apps_ = fork();
        ASSERT_GE(apps_, 0);
        if (apps_ == 0) {
            close(control[1]);
            close(report[0]);
            run_applications(control[0], report[1]);
        }
        close(control[0]);
        close(report[1]);
        control_ = control[1];
        report_ = report[0];
        struct rlimit r;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
        saved_ = r;
        r.rlim_cur = kDescriptors;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
        host_ = std::make_unique<Host>(linked_entries(), Role::Client);
        ASSERT_EQ(host_->init(), 1);
        capture_plugin_log(&log_);
        host_->connect();
        ASSERT_TRUE(host_->channel_open());
    }
    void TearDown() override
    {
        host_.reset();
        if (control_ >= 0)
            close(control_);
        if (report_ >= 0)
            close(report_);
        if (apps_ > 0) {
            int status;
            waitpid(apps_, &status, 0);
        }
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

    // Verdicts of the holder's connections so far.
    void take_reports()
    {
        char buf[512];
        ssize_t n;
        while ((n = read(report_, buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < n; i++)
                (buf[i] == 'G' ? good_ : bad_)++;
    }

    pcoip_ctx *ctx() const { return static_cast<pcoip_ctx *>(host_->ctx()); }

    CapturedLines log_;
    std::unique_ptr<Host> host_;
    pid_t apps_ = -1;
    int control_ = -1, report_ = -1;
    struct rlimit saved_ = {};
    size_t good_ = 0, bad_ = 0;
};

// 200 channels a second for 15 s, each opened, sent 100 bytes and closed at once, to an
// application that keeps its socket 12 s after its end of stream; meanwhile a channel to an
// echo application is opened, answered and closed every half second.
TEST_F(PcoipChurn, LingeringSocketsNeverCrowdOutNewChannels)
{
    const size_t idle = vqtest::open_fds().size();
    const std::string payload = vqtest::pattern(0, kBytes);
    const uint64_t start = now_ms(), churn_ms = 15000;
    uint32_t next = 0;                  // churn channels opened
    uint32_t echo_next = 0;             // echo channels opened
    std::map<uint32_t, std::string> echo_waiting; // conn -> what it must answer
    size_t echoed = 0;
    size_t most = idle;
    std::string figures;
    uint64_t next_figure = start + 1000, next_look = start;
    for (uint64_t now = start; now - start < churn_ms; usleep(2000), now = now_ms()) {
        std::string batch;
        for (uint64_t due = (now - start) / 5 + 1; next < due; next++) {
            uint32_t conn = next + 1;
            batch += open_packet(kHolder, conn) + data_packet(kHolder, conn, payload) + close_packet(kHolder, conn);
        }
        if ((now - start) / 500 >= echo_next) {
            uint32_t conn = ++echo_next;
            std::string ping = "ping " + std::to_string(conn);
            echo_waiting[conn] = ping;
            batch += open_packet(kEcho, conn) + data_packet(kEcho, conn, ping);
        }
        host_->deliver(batch);
        // Every 50 ms: echo channels close once answered, and the descriptors are counted.
        if (now < next_look)
            continue;
        next_look = now + 50;
        if (!echo_waiting.empty()) {
            std::map<uint32_t, std::string> answers;
            for (const Packet &p : cut_packets(host_->sent()))
                if (p.type == NL_PACKET_DATA && p.app == kEcho)
                    answers[p.conn] += p.payload;
            std::string closes;
            for (auto it = echo_waiting.begin(); it != echo_waiting.end();) {
                if (answers[it->first] == it->second) {
                    closes += close_packet(kEcho, it->first);
                    echoed++;
                    it = echo_waiting.erase(it);
                } else {
                    ++it;
                }
            }
            host_->deliver(closes);
        }
        size_t fds = vqtest::open_fds().size();
        most = std::max(most, fds);
        if (now >= next_figure) {
            figures += " " + std::to_string(fds);
            next_figure += 1000;
        }
        take_reports();
    }
    RecordProperty("descriptors_per_second", figures);
    RecordProperty("descriptors_most", std::to_string(most));
    RecordProperty("closed_for_the_budget", std::to_string(__atomic_load_n(&ctx()->linger_reclaimed, __ATOMIC_RELAXED)));

    // Every OPEN answered, none refused.
    ASSERT_TRUE(host_->wait_sent(
        [&](const std::string &s) {
            size_t acks = 0;
            for (const Packet &p : cut_packets(s))
                acks += p.type == NL_PACKET_ACK;
            return acks == next + echo_next;
        },
        20000));
    std::map<uint32_t, size_t> refused;
    for (const Packet &p : cut_packets(host_->sent()))
        if (p.type == NL_PACKET_ACK && p.status != NL_ACK_OPENED)
            refused[p.app]++;
    std::string errors;
    for (const std::string &line : log_.lines())
        if (line.rfind("E: ", 0) == 0 && errors.size() < 2000)
            errors += line + "\n";
    EXPECT_EQ(refused[kHolder], 0u) << "of " << next << " OPENs; descriptors each second:" << figures << "\n"
                                    << errors;
    EXPECT_EQ(refused[kEcho], 0u) << "of " << echo_next << " OPENs to the echo application";
    // Every application has its bytes, then its end of stream.
    EXPECT_TRUE(vqtest::eventually(
        [&] {
            take_reports();
            return good_ + bad_ >= next;
        },
        20000))
        << good_ + bad_ << " of " << next << " ends of stream";
    EXPECT_EQ(good_, next) << bad_ << " applications did not get exactly their bytes before their end";
    // The echo channel was served throughout: every one answered. Those answered since the
    // churn ended close now.
    EXPECT_TRUE(vqtest::eventually([&] {
        std::map<uint32_t, std::string> answers;
        for (const Packet &p : cut_packets(host_->sent()))
            if (p.type == NL_PACKET_DATA && p.app == kEcho)
                answers[p.conn] += p.payload;
        size_t answered = 0;
        for (uint32_t conn = 1; conn <= echo_next; conn++)
            answered += answers[conn] == "ping " + std::to_string(conn);
        return answered == echo_next;
    }));
    std::string closes;
    for (const auto &[conn, ping] : echo_waiting)
        closes += close_packet(kEcho, conn);
    host_->deliver(closes);
    // Lingering sockets wait at most their short bound: the descriptors come back, but for
    // the wake-up descriptor of the lingering sockets' thread, made with the first of them.
    size_t left = 0;
    auto settled = [&] { return (left = vqtest::open_fds().size()) <= idle + 1; };
    EXPECT_TRUE(vqtest::eventually(settled, 10000))
        << left << " descriptors open, " << idle << " before the churn";
    EXPECT_EQ(log_.count("cannot create socket"), 0u);
    std::cout << "descriptors each second:" << figures << "; most " << most << "; closed for the budget "
              << __atomic_load_n(&ctx()->linger_reclaimed, __ATOMIC_RELAXED) << "\n";
}

} // namespace
