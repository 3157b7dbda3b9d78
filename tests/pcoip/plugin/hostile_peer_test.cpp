// The plug-in against a hostile or stalled peer, through the stand-in host: floods that cost
// the plug-in records, bytes or log lines, each for a fixed time beside a good channel that
// runs round trips and a checked bulk transfer; transit buffers past their bounds; and a
// channel that takes nothing for seconds while one application streams both ways.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "engine_fixture.h"
#include "proc_figures.h"

using namespace pcoiptest;
using vqtest::AppAddress;
using vqtest::LocalApp;
using vqtest::Step;
using Clock = std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true; // freed memory is held back: resident figures say little
#else
constexpr bool kSanitized = false;
#endif

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What the plug-in sends, cut into packets as it comes (on its transmit thread): the DATA
// payload of each channel in order, the OPENs, and how many CLOSEs.
class SentStream {
  public:
    void take(const std::string &bytes)
    {
        {
            std::lock_guard<std::mutex> g(mutex_);
            buf_ += bytes;
            size_t at = 0;
            while (buf_.size() - at >= NL_HEADER_SIZE) {
                uint64_t size = NL_HEADER_SIZE + (uint64_t)get32(buf_, at + 1);
                if (buf_.size() - at < size)
                    break;
                uint8_t type = static_cast<uint8_t>(buf_[at]);
                uint32_t app = size >= 13 ? get32(buf_, at + 5) : 0, conn = size >= 13 ? get32(buf_, at + 9) : 0;
                if (type == NL_PACKET_DATA && size >= 13)
                    data_[{app, conn}].append(buf_, at + 13, size - 13);
                else if (type == NL_PACKET_OPEN)
                    opens_.push_back({app, conn});
                else if (type == NL_PACKET_CLOSE)
                    closes_++;
                at += size;
            }
            buf_.erase(0, at);
        }
        changed_.notify_all();
    }
    // Waits until pred holds (under the lock), at most max_ms.
    bool wait(const std::function<bool()> &pred, int max_ms) const
    {
        std::unique_lock<std::mutex> g(mutex_);
        return changed_.wait_for(g, std::chrono::milliseconds(max_ms), pred);
    }
    size_t data_size(uint32_t app, uint32_t conn) const
    {
        auto i = data_.find({app, conn});
        return i == data_.end() ? 0 : i->second.size();
    }
    bool wait_data_size(uint32_t app, uint32_t conn, size_t n, int max_ms) const
    {
        return wait([&] { return data_size(app, conn) >= n; }, max_ms);
    }
    std::string data(uint32_t app, uint32_t conn) const
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto i = data_.find({app, conn});
        return i == data_.end() ? "" : i->second;
    }
    // The connection id of the latest OPEN of app, waiting for one after `after` (0: any).
    uint32_t wait_open(uint32_t app, uint32_t after, int max_ms) const
    {
        uint32_t conn = 0;
        wait(
            [&] {
                for (auto &o : opens_)
                    if (o.first == app && o.second > after)
                        conn = o.second;
                return conn != 0;
            },
            max_ms);
        return conn;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string buf_;
    std::map<std::pair<uint32_t, uint32_t>, std::string> data_;
    std::vector<std::pair<uint32_t, uint32_t>> opens_;
    uint64_t closes_ = 0;
};

// One host in the given role, its plug-in's objects linked in, logging at ERROR as the
// plug-in does in service; what it sends goes to a SentStream instead of being kept.
class HostileFixture {
  public:
    explicit HostileFixture(Role role) : host(linked_entries(), role)
    {
        host.set_record(false);
        host.set_sink([this](const std::string &b) { sent.take(b); });
    }
    // The application directories, for applications made before start().
    static void make_dirs()
    {
        ASSERT_TRUE(vqtest::make_app_dirs());
        ASSERT_TRUE(mkdir("/tmp/vqnl/srv", 0700) == 0 || errno == EEXIST);
    }
    void start()
    {
        ASSERT_NO_FATAL_FAILURE(make_dirs());
        ASSERT_EQ(host.init(), 1);
        log_set_format(&pcoip_logger, "%v: %F: %m%n");
        log_set_level(&pcoip_logger, LOG_LEVEL_ERROR);
        log_set_writer(&pcoip_logger, count_line, this);
        host.connect();
        ASSERT_TRUE(host.channel_open());
    }
    pcoip_ctx *ctx() const { return static_cast<pcoip_ctx *>(host.ctx()); }
    // Lines are counted, not kept: a flood's lines would swell the test, not the plug-in.
    static void count_line(int, const char *text, void *self)
    {
        auto *f = static_cast<HostileFixture *>(self);
        f->log_lines++;
        f->log_bytes += strlen(text);
        std::lock_guard<std::mutex> g(f->first_mutex);
        if (f->first_lines.size() < 20)
            f->first_lines.push_back(text);
    }

    // Written under the logger's mutex; outlive the host, whose exit closes the logger.
    std::atomic<uint64_t> log_lines{0}, log_bytes{0};
    std::mutex first_mutex;
    std::vector<std::string> first_lines;
    SentStream sent;
    Host host;
};

// What the plug-in holds, read under its locks.
struct Holdings {
    uint64_t transit_ids = 0, transit_bytes = 0, answers = 0, clients = 0;
};
Holdings holdings(pcoip_ctx *ctx)
{
    Holdings h;
    pthread_mutex_lock(&ctx->list_mutex);
    h.transit_ids = ctx->transit_ids.count;
    h.transit_bytes = ctx->transit_held;
    for (pcoip_client *c = ctx->clients; c; c = c->next)
        h.clients++;
    pthread_mutex_unlock(&ctx->list_mutex);
    pthread_mutex_lock(&ctx->answers_mutex);
    h.answers = ctx->answers_bytes;
    pthread_mutex_unlock(&ctx->answers_mutex);
    return h;
}

// ---- the flood table ----

// The good channel's application (echo) and where the flood goes.
constexpr uint32_t kGoodApp = 7;      // client role: abstract name vqnl7
constexpr uint32_t kServerApp = 12;   // server role: /tmp/vqnl/srv/12
constexpr uint32_t kEndedApp = 13;    // server role: offered, answered, then closed
constexpr uint64_t kBacklog = 256u << 10; // the flooder tops the host up to this, by default
constexpr double kFloodSeconds = 3.0;
// What a row may add to the log: the logger lets each of a few call sites write a burst, then
// a few lines a second with a count of those it dropped.
constexpr uint64_t kLogLinesMax = 4 * (LOG_RATE_BURST + 2 * LOG_RATE_PER_SECOND * (uint64_t)(kFloodSeconds + 1));

struct FloodRow {
    const char *name;
    Role role;
    // One piece of the flood; k counts pieces, ended is the closed offer's conn (server role).
    std::string (*piece)(uint32_t k, uint32_t ended);
    uint64_t backlog = kBacklog;
};

std::string transit_partial(uint32_t k, uint32_t)
{
    // A new id each, holding the header of a DATA whose body never comes.
    return transit_packet(1000 + k, header(NL_PACKET_DATA, 100));
}
std::string open_absent(uint32_t k, uint32_t) { return open_packet(99, k); }
std::string ack_unknown(uint32_t k, uint32_t) { return ack_packet(99, k, 0); }
std::string ack_ended(uint32_t, uint32_t ended) { return ack_packet(kEndedApp, ended, 0); }

const FloodRow kFloods[] = {
    {"TransitIdsWithPartialPackets", Role::Client, transit_partial},
    // Each costs a socket and two connects: a quarter of the backlog already takes a sanitized
    // build some 0.2 s to refuse.
    {"OpensForAnAbsentApplication", Role::Client, open_absent, kBacklog / 4},
    {"AcksOfUnknownPairs", Role::Server, ack_unknown},
    {"DuplicateAckZeroOfAnEndedOffer", Role::Server, ack_ended},
};

void PrintTo(const FloodRow &row, std::ostream *os) { *os << row.name; }

class HostileFlood : public ::testing::TestWithParam<FloodRow> {};

TEST_P(HostileFlood, TheGoodChannelKeepsItsPaceAndTheHoldingsTheirBounds)
{
    const FloodRow &row = GetParam();
    HostileFixture f(row.role);
    ASSERT_NO_FATAL_FAILURE(HostileFixture::make_dirs());
    LocalApp good(row.role == Role::Client ? AppAddress::app_abstract(kGoodApp)
                                           : AppAddress::path("/tmp/vqnl/srv/" + std::to_string(kServerApp)),
                  {Step::echo()});
    ASSERT_TRUE(good.ok());
    std::unique_ptr<LocalApp> ended_app;
    if (row.role == Role::Server)
        ended_app = std::make_unique<LocalApp>(AppAddress::path("/tmp/vqnl/srv/" + std::to_string(kEndedApp)),
                                               vqtest::Script{Step::echo()});
    ASSERT_NO_FATAL_FAILURE(f.start());

    // The good channel: app:conn open and echoing.
    uint32_t app = kGoodApp, conn = 1, ended = 0;
    if (row.role == Role::Client) {
        f.host.deliver(open_packet(app, conn));
    } else {
        app = kServerApp;
        f.host.deliver(init_packet(2, 0));
        conn = f.sent.wait_open(app, 0, 10000);
        ASSERT_NE(conn, 0u);
        f.host.deliver(ack_packet(app, conn, 0));
        // The other application: its offer answered, then its channel closed by the peer.
        ended = f.sent.wait_open(kEndedApp, 0, 10000);
        ASSERT_NE(ended, 0u);
        f.host.deliver(ack_packet(kEndedApp, ended, 0));
        ASSERT_TRUE(ended_app->wait([](const LocalApp::Report &r) { return r.connections.size() == 1; }));
        f.host.deliver(close_packet(kEndedApp, ended));
        ASSERT_TRUE(ended_app->wait_closed(1));
    }
    std::string delivered;
    auto send_good = [&](const std::string &bytes) {
        delivered += bytes;
        std::string packets;
        for (size_t off = 0; off < bytes.size(); off += 4096)
            packets += data_packet(app, conn, bytes.substr(off, 4096));
        f.host.deliver(packets);
    };
    send_good("hello");
    ASSERT_TRUE(f.sent.wait_data_size(app, conn, 5, 10000));
    f.log_lines = 0;
    f.log_bytes = 0;
    uint64_t rss_before = vqtest::resident_bytes(0);

    // The flood: topped up to the row's backlog waiting in the host, for kFloodSeconds.
    std::atomic<bool> stop{false};
    uint64_t max_backlog = 0, rss_peak = rss_before, pieces = 0;
    Holdings peak;
    std::thread flooder([&] {
        uint32_t k = 0;
        while (!stop) {
            uint64_t pending = f.host.bytes_pending();
            max_backlog = std::max(max_backlog, pending);
            Holdings h = holdings(f.ctx());
            peak.transit_ids = std::max(peak.transit_ids, h.transit_ids);
            peak.transit_bytes = std::max(peak.transit_bytes, h.transit_bytes);
            peak.answers = std::max(peak.answers, h.answers);
            peak.clients = std::max(peak.clients, h.clients);
            rss_peak = std::max(rss_peak, vqtest::resident_bytes(0));
            if (pending >= row.backlog / 2) {
                usleep(1000);
                continue;
            }
            std::string chunk;
            while (chunk.size() < row.backlog / 2)
                chunk += row.piece(k++, ended);
            f.host.deliver(chunk);
            pieces = k;
        }
    });

    // Round trips, and a bulk transfer of 256 KiB every tenth, 4 MiB in all: what the test
    // keeps of them stays small beside the bound on resident memory.
    std::vector<double> rtts;
    uint64_t bulk = 0;
    auto t0 = Clock::now();
    for (int i = 0; seconds_since(t0) < kFloodSeconds; i++) {
        std::string probe = vqtest::pattern(delivered.size(), 64);
        if (i % 10 == 1 && bulk < (4u << 20)) {
            probe = vqtest::pattern(delivered.size(), 256 * 1024);
            bulk += probe.size();
        }
        auto t = Clock::now();
        send_good(probe);
        if (!f.sent.wait_data_size(app, conn, delivered.size(), 20000))
            break;
        if (probe.size() == 64)
            rtts.push_back(seconds_since(t));
    }
    stop = true;
    flooder.join();

    EXPECT_TRUE(f.sent.wait_data_size(app, conn, delivered.size(), 20000));
    EXPECT_TRUE(f.sent.data(app, conn) == delivered) << "the good channel's bytes, byte-exact and in order";
    ASSERT_FALSE(rtts.empty());
    std::sort(rtts.begin(), rtts.end());
    double p99 = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
    EXPECT_LT(p99, 2.0);
    EXPECT_LE(max_backlog, 4u << 20);
    EXPECT_LE(peak.transit_ids, PCOIP_TRANSIT_IDS_MAX);
    EXPECT_LE(peak.transit_bytes, PCOIP_TRANSIT_BYTES_MAX);
    EXPECT_LE(peak.answers, PCOIP_ANSWERS_LIMIT);
    EXPECT_LE(peak.clients, 3u);
    if (!kSanitized) {
        EXPECT_LT(rss_peak - rss_before, 64u << 20) << "resident memory grew by " << (rss_peak - rss_before);
    }
    EXPECT_LE(f.log_lines.load(), kLogLinesMax) << f.log_lines << " lines, such as: " << (f.first_lines.empty() ? "" : f.first_lines.back());
    if (row.role == Role::Server) { // the ended offer's application was never connected again
        EXPECT_EQ(ended_app->report().connections.size(), 1u);
    }
    printf("%s: %llu pieces, %zu round trips p50 %.1f ms p99 %.1f ms, %llu bytes bulk, backlog <= %llu, "
           "resident +%.1f MiB, %llu transit ids, %llu transit bytes, %llu answer bytes, %llu log lines (%llu bytes)\n",
           row.name, (unsigned long long)pieces, rtts.size(), rtts[rtts.size() / 2] * 1000, p99 * 1000,
           (unsigned long long)bulk, (unsigned long long)max_backlog, (rss_peak - rss_before) / 1048576.0,
           (unsigned long long)peak.transit_ids, (unsigned long long)peak.transit_bytes,
           (unsigned long long)peak.answers, (unsigned long long)f.log_lines.load(),
           (unsigned long long)f.log_bytes.load());
}

INSTANTIATE_TEST_SUITE_P(Table, HostileFlood, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<FloodRow> &i) { return std::string(i.param.name); });

// ---- transit buffers past their bounds ----

class PcoipTransitBounds : public EngineTest {
  protected:
    PcoipTransitBounds() : EngineTest(Role::Client) {}
    pcoip_ctx *ctx() const { return static_cast<pcoip_ctx *>(host.ctx()); }
    // Everything delivered so far has been acted on once the OPEN of an absent application
    // that follows it is answered.
    void settle()
    {
        static uint32_t n = 0;
        ++n;
        host.deliver(open_packet(99, n));
        ASSERT_TRUE(host.wait_packet("ACK 99:" + std::to_string(n) + " 1"));
    }
    std::string received(const LocalApp &app) const
    {
        auto r = app.report();
        return r.connections.empty() ? "" : r.connections[0].received;
    }
};

// Past the byte bound the partial packets of the ids used least recently go, one line for
// the burst, and the rest of each is passed over as it comes, so that id's stream goes on at
// its next packet; a packet larger than the bound goes the same way; an id in use keeps its
// partial packet however many new ids come, and completes it.
TEST_F(PcoipTransitBounds, PartialPacketsPastTheBoundsAreDroppedOldestFirst)
{
    const uint64_t kLimit = 64 * 1024;
    __atomic_store_n(&ctx()->transit_bytes_limit, kLimit, __ATOMIC_RELAXED);
    LocalApp app(AppAddress::app_abstract(7), vqtest::Script{});
    ASSERT_TRUE(app.ok());
    host.deliver(open_packet(7, 1));
    ASSERT_TRUE(host.wait_packet("ACK 7:1 0"));

    // 100 ids, each with the first 1000 bytes of a 2013-byte DATA: 35 of them go.
    auto whole = [](uint32_t id) { return data_packet(7, 1, vqtest::pattern(id * 2000, 2000)); };
    std::string first;
    for (uint32_t id = 1; id <= 100; id++)
        first += transit_packet(id, whole(id).substr(0, 1000));
    host.deliver(first);
    settle();
    EXPECT_LE(holdings(ctx()).transit_bytes, kLimit);
    EXPECT_EQ(find_transit_buf(ctx(), 35)->pool.size, 0u);
    EXPECT_EQ(find_transit_buf(ctx(), 36)->pool.size, 1000u);
    EXPECT_EQ(log.count("partial TRANSIT packet of 1 dropped (1000 bytes): over the limit of bytes", 'E'), 1u);
    EXPECT_EQ(log.count("partial TRANSIT packet", 'E'), 1u) << "one line for the burst";

    // Id 100 completes its packet; id 1's rest is passed over and its next packet acted on.
    host.deliver(transit_packet(100, whole(100).substr(1000)) +
                 transit_packet(1, whole(1).substr(1000) + data_packet(7, 1, "after 1")));
    // A packet larger than the bound, 16 KiB at a time, then one behind it.
    std::string big = data_packet(7, 1, std::string(1 << 20, 'x')) + data_packet(7, 1, "after big");
    for (size_t off = 0; off < big.size(); off += 16384)
        host.deliver(transit_packet(200, big.substr(off, 16384)));
    settle();
    EXPECT_LE(holdings(ctx()).transit_bytes, kLimit);
    EXPECT_TRUE(app.wait([&](const LocalApp::Report &r) {
        return !r.connections.empty() && r.connections[0].received.size() >= 2000 + 16;
    }));
    EXPECT_TRUE(received(app) == vqtest::pattern(100 * 2000, 2000) + "after 1" + "after big");

    // An id in use keeps its partial packet while 3 * 4096 new ids come and go.
    host.deliver(transit_packet(300, whole(300).substr(0, 1000)));
    std::string flood;
    for (uint32_t id = 0; id < 3 * PCOIP_TRANSIT_IDS_MAX; id++) {
        flood += transit_packet(10000 + id, header(NL_PACKET_DATA, 100));
        if (id % 1000 == 0)
            flood += transit_packet(300, "");
    }
    host.deliver(flood + transit_packet(300, whole(300).substr(1000)));
    settle();
    EXPECT_EQ(holdings(ctx()).transit_ids, PCOIP_TRANSIT_IDS_MAX);
    EXPECT_TRUE(app.wait([&](const LocalApp::Report &r) {
        return r.connections[0].received.size() >= 2000 + 16 + 2000;
    }));
    EXPECT_TRUE(received(app) == vqtest::pattern(100 * 2000, 2000) + "after 1" + "after big" +
                                     vqtest::pattern(300 * 2000, 2000));
}

// A partial packet shorter than its header cannot be passed over exactly (its length is not
// in yet): past the byte bound it stays, and its stream goes on whole.
TEST_F(PcoipTransitBounds, APartialHeaderStaysPastTheBound)
{
    __atomic_store_n(&ctx()->transit_bytes_limit, 4096u, __ATOMIC_RELAXED);
    LocalApp app(AppAddress::app_abstract(7), vqtest::Script{});
    ASSERT_TRUE(app.ok());
    host.deliver(open_packet(7, 1));
    ASSERT_TRUE(host.wait_packet("ACK 7:1 0"));
    const std::string split = data_packet(7, 1, "split header");
    host.deliver(transit_packet(500, split.substr(0, 3)));
    std::string fill; // newer ids past the bound
    for (uint32_t id = 501; id <= 510; id++)
        fill += transit_packet(id, data_packet(7, 1, vqtest::pattern(id * 2000, 2000)).substr(0, 1000));
    host.deliver(fill);
    settle();
    host.deliver(transit_packet(500, split.substr(3) + data_packet(7, 1, "after")));
    settle();
    EXPECT_TRUE(app.wait([&](const LocalApp::Report &r) {
        return !r.connections.empty() && r.connections[0].received.size() >= 17;
    }));
    EXPECT_EQ(received(app), "split header" "after");
}

// ---- a stalled channel ----

// The channel takes nothing for a while as application 8 streams both ways: the I/O thread
// of 8 is held in its DATA submission, yet 8's output pool stays within its bound (the
// receive worker writes for the held thread what 8 reads), other channels' DATA and CLOSE
// reach their applications within a second of their delivery, and once the channel takes
// bytes again every byte arrives both ways, in order.
TEST(PcoipStall, OtherChannelsGoOnAndTheStalledOneStaysBounded)
{
    HostileFixture f(Role::Client);
    ASSERT_NO_FATAL_FAILURE(HostileFixture::make_dirs());
    LocalApp streaming(AppAddress::app_abstract(8), {Step::echo()});
    std::vector<std::unique_ptr<LocalApp>> others;
    for (uint32_t id : {9u, 10u, 11u})
        others.push_back(std::make_unique<LocalApp>(AppAddress::app_abstract(id), vqtest::Script{}));
    ASSERT_NO_FATAL_FAILURE(f.start());
    for (uint32_t id : {8u, 9u, 10u, 11u})
        f.host.deliver(open_packet(id, 1));

    const uint64_t kTotal = 32u << 20;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> delivered{0}, pool_peak{0};
    std::thread streamer([&] {
        for (uint64_t off = 0; off < kTotal && !stop;) {
            if (f.host.bytes_pending() >= (1u << 20)) {
                usleep(1000);
                continue;
            }
            std::string packets;
            for (size_t n = 0; n < 256 * 1024; n += 4096, off += 4096)
                packets += data_packet(8, 1, vqtest::pattern(off, 4096));
            f.host.deliver(packets);
            delivered = off;
        }
    });
    std::thread sampler([&] {
        uint32_t conn = 1;
        while (!stop) {
            if (pcoip_client *c = find_client(f.ctx(), 8, &conn)) {
                pthread_mutex_lock(&c->out_mutex);
                pool_peak = std::max<uint64_t>(pool_peak, c->out_pool.capacity);
                pthread_mutex_unlock(&c->out_mutex);
                free_client(f.ctx(), c, 0);
            }
            usleep(500);
        }
    });
    // Streaming both ways before the stall.
    ASSERT_TRUE(f.sent.wait_data_size(8, 1, 4u << 20, 20000));

    const double kStall = 3.0;
    f.host.set_send_budget(0);
    auto stalled = Clock::now();
    uint64_t at_stall = delivered;
    double worst = 0;
    uint32_t id = 9;
    for (double at : {0.5, 1.5, 2.5}) {
        while (seconds_since(stalled) < at)
            usleep(1000);
        std::string late = "late " + std::to_string(id);
        auto t = Clock::now();
        f.host.deliver(data_packet(id, 1, late) + close_packet(id, 1));
        LocalApp &app = *others[id - 9];
        EXPECT_TRUE(app.wait(
            [&](const LocalApp::Report &r) {
                return !r.connections.empty() && r.connections[0].received == late && r.connections[0].peer_closed;
            },
            10000))
            << "application " << id;
        worst = std::max(worst, seconds_since(t));
        id++;
    }
    while (seconds_since(stalled) < kStall)
        usleep(1000);
    uint64_t during = delivered - at_stall;
    f.host.set_send_budget(UINT64_MAX);
    auto resumed = Clock::now();
    EXPECT_LT(worst, 1.0) << "DATA and CLOSE of another channel reached its application";

    // Every byte both ways, in order.
    bool all = streaming.wait(
        [&](const LocalApp::Report &r) {
            return !r.connections.empty() && r.connections[0].bytes_received >= kTotal;
        },
        60000);
    EXPECT_TRUE(all);
    EXPECT_TRUE(f.sent.wait_data_size(8, 1, kTotal, 60000));
    double finish = seconds_since(resumed);
    stop = true;
    streamer.join();
    sampler.join();
    std::string want = vqtest::pattern(0, kTotal);
    EXPECT_TRUE(streaming.report().connections[0].received == want) << "application 8 got the peer's bytes in order";
    EXPECT_TRUE(f.sent.data(8, 1) == want) << "the peer got application 8's bytes in order";
    EXPECT_LE(pool_peak.load(), 2 * (PCOIP_CLIENT_OUT_HIGH_WATER + PCOIP_CLIENT_READ_SIZE));
    printf("stall of %.1f s: other channels' DATA + CLOSE within %.3f s, output pool block <= %llu bytes, "
           "%.1f MiB delivered during it, all %llu MiB each way %.1f s after the resume\n",
           kStall, worst, (unsigned long long)pool_peak.load(), during / 1048576.0, (unsigned long long)(kTotal >> 20),
           finish);
}

} // namespace
