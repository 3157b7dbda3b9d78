// A channel's end, in both roles, with applications as they really behave (vqtest::EndingApp):
// the peer's last DATA and its CLOSE in one delivery reach every application, then its end of
// stream and never a reset; an application that writes its last words and closes while the
// channel is busy has them all sent before the CLOSE, whatever DATA comes for it meanwhile.
#include <errno.h>
#include <stddef.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "alloc_fail.h"
#include "ending_app.h"
#include "eventually.h"
#include "engine_fixture.h"

using namespace pcoiptest;

namespace {

// Each row runs this many channels at once: the endings are timing dependent.
constexpr size_t kChannels = 20;
constexpr size_t kSent = 250000;
// The linger limit, shortened: the row whose application never reads waits it out. Above
// the 300 ms of the late reader, counted from before the hand-over, and above what a loaded
// machine may keep an echoing application from running (it makes no progress meanwhile).
constexpr uint32_t kLimitMs = 2000;

// The applications' listeners: RawApp, whose take_one hands each accepted descriptor to the
// test (EndingApp takes it over, the last-words test closes its own), with a backlog for a
// whole row of channels at once.
constexpr int kBacklog = 64;

// The sockets open in this process: the applications' ends, the plug-in's and the listeners
// (other descriptors come and go with the agent's directory scans).
size_t open_sockets()
{
    size_t n = 0;
    for (int fd : vqtest::open_fds()) {
        char buf[64] = {};
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), buf, sizeof buf - 1) > 0 && strncmp(buf, "socket:", 7) == 0)
            n++;
    }
    return n;
}

// An open channel toward an application: its id, connection id and the application's socket.
struct Channel {
    uint32_t app, conn;
    int fd;
};

class PcoipChannelEnd : public EngineTest {
  protected:
    explicit PcoipChannelEnd(Role role) : EngineTest(role) {}

    std::string tail_of_log() const
    {
        std::string out;
        for (const std::string &l : log.lines())
            if (l.find("DATA. Client") == std::string::npos && l.find("written") == std::string::npos &&
                l.find("sending") == std::string::npos && l.find("read ") == std::string::npos)
                out += l + "\n";
        return out.substr(out.size() > 8000 ? out.size() - 8000 : 0);
    }
    pcoip_ctx *ctx() const { return static_cast<pcoip_ctx *>(host.ctx()); }
    size_t lingering() const
    {
        size_t n = 0;
        pthread_mutex_lock(&ctx()->linger_mutex);
        for (pcoip_linger *l = ctx()->lingering; l; l = l->next)
            n += l->fd >= 0 ? 1 : 0; // not one closed for the budget, about to go
        pthread_mutex_unlock(&ctx()->linger_mutex);
        return n;
    }
    // The plug-in's sockets toward applications that its clients hold.
    size_t client_sockets() const
    {
        size_t n = 0;
        pthread_mutex_lock(&ctx()->list_mutex);
        for (pcoip_client *c = ctx()->clients; c; c = c->next) {
            pthread_mutex_lock(&c->out_mutex);
            n += c->fd >= 0 ? 1 : 0;
            pthread_mutex_unlock(&c->out_mutex);
        }
        pthread_mutex_unlock(&ctx()->list_mutex);
        return n;
    }

    // Opens kChannels channels, each with its application's socket accepted.
    virtual std::vector<Channel> open_channels() = 0;

    // Every row of the table: the peer's DATA then CLOSE in one delivery per channel, every
    // channel at once.
    void run_table()
    {
        __atomic_store_n(&ctx()->linger_limit_ms, kLimitMs, __ATOMIC_RELAXED);
        const std::string sent = vqtest::pattern(0, kSent);
        for (const vqtest::EndingCase &row : vqtest::ending_cases()) {
            SCOPED_TRACE(row.name);
            std::vector<Channel> channels = open_channels();
            ASSERT_EQ(channels.size(), kChannels);
            // The sockets besides the channels' two ends (the plug-in's end stored once its
            // connect returns, which may be after the application accepted).
            ASSERT_TRUE(vqtest::eventually([&] { return client_sockets() == channels.size(); }));
            size_t sockets = open_sockets() - client_sockets() - channels.size();
            log.clear();
            std::vector<std::unique_ptr<vqtest::EndingApp>> apps;
            for (const Channel &ch : channels)
                apps.push_back(std::make_unique<vqtest::EndingApp>(ch.fd, row.ending));
            for (const Channel &ch : channels)
                host.deliver(pattern_data(ch.app, ch.conn, kSent) + close_packet(ch.app, ch.conn));
            for (size_t i = 0; i < apps.size(); i++) {
                SCOPED_TRACE("channel " + std::to_string(channels[i].app) + ":" + std::to_string(channels[i].conn));
                ASSERT_TRUE(apps[i]->wait(10000));
                vqtest::check_clean_end(apps[i]->result(), sent, row);
            }
            apps.clear();
            // Every socket is closed by its lingering end, none left for the session's end.
            EXPECT_TRUE(vqtest::eventually([&] { return lingering() == 0; })) << lingering() << " still lingering";
            EXPECT_TRUE(vqtest::eventually([&] { return open_sockets() == sockets; }))
                << open_sockets() << " sockets open, " << sockets << " before the row";
            size_t drops = log.count("dropped");
            if (row.loses_bytes)
                EXPECT_LE(drops, kChannels);
            else
                EXPECT_EQ(drops, 0u) << tail_of_log();
            // Only an application that keeps its end open is closed by the bound, each once.
            size_t cut = log.count("still open after its end of stream", 'E');
            EXPECT_EQ(cut, row.ending == vqtest::Ending::NeverCloses ? kChannels : 0u);
        }
    }

    // The last words: an application writes more than its socket holds while the channel is
    // busy and closes without reading; one DATA arrives for it after its close; then the
    // channel takes bytes again. Every byte it wrote goes out in order, then CLOSE, and the
    // DATA that found it gone is counted in the log.
    void run_last_words(const Channel &ch)
    {
        host.set_send({0, 1u << 30, 0}); // busy until released below
        size_t n = vqtest::write_until_full(ch.fd);
        ASSERT_GT(n, 0u);
        close(ch.fd);
        host.deliver(data_packet(ch.app, ch.conn, "after"));
        std::string key = std::to_string(ch.app) + ":" + std::to_string(ch.conn);
        ASSERT_TRUE(log.wait_for("DATA. Client " + key + ". Size 5", 'D'));
        host.set_send({});
        ASSERT_TRUE(host.wait_packet("CLOSE " + key, 1, 20000)) << n << " bytes written";
        std::string data;
        bool closed = false;
        for (const Packet &p : cut_packets(host.sent())) {
            if (p.app != ch.app || p.conn != ch.conn)
                continue;
            if (p.type == NL_PACKET_DATA) {
                EXPECT_FALSE(closed) << "DATA after the CLOSE";
                data += p.payload;
            }
            closed = closed || p.type == NL_PACKET_CLOSE;
        }
        EXPECT_EQ(data.size(), n);
        EXPECT_TRUE(data == vqtest::pattern(0, n)) << "bytes lost or out of order";
        EXPECT_TRUE(log.wait_for("channel " + key + ": application gone, 5 bytes of DATA dropped", 'E')) << tail_of_log();
    }

    // The application ends first, with DATA of the peer queued for it: more than its socket
    // holds, all taken in by the plug-in, none read. It sends its request, then ends: a
    // reset (it closes, its socket unread), or an end of its writing after which it closes
    // unread or reads the answer. The request goes out before the CLOSE; what it never
    // read is counted in the log, or it reads every byte then its end of stream.
    void run_app_ends_first(const std::function<Channel()> &open_one)
    {
        enum class End { Resets, EndsWritingThenCloses, EndsWritingThenReads };
        const struct {
            const char *name;
            End end;
        } rows[] = {
            {"resets", End::Resets},
            {"ends its writing, then closes unread", End::EndsWritingThenCloses},
            {"ends its writing, then reads the answer", End::EndsWritingThenReads},
        };
        // More than a socket holds (at most about 210 KiB), and taken in without waiting for
        // room: the output pool waits only once it holds PCOIP_CLIENT_OUT_HIGH_WATER.
        constexpr size_t kQueued = PCOIP_CLIENT_OUT_HIGH_WATER;
        for (const auto &row : rows) {
            SCOPED_TRACE(row.name);
            Channel ch = open_one();
            ASSERT_GE(ch.fd, 0);
            std::string key = std::to_string(ch.app) + ":" + std::to_string(ch.conn);
            log.clear();
            host.deliver(pattern_data(ch.app, ch.conn, kQueued));
            ASSERT_TRUE(vqtest::eventually(
                [&] { return log.count("DATA. Client " + key + ". Size", 'D') == kQueued / 4096; }))
                << log.count("DATA. Client " + key + ". Size", 'D') << "\n" << tail_of_log();
            ASSERT_EQ(send(ch.fd, "request", 7, MSG_NOSIGNAL), 7);
            if (row.end != End::Resets) {
                shutdown(ch.fd, SHUT_WR);
                ASSERT_TRUE(host.wait_packet("CLOSE " + key));
            }
            int unread = 0;
            ASSERT_EQ(ioctl(ch.fd, FIONREAD, &unread), 0);
            ASSERT_LT((size_t)unread, kQueued) << "the socket took everything: nothing to count";
            if (row.end == End::EndsWritingThenReads) {
                bool ended = false;
                std::string got = read_to_end(ch.fd, &ended);
                EXPECT_TRUE(ended);
                EXPECT_TRUE(got == vqtest::pattern(0, kQueued)) << got.size() << " of " << kQueued << " bytes";
            }
            close(ch.fd);
            ASSERT_TRUE(host.wait_packet("CLOSE " + key));
            std::string request;
            for (const Packet &p : cut_packets(host.sent())) {
                if (p.app != ch.app || p.conn != ch.conn)
                    continue;
                if (p.type == NL_PACKET_CLOSE)
                    break;
                if (p.type == NL_PACKET_DATA)
                    request += p.payload;
            }
            EXPECT_EQ(request, "request");
            std::string gone = "channel " + key + ": application gone, ";
            if (row.end == End::EndsWritingThenReads) {
                EXPECT_TRUE(vqtest::eventually([&] { return lingering() == 0; }));
                EXPECT_EQ(log.count(gone), 0u) << tail_of_log();
            } else {
                std::string line = gone + std::to_string(kQueued - (size_t)unread) + " bytes of DATA dropped";
                EXPECT_TRUE(log.wait_for(line, 'E')) << unread << " bytes unread\n" << tail_of_log();
            }
        }
    }
};

class PcoipClientEnd : public PcoipChannelEnd {
  protected:
    PcoipClientEnd() : PcoipChannelEnd(Role::Client) {}

    // Application 7 on its abstract name; each row opens the next kChannels connection ids.
    std::vector<Channel> open_channels() override
    {
        std::vector<Channel> out;
        for (size_t i = 0; i < kChannels; i++) {
            uint32_t conn = ++conn_;
            host.deliver(open_packet(7, conn));
            EXPECT_TRUE(host.wait_packet("ACK 7:" + std::to_string(conn) + " 0"));
            int fd = app_.take_one();
            EXPECT_GE(fd, 0);
            if (fd < 0)
                break;
            out.push_back({7, conn, fd});
        }
        return out;
    }

    RawApp app_{"vqnl7", kBacklog};
    uint32_t conn_ = 0;
};

class PcoipServerEnd : public PcoipChannelEnd {
  protected:
    PcoipServerEnd() : PcoipChannelEnd(Role::Server) {}
    void SetUp() override
    {
        ASSERT_TRUE(vqtest::make_app_dirs());
        ASSERT_TRUE(mkdir("/tmp/vqnl/srv", 0700) == 0 || errno == EEXIST);
        EngineTest::SetUp();
        ASSERT_TRUE(host.wait_packet("INIT v2 o0"));
        host.deliver(init_packet(2, 0));
    }
    void TearDown() override { apps_.clear(); }

    // Listens on /tmp/vqnl/srv/<id> for each id, for the agent to offer.
    void listen_on(uint32_t first, size_t count)
    {
        for (size_t i = 0; i < count; i++)
            apps_.push_back(std::make_unique<RawApp>("/tmp/vqnl/srv/" + std::to_string(first + i), kBacklog));
        for (const auto &a : apps_)
            ASSERT_TRUE(a->ok());
        first_ = first;
        used_.assign(count, 0);
    }
    // Takes the agent's latest offer of every application: a disconnected one is offered
    // again at the next scan, and every ten scans after that, each time with the next
    // connection id.
    std::vector<Channel> open_channels() override
    {
        std::vector<uint32_t> offered(apps_.size(), 0);
        bool all = host.wait_sent(
            [&](const std::string &stream) {
                for (const Packet &p : cut_packets(stream)) {
                    size_t i = p.app - first_;
                    if (p.type == NL_PACKET_OPEN && i < apps_.size() && p.conn > used_[i])
                        offered[i] = std::max(offered[i], p.conn);
                }
                return std::count(offered.begin(), offered.end(), 0u) == 0;
            },
            5000);
        EXPECT_TRUE(all) << "not every application was offered";
        std::string acks;
        for (size_t i = 0; i < apps_.size(); i++)
            if (offered[i] != 0)
                acks += ack_packet(first_ + (uint32_t)i, offered[i], 0);
        host.deliver(acks);
        std::vector<Channel> out;
        for (size_t i = 0; i < apps_.size() && offered[i] != 0; i++) {
            int fd = apps_[i]->take_one();
            EXPECT_GE(fd, 0) << tail_of_log();
            if (fd < 0)
                break;
            used_[i] = offered[i];
            out.push_back({first_ + (uint32_t)i, offered[i], fd});
        }
        return out;
    }

    std::vector<std::unique_ptr<RawApp>> apps_;
    uint32_t first_ = 0;
    std::vector<uint32_t> used_; // the connection id each application was last connected with
};

TEST_F(PcoipClientEnd, EveryApplicationGetsEveryByteThenItsEndOfStream)
{
    ASSERT_TRUE(app_.ok());
    run_table();
}

TEST_F(PcoipClientEnd, AnApplicationsLastWordsGoOutBeforeTheClose)
{
    ASSERT_TRUE(app_.ok());
    host.deliver(open_packet(7, 1));
    ASSERT_TRUE(host.wait_packet("ACK 7:1 0"));
    int fd = app_.take_one();
    ASSERT_GE(fd, 0);
    run_last_words({7, 1, fd});
}

TEST_F(PcoipClientEnd, AnApplicationThatEndsFirstHasItsQueuedDataWrittenOrCounted)
{
    ASSERT_TRUE(app_.ok());
    run_app_ends_first([&] {
        uint32_t conn = ++conn_;
        host.deliver(open_packet(7, conn));
        EXPECT_TRUE(host.wait_packet("ACK 7:" + std::to_string(conn) + " 0"));
        return Channel{7, conn, app_.take_one()};
    });
}

// Holds every free descriptor below a lowered limit until destroyed, then puts the limit back.
class NoDescriptorLeft {
  public:
    NoDescriptorLeft()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        std::set<int> open = vqtest::open_fds();
        struct rlimit low = {static_cast<rlim_t>(*open.rbegin()) + 16, saved_.rlim_max};
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = dup(0)) >= 0;)
            held_.push_back(fd);
    }
    ~NoDescriptorLeft()
    {
        for (int fd : held_)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    NoDescriptorLeft(const NoDescriptorLeft &) = delete;
    NoDescriptorLeft &operator=(const NoDescriptorLeft &) = delete;

  private:
    struct rlimit saved_;
    std::vector<int> held_;
};

// Whether the plug-in has closed its end of fd's connection (its end of stream came first).
bool closed_by_plugin(int fd)
{
    struct pollfd p = {fd, 0, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

// Lingering sockets that only wait for their application's close give way, oldest first,
// when the session holds more than its budget of them or a descriptor is short for an OPEN;
// an OPEN that finds no descriptor at all is refused and logged in the log file all the same.
TEST_F(PcoipClientEnd, LingeringSocketsGiveWayOldestFirstWhenDescriptorsRunShort)
{
    ASSERT_TRUE(app_.ok());
    // Applications that keep their sockets open, each channel closed by the peer at once.
    std::vector<int> fds;
    auto open_and_close = [&](size_t n) {
        for (size_t i = 0; i < n; i++) {
            uint32_t conn = ++conn_;
            host.deliver(open_packet(7, conn));
            ASSERT_TRUE(host.wait_packet("ACK 7:" + std::to_string(conn) + " 0"));
            int fd = app_.take_one();
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
            host.deliver(close_packet(7, conn));
            ASSERT_TRUE(vqtest::eventually([&] {
                return lingering() + __atomic_load_n(&ctx()->linger_reclaimed, __ATOMIC_RELAXED) == fds.size();
            }));
        }
    };
    auto closed = [&] {
        std::vector<bool> out;
        for (int fd : fds)
            out.push_back(closed_by_plugin(fd));
        return out;
    };

    // The budget: a fifth socket closes the first.
    pthread_mutex_lock(&ctx()->linger_mutex);
    ctx()->linger_budget = 4;
    pthread_mutex_unlock(&ctx()->linger_mutex);
    open_and_close(4);
    ASSERT_NO_FATAL_FAILURE(open_and_close(1));
    EXPECT_TRUE(vqtest::eventually([&] { return closed() == std::vector<bool>{true, false, false, false, false}; }))
        << ::testing::PrintToString(closed());
    EXPECT_EQ(lingering(), 4u);
    pthread_mutex_lock(&ctx()->linger_mutex);
    ctx()->linger_budget = 100;
    pthread_mutex_unlock(&ctx()->linger_mutex);

    // No descriptor left: an OPEN takes the next two (its socket and its wake-up descriptor).
    {
        NoDescriptorLeft full;
        host.deliver(open_packet(7, 100));
        EXPECT_TRUE(host.wait_packet("ACK 7:100 0")) << ::testing::PrintToString(sent());
    }
    // Closed at once; the socket goes once the lingering sockets' poll lets go of it.
    EXPECT_EQ(__atomic_load_n(&ctx()->linger_reclaimed, __ATOMIC_RELAXED), 3u);
    EXPECT_TRUE(vqtest::eventually([&] { return closed() == std::vector<bool>{true, true, true, false, false}; }))
        << ::testing::PrintToString(closed());
    // Each had every byte and its end of stream, never a reset.
    for (int fd : fds) {
        bool ended = false;
        EXPECT_EQ(read_to_end(fd, &ended, 1000), "");
        EXPECT_TRUE(ended);
    }
    int served = app_.take_one();
    ASSERT_GE(served, 0);
    close(served);

    // None left to give way: the OPEN is refused, and its line reaches the log file.
    for (int fd : fds)
        close(fd);
    ASSERT_TRUE(vqtest::eventually([&] { return lingering() == 0; }));
    log_set_writer(&pcoip_logger, pcoip_log_writer, NULL);
    unlink(PCOIP_LOG_PATH);
    {
        NoDescriptorLeft full;
        host.deliver(open_packet(7, 101));
        EXPECT_TRUE(host.wait_packet("ACK 7:101 1")) << ::testing::PrintToString(sent());
    }
    capture_plugin_log(&log);
    EXPECT_NE(read_log().find("cannot create socket"), std::string::npos) << read_log();
}

TEST_F(PcoipServerEnd, EveryApplicationGetsEveryByteThenItsEndOfStream)
{
    listen_on(100, kChannels);
    run_table();
}

TEST_F(PcoipServerEnd, AnApplicationsLastWordsGoOutBeforeTheClose)
{
    listen_on(12, 1);
    std::vector<Channel> one = open_channels();
    ASSERT_EQ(one.size(), 1u);
    run_last_words(one[0]);
}

TEST_F(PcoipServerEnd, AnApplicationThatEndsFirstHasItsQueuedDataWrittenOrCounted)
{
    listen_on(12, 1);
    run_app_ends_first([&] {
        std::vector<Channel> one = open_channels();
        return one.size() == 1 ? one[0] : Channel{0, 0, -1};
    });
}

} // namespace
