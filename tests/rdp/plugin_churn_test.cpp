// Many short channels to an application that keeps its sockets open for a while after their
// end of stream, as a server that closes on its own idle timer does, with the plug-in's
// process at 1024 descriptors: every channel's socket lingers after the agent's CLOSE, yet
// no OPEN is refused, every application receives its bytes then its end of stream, and the
// descriptors go back to their idle count. The applications run in a process of their own,
// so that their sockets take none of the plug-in's descriptors.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "binding_fixture.h"
#include "child_process.h"
#include "eventually.h"
#include "fd_fill.h"

namespace standin {
namespace {

constexpr uint32_t KEEPER = 8; // reads everything, keeps its socket after the end of stream
constexpr uint32_t ECHO = 9;   // writes back what it reads, closes at its end of stream
constexpr uint32_t CHANNELS = 800, ECHOES = 40;
constexpr uint32_t PER_BATCH = CHANNELS / ECHOES; // keeper OPENs between two echo OPENs
constexpr size_t BYTES = 4000;
constexpr int KEEP_MS = 12000;

// The bytes of keeper channel conn: its id first (so the application knows the channel
// whatever the accept order), then a pattern of its own.
uint8_t keeper_byte(uint32_t conn, size_t k)
{
    if (k < 4)
        return (uint8_t)(conn >> (8 * k));
    return (uint8_t)((conn * 131 + k * 7 + k / 251) & 0xFF);
}

std::string keeper_bytes(uint32_t conn)
{
    std::string s(BYTES, '\0');
    for (size_t k = 0; k < BYTES; k++)
        s[k] = (char)keeper_byte(conn, k);
    return s;
}

// What the applications saw, in memory shared with their process.
struct KeeperSlot {
    uint32_t received; // bytes in order, up to the first wrong one
    uint32_t bad;      // a byte out of place, or too many
    uint32_t ended;    // its end of stream was read
    uint32_t failed;   // errno of a failed read
};
struct Shared {
    KeeperSlot keeper[CHANNELS + 1];
    uint32_t echo_ends; // echo connections whose end of stream was read
};

int listen_abstract(uint32_t app)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = "vqnl" + std::to_string(app);
    memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, 1024) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The applications' process: both listeners and every connection on one poll loop, until
// the quit pipe closes.
[[noreturn]] void serve(Shared *shared, int ready, int quit)
{
    struct Conn {
        int fd;
        uint32_t app;
        int64_t conn = -1; // keeper: the channel, once its first 4 bytes are in
        size_t at = 0;     // keeper: bytes read
        uint8_t id[4] = {};
        int64_t close_at = -1; // keeper: ms on the monotonic clock
    };
    auto now_ms = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
    };
    // Every row's keeper sockets may be open at once here.
    rlimit lim{4096, 4096};
    bool room = setrlimit(RLIMIT_NOFILE, &lim) == 0;
    int keeper = listen_abstract(KEEPER), echo = listen_abstract(ECHO);
    char ok = room && keeper >= 0 && echo >= 0;
    (void)!write(ready, &ok, 1);
    close(ready);
    std::vector<Conn> conns;
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({quit, POLLIN, 0});
        fds.push_back({keeper, POLLIN, 0});
        fds.push_back({echo, POLLIN, 0});
        for (const Conn &c : conns)
            fds.push_back({c.fd, (short)(c.close_at < 0 ? POLLIN : 0), 0});
        if (poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR)
            _exit(2);
        if (fds[0].revents != 0)
            _exit(0);
        for (int l = 1; l <= 2; l++) {
            if (fds[l].revents == 0)
                continue;
            int fd;
            while ((fd = accept4(fds[l].fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0)
                conns.push_back({fd, l == 1 ? KEEPER : ECHO});
        }
        int64_t now = now_ms();
        size_t i = 3;
        for (auto it = conns.begin(); it != conns.end(); i++) {
            Conn &c = *it;
            bool gone = false;
            if (c.close_at >= 0) {
                gone = now >= c.close_at;
            } else if (i < fds.size() && fds[i].revents != 0) {
                uint8_t buf[8192];
                ssize_t n = read(c.fd, buf, sizeof buf);
                if (n > 0 && c.app == ECHO) {
                    (void)!send(c.fd, buf, (size_t)n, MSG_NOSIGNAL);
                } else if (n > 0) {
                    for (ssize_t k = 0; k < n; k++, c.at++) {
                        if (c.at < 4) {
                            c.id[c.at] = buf[k];
                            if (c.at == 3) {
                                uint32_t id = c.id[0] | c.id[1] << 8 | c.id[2] << 16 |
                                              (uint32_t)c.id[3] << 24;
                                c.conn = id >= 1 && id <= CHANNELS ? id : 0;
                            }
                            continue;
                        }
                        KeeperSlot &s = shared->keeper[c.conn];
                        if (c.at >= BYTES || buf[k] != keeper_byte((uint32_t)c.conn, c.at))
                            __atomic_store_n(&s.bad, 1, __ATOMIC_RELEASE);
                        else if (!s.bad)
                            __atomic_store_n(&s.received, (uint32_t)c.at + 1, __ATOMIC_RELEASE);
                    }
                } else if (n == 0 || errno != EAGAIN) {
                    int error = n == 0 ? 0 : errno;
                    if (c.app == ECHO) {
                        __atomic_add_fetch(&shared->echo_ends, 1, __ATOMIC_RELEASE);
                        gone = true;
                    } else {
                        KeeperSlot &s = shared->keeper[c.conn < 0 ? 0 : c.conn];
                        if (error != 0)
                            __atomic_store_n(&s.failed, (uint32_t)error, __ATOMIC_RELEASE);
                        __atomic_store_n(&s.ended, 1, __ATOMIC_RELEASE);
                        c.close_at = now + KEEP_MS; // its idle timer
                    }
                }
            }
            if (gone) {
                close(c.fd);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// The applications' process, with their figures in memory shared with it.
class Applications {
  public:
    Applications()
        : shared_(map_shared()),
          process_([this](int ready, int quit) {
              if (shared_ != nullptr)
                  serve(shared_, ready, quit);
          })
    {
    }
    ~Applications()
    {
        if (shared_ != nullptr)
            munmap(shared_, sizeof(Shared));
    }
    bool ok() const { return shared_ != nullptr && process_.ok(); }
    KeeperSlot keeper(uint32_t conn) const
    {
        const KeeperSlot &s = shared_->keeper[conn];
        return {__atomic_load_n(&s.received, __ATOMIC_ACQUIRE),
                __atomic_load_n(&s.bad, __ATOMIC_ACQUIRE),
                __atomic_load_n(&s.ended, __ATOMIC_ACQUIRE),
                __atomic_load_n(&s.failed, __ATOMIC_ACQUIRE)};
    }
    uint32_t echo_ends() const { return __atomic_load_n(&shared_->echo_ends, __ATOMIC_ACQUIRE); }
    void reset() { memset(shared_, 0, sizeof(Shared)); }

  private:
    static Shared *map_shared()
    {
        void *m = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                       -1, 0);
        return m == MAP_FAILED ? nullptr : static_cast<Shared *>(m);
    }
    Shared *shared_;
    vqtest::ChildProcess process_; // after shared_: it serves into it
};

class ChurnTest : public BindingTest {
  protected:
    void TearDown() override
    {
        if (started)
            terminate();
    }
    // Packets written from now on until `acks` ACKs and `echoed` bytes of echo DATA are
    // among them; the ACK statuses by app:conn are added to acks_of.
    void collect(size_t acks, size_t echoed)
    {
        size_t seen_acks = 0, seen_echo = 0;
        for (const Packet &p : written([&](const std::vector<Packet> &s) {
                 size_t a = 0, e = 0;
                 for (const Packet &q : s) {
                     a += q.type == NL_PACKET_ACK;
                     e += q.type == NL_PACKET_DATA && q.app == ECHO ? q.payload.size() : 0;
                 }
                 return a >= acks && e >= echoed;
             })) {
            if (p.type == NL_PACKET_ACK) {
                seen_acks++;
                (p.app == ECHO ? echo_status : keeper_status)[p.conn] = p.status;
            } else if (p.type == NL_PACKET_DATA && p.app == ECHO) {
                seen_echo += p.payload.size();
                echoed_bytes += p.payload;
            } else {
                others.push_back(vqtest::describe(p));
            }
        }
        ASSERT_EQ(seen_acks, acks);
        ASSERT_EQ(seen_echo, echoed);
    }

    std::map<uint32_t, uint32_t> keeper_status, echo_status;
    std::string echoed_bytes;
    std::vector<std::string> others;
    bool started = false;
};

// Each row runs the churn: in every batch, PER_BATCH keeper OPENs and one echo OPEN; once
// they are answered, 4,000 bytes of DATA then CLOSE on each keeper channel, and an echo
// round trip then CLOSE on the echo channel. In the later rows the host holds most of the
// descriptors itself, so lingering sockets must make room for new channels; in the last
// the OPENs themselves run out of descriptors and have to make that room.
TEST_P(ChurnTest, LingeringSocketsNeverCostAChannel)
{
    Applications apps; // forked before the plug-in starts its thread
    ASSERT_TRUE(apps.ok());
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

    ASSERT_NO_FATAL_FAILURE(enter());
    started = true;
    lib.capture(LOG_LEVEL_ERROR); // what the plug-in's log keeps
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_NO_FATAL_FAILURE(deliver(init_packet(2)));
    ASSERT_EQ(written(1), std::vector<std::string>{"INIT v2"});

    struct Row {
        const char *name;
        int host_holds_below; // 0: nothing beyond the test's own descriptors
    };
    const Row rows[] = {
        {"1024 descriptors", 0},
        {"the host holds all but 300 of them", 1024 - 300},
        {"the host holds all but 30 of them", 1024 - 30},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        apps.reset();
        keeper_status.clear();
        echo_status.clear();
        echoed_bytes.clear();
        others.clear();
        lib.clear_log();
        std::unique_ptr<vqtest::DescriptorFill> fill;
        if (row.host_holds_below != 0) {
            fill = std::make_unique<vqtest::DescriptorFill>(row.host_holds_below, 1024);
            ASSERT_EQ(fill->skip_reason(), "");
        }
        const std::set<int> idle = vqtest::open_fds();

        std::string expected_echo;
        for (uint32_t b = 0; b < ECHOES; b++) {
            std::string opens;
            for (uint32_t conn = b * PER_BATCH + 1; conn <= (b + 1) * PER_BATCH; conn++)
                opens += open_packet(KEEPER, conn);
            opens += open_packet(ECHO, b + 1);
            ASSERT_NO_FATAL_FAILURE(deliver(opens));
            ASSERT_NO_FATAL_FAILURE(collect(PER_BATCH + 1, 0));

            std::string stream;
            for (uint32_t conn = b * PER_BATCH + 1; conn <= (b + 1) * PER_BATCH; conn++)
                if (keeper_status[conn] == NL_ACK_OPENED)
                    stream += data_packet(KEEPER, conn, keeper_bytes(conn)) +
                              close_packet(KEEPER, conn);
            const std::string ping = "echo " + std::to_string(b + 1) + ";";
            bool echo_open = echo_status[b + 1] == NL_ACK_OPENED;
            if (echo_open) {
                stream += data_packet(ECHO, b + 1, ping);
                expected_echo += ping;
            }
            ASSERT_NO_FATAL_FAILURE(deliver(stream));
            if (echo_open) {
                ASSERT_NO_FATAL_FAILURE(collect(0, ping.size()));
                ASSERT_NO_FATAL_FAILURE(deliver(close_packet(ECHO, b + 1)));
            }
        }

        size_t refused = 0, echo_refused = 0;
        for (const auto &[conn, status] : keeper_status)
            refused += status != NL_ACK_OPENED;
        for (const auto &[conn, status] : echo_status)
            echo_refused += status != NL_ACK_OPENED;
        EXPECT_EQ(refused, 0u) << "of " << CHANNELS << " keeper OPENs";
        EXPECT_EQ(echo_refused, 0u) << "of " << ECHOES << " echo OPENs";
        EXPECT_EQ(echoed_bytes, expected_echo);
        EXPECT_EQ(others, std::vector<std::string>{}); // nothing answers a CLOSE

        // Every keeper receives its bytes, then its end of stream (the plug-in's wait after
        // its end of stream is far shorter than the application's 12 s).
        std::vector<uint32_t> opened;
        for (const auto &[conn, status] : keeper_status)
            if (status == NL_ACK_OPENED)
                opened.push_back(conn);
        EXPECT_TRUE(vqtest::eventually(
            [&] {
                for (uint32_t conn : opened)
                    if (!apps.keeper(conn).ended)
                        return false;
                return apps.echo_ends() == ECHOES - echo_refused;
            },
            20000));
        size_t short_of_bytes = 0, no_end = 0, failed = 0;
        for (uint32_t conn : opened) {
            KeeperSlot s = apps.keeper(conn);
            short_of_bytes += s.received != BYTES || s.bad;
            no_end += !s.ended;
            failed += s.failed != 0;
        }
        EXPECT_EQ(short_of_bytes, 0u) << "of " << opened.size() << " opened channels' applications lost bytes";
        EXPECT_EQ(no_end, 0u) << "applications without their end of stream";
        EXPECT_EQ(failed, 0u) << "applications whose read failed";
        EXPECT_EQ(apps.echo_ends(), ECHOES - echo_refused);

        // The descriptors come back to their idle count long before the keepers close.
        EXPECT_TRUE(vqtest::eventually([&] { return vqtest::open_fds() == idle; }, 10000))
            << vqtest::open_fds().size() << " descriptors, " << idle.size() << " when idle";
        EXPECT_FALSE(lib.has("dropped")) << lib.lines().front();
        EXPECT_FALSE(lib.has("No descriptor")) << lib.lines().front();
        if (HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Full, ChurnTest,
                         ::testing::Combine(::testing::Values(Build::Full),
                                            ::testing::Values(Binding::Static, Binding::Dynamic)),
                         binding_test_name);

} // namespace
} // namespace standin
