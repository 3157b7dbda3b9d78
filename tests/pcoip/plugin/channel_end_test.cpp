// A channel's end, in both roles, with applications as they really behave (vqtest::EndingApp):
// the peer's last DATA and its CLOSE in one delivery reach every application, then its end of
// stream and never a reset; an application that writes its last words and closes while the
// channel is busy has them all sent before the CLOSE, whatever DATA comes for it meanwhile.
#include <errno.h>
#include <stddef.h>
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
// The linger limit, shortened: the rows whose application never reads or never closes wait
// it out. Above the 300 ms of the late reader, counted from before the hand-over.
constexpr uint32_t kLimitMs = 700;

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
            n++;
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

} // namespace
