// The daemon's bridge as a byte-stream engine, without any WebSocket: bytes go into `in`,
// packets come out of `out`, and real applications listen on the abstract names "vqnl" + id.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "app_peer.h"
#include "fd_fill.h"
#include "capture_logger.h"
#include "evt_run.h"
#include "iobuf-append.h"
#include "nlwire.h"
#include "nlwks-internal.h"
#include "nl_codec.h"
#include "nlwks.h"
#include "test_apps.h"

using vqtest::AppAddress;
using vqtest::LocalApp;
using vqtest::Script;
using vqtest::Step;

namespace {

// ---- packets as strings ----

// The test codec's builders under short names: the tables below read better with them.
using vqtest::le32;

std::string packet(uint8_t type, const std::string &body)
{
    return vqtest::header(type, static_cast<uint32_t>(body.size())) + body;
}
std::string init(uint32_t version, std::optional<uint32_t> options = std::nullopt)
{
    return options ? vqtest::init_packet(version, *options) : vqtest::init_packet(version);
}
std::string data(uint32_t app, uint32_t conn, const std::string &payload)
{
    return vqtest::data_packet(app, conn, payload);
}
std::string open(uint32_t app, uint32_t conn) { return vqtest::open_packet(app, conn); }
std::string close(uint32_t app, uint32_t conn) { return vqtest::close_packet(app, conn); }
std::string ack(uint32_t app, uint32_t conn, uint32_t status)
{
    return vqtest::ack_packet(app, conn, status);
}
std::string transit(uint32_t id, const std::string &inner)
{
    return vqtest::transit_packet(id, inner);
}

// The 40-byte hello layout: status, then the version text padded with zero bytes.
std::string hello(uint32_t status, const std::string &version)
{
    std::string h = le32(status) + version;
    h.resize(PLUGIN_HELLO_SIZE, '\0');
    return h;
}

std::string option_record(uint32_t type, const std::string &body)
{
    return le32(type) + le32(static_cast<uint32_t>(body.size())) + body;
}

// ---- the fixture: one bridge on the default event loop ----

class Bridge : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(log.ok());
        make(nullptr);
    }

    void TearDown() override
    {
        nlwksbr_free(bridge);
        bridge = nullptr;
        apps.clear();
        // A socket still lingering would log through this test's logger after it is gone.
        nlwksbr_release_lingering();
        // Records and sockets go at the start of the next pass.
        vqtest::run_passes(nullptr, 2);
    }

    void make(nlwksbr_options *options)
    {
        nlwksbr_free(bridge);
        bridge = nlwksbr_alloc(&log.lg, options, output_cb, this);
        ASSERT_NE(bridge, nullptr);
    }

    static void output_cb(nlwksbr *b, void *ctx)
    {
        auto *self = static_cast<Bridge *>(ctx);
        EXPECT_EQ(b, self->bridge);
        ++self->outputs;
    }

    // One message from the transport: appended to `in`, then processed.
    int feed(const std::string &bytes)
    {
        EXPECT_EQ(vq::iobuf_append(bridge->in, bytes.data(), bytes.size()), bytes.size());
        return nlwksbr_input_ready(bridge);
    }

    // The packets waiting in `out`, consumed.
    std::vector<std::string> take()
    {
        std::vector<std::string> packets;
        std::string bytes(reinterpret_cast<const char *>(iobuf_rptr(bridge->out)),
                          iobuf_size(bridge->out));
        nlwksbr_output_done(bridge, bytes.size());
        size_t at = 0;
        while (bytes.size() - at >= NL_HEADER_SIZE) {
            size_t total = nl_packet_size(reinterpret_cast<const uint8_t *>(bytes.data() + at));
            EXPECT_LE(at + total, bytes.size()) << "a truncated packet in the output";
            packets.push_back(bytes.substr(at, total));
            at += total;
        }
        EXPECT_EQ(at, bytes.size());
        return packets;
    }

    // An initialised bridge, the INIT answer taken.
    void start(bool with_transit = false)
    {
        ASSERT_EQ(feed(with_transit ? init(2, NL_OPTION_TRANSIT) : init(2)), 0);
        ASSERT_EQ(bridge->initialized, 1u);
        take();
        log.lines.clear();
    }

    LocalApp &app(uint32_t id, std::vector<Script> scripts)
    {
        apps.push_back(std::make_unique<LocalApp>(AppAddress::app_abstract(id), scripts));
        EXPECT_TRUE(apps.back()->ok());
        return *apps.back();
    }
    LocalApp &echo_app(uint32_t id) { return app(id, {Script{Step::echo()}}); }

    // Runs the default loop until `out` holds n whole packets, and takes them.
    std::vector<std::string> wait_packets(size_t n)
    {
        std::vector<std::string> got;
        vqtest::run_until(nullptr, [&] {
            for (auto &p : take())
                got.push_back(p);
            return got.size() >= n;
        });
        return got;
    }

    // Runs the default loop until the application's report satisfies pred.
    bool until(const LocalApp &a, const std::function<bool(const LocalApp::Report &)> &pred)
    {
        return vqtest::run_until(nullptr, [&] { return pred(a.report()); });
    }
    // ... until its first n connections have been closed by it.
    bool until_closed(const LocalApp &a, size_t n)
    {
        return until(a, [n](const LocalApp::Report &r) {
            if (r.connections.size() < n)
                return false;
            for (size_t i = 0; i < n; ++i)
                if (!r.connections[i].closed)
                    return false;
            return true;
        });
    }

    // Appends a message to `in` without processing it.
    void append(const std::string &bytes)
    {
        ASSERT_EQ(vq::iobuf_append(bridge->in, bytes.data(), bytes.size()), bytes.size());
    }

    // Channel app:conn open to an echoing application, the ACK 0 taken.
    void open_echo(uint32_t app_id, uint32_t conn)
    {
        feed(open(app_id, conn));
        ASSERT_EQ(take(), std::vector<std::string>{ack(app_id, conn, NL_ACK_OPENED)});
    }

    vqtest::CapturingLogger log{"%v: %m", LOG_LEVEL_DEBUG};
    nlwksbr *bridge = nullptr;
    int outputs = 0;
    std::vector<std::unique_ptr<LocalApp>> apps;
};

// ---- cutting packets off the stream ----

TEST_F(Bridge, PacketsAreCutAlikeWhateverTheMessageBoundaries)
{
    // Refused OPENs (no application 9) answer at once, so the answers show the cuts.
    const std::string stream = open(9, 1) + packet(7, "abc") + ack(9, 1, 0) + open(9, 2) +
                               close(9, 3) + data(9, 4, "xyz") + open(9, 5);
    const std::vector<std::string> answers = {ack(9, 1, NL_ACK_REFUSED),
                                              ack(9, 2, NL_ACK_REFUSED),
                                              ack(9, 5, NL_ACK_REFUSED)};
    // 0: the whole stream in one message; else messages of that many bytes (1 splits every
    // header, 3 and 7 end messages inside headers and bodies alike).
    for (size_t cut : {0, 1, 3, 7, 13, 17}) {
        SCOPED_TRACE("message size " + std::to_string(cut));
        make(nullptr);
        start();
        size_t step = cut == 0 ? stream.size() : cut;
        for (size_t at = 0; at < stream.size(); at += step)
            ASSERT_EQ(feed(stream.substr(at, step)), 0);
        EXPECT_EQ(take(), answers);
        EXPECT_EQ(iobuf_size(bridge->in), 0u);
        EXPECT_EQ(outputs, 4); // the INIT answer and three ACKs, one call per packet
        outputs = 0;
    }
    EXPECT_TRUE(log.logged("W: unsupported packet type: 7"));
    EXPECT_TRUE(log.logged("W: unsupported packet type: 3"));
    EXPECT_TRUE(log.logged("E: no such connection 9:3"));
    EXPECT_TRUE(log.logged("W: no such connection 9:4"));
}

TEST_F(Bridge, AnIncompletePacketWaits)
{
    start();
    // Two whole packets and three bytes of a third: two are answered, the bytes wait.
    std::string third = open(9, 3);
    ASSERT_EQ(feed(open(9, 1) + open(9, 2) + third.substr(0, 3)), 0);
    EXPECT_EQ(take().size(), 2u);
    EXPECT_EQ(iobuf_size(bridge->in), 3u);
    ASSERT_EQ(feed(third.substr(3)), 0);
    EXPECT_EQ(take(), std::vector<std::string>{ack(9, 3, NL_ACK_REFUSED)});
}

// Packets longer than the bridge holds, fed in messages of 4093 bytes and followed by an OPEN
// (refused: no application 9) that shows where the stream picks up again. A packet waits
// whole up to NLWKS_IN_HOLD bytes; past that it is handled on its first fields, and the rest
// passes as it arrives (a DATA's payload to its channel, any other body nowhere); an
// accepted TRANSIT waits whole. A length of 2^32 - 1 is a packet still to come, never a
// short one.
TEST_F(Bridge, LongPacketsAreNotHeldWhole)
{
    const std::string big_body(3 << 20, 'x');
    const std::string tail = open(9, 2);
    const std::string refused = ack(9, 2, NL_ACK_REFUSED);
    struct Case {
        std::string name;
        bool transit_on;
        std::string stream;
        bool whole;           // waits whole in `in`, else passes as it arrives
        std::vector<std::string> answers; // in the output once the whole stream went in
        std::string line;
    };
    const std::string huge_data = vqtest::header(NL_PACKET_DATA, 0xFFFFFFFFu) + le32(9) + le32(1);
    const std::string long_open = vqtest::header(NL_PACKET_OPEN, 8 + big_body.size()) + le32(9) +
                                  le32(1) + big_body;
    const std::vector<Case> cases = {
        {"DATA of 3 MiB for no channel", false, data(9, 1, big_body) + tail, false,
         {refused}, "W: no such connection 9:1"},
        {"DATA announcing 4 GiB", false, huge_data + big_body, false, {},
         "D: data packet: 4294967300 bytes"},
        {"OPEN of 3 MiB: answered on its first fields", false, long_open + tail, false,
         {ack(9, 1, NL_ACK_REFUSED), refused}, "D: open packet: 3145741 bytes"},
        {"undefined type announcing 4 GiB", false, vqtest::header(7, 0xFFFFFFFFu) + big_body,
         false, {}, "W: unsupported packet type: 7"},
        {"INIT of 3 MiB", false,
         vqtest::header(NL_PACKET_INIT, 4 + big_body.size()) + le32(2) + big_body + tail, false,
         {init(2), refused}, "I: initialization"},
        {"DATA just within the hold: whole", false,
         data(9, 1, std::string(NLWKS_IN_HOLD - 13, 'y')) + tail, true,
         {refused}, "W: no such connection 9:1"},
        {"OPEN just within the hold: whole", false,
         vqtest::header(NL_PACKET_OPEN, NLWKS_IN_HOLD - 5) + le32(9) + le32(1) +
             std::string(NLWKS_IN_HOLD - 13, 'y') + tail,
         true, {ack(9, 1, NL_ACK_REFUSED), refused}, "I: app 9 conn 1"},
        {"accepted TRANSIT: whole", true, transit(4, big_body) + tail, true,
         {refused}, "D: transit packet: 3145737 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make(nullptr);
        start(c.transit_on);
        size_t in_max = 0;
        for (size_t at = 0; at < c.stream.size(); at += 4093) {
            ASSERT_EQ(feed(c.stream.substr(at, 4093)), 0);
            in_max = std::max(in_max, iobuf_size(bridge->in));
        }
        // Whole: `in` grows to within a message of its size; else never to a message.
        if (c.whole)
            EXPECT_GT(in_max, c.stream.size() - tail.size() - 4093);
        else
            EXPECT_LT(in_max, 4093u);
        EXPECT_EQ(take(), c.answers);
        EXPECT_TRUE(log.logged(c.line));
        EXPECT_EQ(bridge->alive, 1u);
    }
}

// A DATA's payload reaches its application as it arrives: long before the packet ends, and
// every byte in order; the packet behind it is processed where it begins.
TEST_F(Bridge, DataPayloadReachesTheApplicationBeforeThePacketEnds)
{
    vqtest::AppListener listener(8);
    ASSERT_TRUE(listener.ok());
    start();
    ASSERT_EQ(feed(open(8, 1)), 0);
    vqtest::AppPeer peer(listener.accept_fd());
    ASSERT_TRUE(peer.ok());
    ASSERT_EQ(take(), std::vector<std::string>{ack(8, 1, NL_ACK_OPENED)});
    const std::string bytes = vqtest::pattern(0, 2 << 20);
    const std::string stream = data(8, 1, bytes) + open(9, 2);
    const size_t half = stream.size() / 2;
    for (size_t at = 0; at < half; at += 4093)
        ASSERT_EQ(feed(stream.substr(at, std::min<size_t>(4093, half - at))), 0);
    EXPECT_LT(iobuf_size(bridge->in), 4093u);
    ASSERT_TRUE(vqtest::run_until(nullptr, [&] {
        peer.pump();
        return peer.buffered().size() >= half - 13;
    }));
    EXPECT_TRUE(take().empty());
    ASSERT_EQ(feed(stream.substr(half)), 0);
    EXPECT_EQ(take(), std::vector<std::string>{ack(9, 2, NL_ACK_REFUSED)});
    ASSERT_TRUE(vqtest::run_until(nullptr, [&] {
        peer.pump();
        return peer.buffered().size() >= bytes.size();
    }));
    EXPECT_TRUE(peer.buffered() == bytes);
}

// The transport's flow control: DATA for an application that does not read asks it to stop
// once more than the high mark waits for the bridge's applications, and to read again when
// they have taken it. A channel the agent closes still holds its bytes in its lingering
// socket: they count until a check after the application has read them.
TEST_F(Bridge, InputStopsWhileApplicationsAreBehind)
{
    vqtest::AppListener listener(8);
    ASSERT_TRUE(listener.ok());
    static std::vector<int> calls;
    calls.clear();
    nlwksbr_set_input_cb(bridge, [](nlwksbr *, void *, int wanted) { calls.push_back(wanted); });
    start();
    std::vector<vqtest::AppPeer> peers;
    for (uint32_t conn : {1u, 2u}) {
        ASSERT_EQ(feed(open(8, conn)), 0);
        peers.emplace_back(listener.accept_fd());
        ASSERT_TRUE(peers.back().ok());
    }
    take();
    const size_t piece = 64 << 10;
    // Fills the sockets' buffers toward channel conn, then the daemon's, until told to stop.
    auto fill = [&](uint32_t conn, uint64_t *offset) {
        while (calls.empty() || calls.back() != 0) {
            ASSERT_EQ(feed(data(8, conn, vqtest::pattern(*offset, piece))), 0);
            *offset += piece;
            vqtest::run_passes(nullptr, 2);
            ASSERT_LT(*offset, uint64_t(64) << 20) << "never told to stop";
        }
        EXPECT_GT(bridge->app_queued, size_t(NLWKS_APPS_HIGH));
        EXPECT_LE(bridge->app_queued, size_t(NLWKS_APPS_HIGH) + piece);
    };

    uint64_t sent1 = 0;
    fill(1, &sent1);
    EXPECT_EQ(calls, std::vector<int>{0});
    // The application reads: every byte in order, and the transport reads again.
    ASSERT_TRUE(vqtest::run_until(nullptr, [&] {
        peers[0].pump();
        return peers[0].buffered().size() >= sent1;
    }));
    EXPECT_TRUE(peers[0].buffered() == vqtest::pattern(0, sent1));
    EXPECT_EQ(calls, (std::vector<int>{0, 1}));
    EXPECT_EQ(bridge->app_queued, 0u);

    // The other channel, then its CLOSE.
    uint64_t sent2 = 0;
    fill(2, &sent2);
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 0}));
    ASSERT_EQ(feed(close(8, 2)), 0);
    EXPECT_EQ(bridge->app_queued, 0u);
    nlwksbr_input_check(bridge);
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 0}));
    EXPECT_GT(bridge->linger_held, size_t(NLWKS_APPS_LOW));
    ASSERT_TRUE(vqtest::run_until(nullptr, [&] {
        peers[1].pump();
        nlwksbr_input_check(bridge);
        return calls.size() == 4;
    }));
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 0, 1}));
    ASSERT_TRUE(vqtest::run_until(nullptr, [&] { return !peers[1].pump(); }));
    EXPECT_EQ(peers[1].buffered().size(), sent2);
    EXPECT_TRUE(peers[1].buffered() == vqtest::pattern(0, sent2));
}

// One client cannot take every descriptor: past NLWKS_CONN_CHANNELS channels an OPEN is
// refused, and past NLWKS_CONN_FAIR while the descriptors below the reserve are all taken;
// the first refusal is a warning, the next ones are not. A channel that ends makes room.
TEST_F(Bridge, OpensPastTheDescriptorLimitsAreRefused)
{
    LocalApp &a = echo_app(7);
    start();
    auto open_all = [&](uint32_t from, uint32_t n) {
        std::vector<std::string> acks;
        for (uint32_t conn = from; conn < from + n; ++conn) {
            EXPECT_EQ(feed(open(7, conn)), 0);
            for (auto &p : take())
                acks.push_back(p);
            // The application's backlog is short: it catches up now and then.
            if (conn % 32 == 0) {
                size_t opened = std::count_if(acks.begin(), acks.end(), [](const auto &p) {
                    return p.substr(13, 4) == le32(NL_ACK_OPENED);
                });
                EXPECT_TRUE(until(a, [&](const LocalApp::Report &r) {
                    return r.connections.size() >= opened;
                }));
            }
        }
        return acks;
    };
    std::vector<std::string> acks = open_all(1, NLWKS_CONN_CHANNELS + 2);
    ASSERT_EQ(acks.size(), size_t(NLWKS_CONN_CHANNELS + 2));
    for (uint32_t conn = 1; conn <= NLWKS_CONN_CHANNELS; ++conn)
        EXPECT_EQ(acks[conn - 1], ack(7, conn, NL_ACK_OPENED));
    EXPECT_EQ(acks[NLWKS_CONN_CHANNELS], ack(7, NLWKS_CONN_CHANNELS + 1, NL_ACK_REFUSED));
    EXPECT_EQ(acks[NLWKS_CONN_CHANNELS + 1], ack(7, NLWKS_CONN_CHANNELS + 2, NL_ACK_REFUSED));
    EXPECT_TRUE(log.logged("W: refuse to connect channel 7:257: channel limit (256 channels open)"));
    EXPECT_TRUE(log.logged("D: refuse to connect channel 7:258: channel limit (256 channels open)"));
    ASSERT_EQ(feed(close(7, 1)), 0);
    EXPECT_EQ(open_all(1000, 1), std::vector<std::string>{ack(7, 1000, NL_ACK_OPENED)});

    // Every descriptor below the reserve taken: a fresh bridge gets its fair share only. The
    // old channels' descriptors are closed first on both ends, or their numbers would come
    // free below the reserve under the fill.
    make(nullptr);
    start();
    vqtest::run_passes(nullptr, 2);
    ASSERT_TRUE(a.wait_closed(a.report().connections.size()));
    // And the lingering ends see the applications' closes: a socket still lingering would be
    // closed early for the OPEN past the fair share, below the reserve.
    vqtest::run_passes(nullptr, 2);
    {
        vqtest::DescriptorFill fill(EVT_FD_LIMIT - NLWKS_FD_RESERVE, EVT_FD_LIMIT + 64);
        if (!fill.skip_reason().empty())
            GTEST_SKIP() << fill.skip_reason();
        acks = open_all(1, NLWKS_CONN_FAIR + 1);
    }
    ASSERT_EQ(acks.size(), size_t(NLWKS_CONN_FAIR + 1));
    EXPECT_EQ(acks.back(), ack(7, NLWKS_CONN_FAIR + 1, NL_ACK_REFUSED));
    acks.pop_back();
    for (const std::string &p : acks)
        EXPECT_EQ(p.substr(13, 4), le32(NL_ACK_OPENED));
    EXPECT_TRUE(log.logged("W: refuse to connect channel 7:9: descriptor reserve (8 channels open)"));
    // With descriptors free again, the same OPEN is served.
    EXPECT_EQ(open_all(NLWKS_CONN_FAIR + 1, 1),
              std::vector<std::string>{ack(7, NLWKS_CONN_FAIR + 1, NL_ACK_OPENED)});
}

// ---- the size rules ----

TEST_F(Bridge, SizeRulesFailTheBridgeOnlyForHandledTypes)
{
    struct Case {
        std::string name;
        bool transit_on;
        std::string packet;
        bool fails;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"init", false, packet(NL_PACKET_INIT, "abc"), true, "E: wrong init packet size: 8"},
        {"data", false, packet(NL_PACKET_DATA, "1234567"), true, "E: wrong data packet size: 12"},
        {"open", false, packet(NL_PACKET_OPEN, "1234567"), true, "E: wrong open packet size: 12"},
        {"close", false, packet(NL_PACKET_CLOSE, "1234567"), true,
         "E: wrong close packet size: 12"},
        {"transit", true, packet(NL_PACKET_TRANSIT, "abc"), true,
         "E: wrong transit packet size: 8"},
        {"transit off", false, packet(NL_PACKET_TRANSIT, "abc"), false,
         "E: unsupported packet type: 10"},
        {"ack", false, packet(NL_PACKET_ACK, ""), false, "W: unsupported packet type: 3"},
        {"undefined", false, packet(255, ""), false, "W: unsupported packet type: 255"},
        {"empty data", false, data(9, 1, ""), false, "W: no such connection 9:1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make(nullptr);
        start(c.transit_on);
        // The OPEN behind the packet shows whether processing went on.
        EXPECT_EQ(feed(c.packet + open(9, 2)), c.fails ? -1 : 0);
        EXPECT_TRUE(log.logged(c.line));
        EXPECT_EQ(bridge->alive, c.fails ? 0u : 1u);
        EXPECT_EQ(take().size(), c.fails ? 0u : 1u);
        if (c.fails) {
            // For good: the OPEN behind stays unprocessed, and an empty call still reports it.
            EXPECT_EQ(iobuf_size(bridge->in), 13u);
            EXPECT_EQ(nlwksbr_input_ready(bridge), -1);
            EXPECT_EQ(feed(init(2)), -1);
        }
    }
}

TEST_F(Bridge, PacketsBeforeInitializationAreSkippedWithoutCheckingTheirSize)
{
    ASSERT_EQ(feed(packet(NL_PACKET_DATA, "1234567") + open(9, 1)), 0);
    EXPECT_TRUE(log.logged("W: packet 1 before initialization"));
    EXPECT_TRUE(log.logged("W: packet 2 before initialization"));
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(bridge->alive, 1u);
}

// ---- INIT ----

TEST_F(Bridge, InitIsAnsweredWithVersionTwoAndTheTransitBitOnly)
{
    struct Case {
        std::string body;
        std::string answer;
        uint32_t initialized;
        uint32_t flags;
    };
    const std::vector<Case> cases = {
        {le32(2), init(2), 1, 0},
        {le32(2) + "x", init(2), 1, 0}, // lengths 5 to 7 carry no options word
        {le32(2) + "xyz", init(2), 1, 0},
        {le32(2) + le32(0xFFFFFFFEu), init(2), 1, 0},
        {le32(2) + le32(0xFFFFFFFFu), init(2, 1), 1, 1},
        {le32(2) + le32(1) + "tail", init(2, 1), 1, 1},
        {le32(3) + le32(1), init(2, 1), 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.body));
        make(nullptr);
        ASSERT_EQ(feed(packet(NL_PACKET_INIT, c.body)), 0);
        EXPECT_EQ(take(), std::vector<std::string>{c.answer});
        EXPECT_EQ(bridge->initialized, c.initialized);
        EXPECT_EQ(bridge->flags, c.flags);
    }
    EXPECT_TRUE(log.logged("E: incompatible protocol version 3"));
    // Still uninitialised after version 3.
    ASSERT_EQ(feed(open(9, 1)), 0);
    EXPECT_TRUE(log.logged("W: packet 2 before initialization"));
    EXPECT_TRUE(take().empty());
}

TEST_F(Bridge, InitDiscardsWhatFollowsItInTheSameMessage)
{
    ASSERT_EQ(feed(init(2) + open(9, 1)), 0);
    EXPECT_EQ(take(), std::vector<std::string>{init(2)});
    EXPECT_EQ(iobuf_size(bridge->in), 0u);
    ASSERT_EQ(feed(open(9, 1)), 0);
    EXPECT_EQ(take(), std::vector<std::string>{ack(9, 1, NL_ACK_REFUSED)});
}

TEST_F(Bridge, SecondInitClosesEveryChannelWithoutCloseAndDropsBothBuffers)
{
    LocalApp &a = echo_app(7);
    LocalApp &b = echo_app(8);
    start(true);
    open_echo(7, 1);
    open_echo(8, 1);
    ASSERT_EQ(feed(transit(5, data(7, 1, "par"))), 0); // a transit record holding bytes
    ASSERT_NE(bridge->transits.tqh_first, nullptr);
    // Output not yet written, its first bytes already gone to the transport.
    ASSERT_EQ(feed(data(7, 1, "ping")), 0);
    ASSERT_TRUE(vqtest::run_until(nullptr, [&] { return iobuf_size(bridge->out) > 0; }));
    nlwksbr_output_done(bridge, 3);

    // The INIT and the start of a packet behind it in one message.
    ASSERT_EQ(feed(init(2) + open(9, 9).substr(0, 6)), 0);

    EXPECT_EQ(take(), std::vector<std::string>{init(2)});
    EXPECT_EQ(iobuf_size(bridge->in), 0u);
    EXPECT_EQ(bridge->conns.tqh_first, nullptr);
    EXPECT_EQ(bridge->transits.tqh_first, nullptr);
    EXPECT_EQ(bridge->flags, 0u);
    EXPECT_TRUE(log.logged("I: channel 7:1 closed"));
    EXPECT_TRUE(log.logged("I: channel 8:1 closed"));
    // The applications see their sockets closed; nothing else leaves.
    EXPECT_TRUE(until_closed(a, 1));
    EXPECT_TRUE(until_closed(b, 1));
    vqtest::run_passes(nullptr, 3, 10);
    EXPECT_TRUE(take().empty());
}

// ---- TRANSIT ----

TEST_F(Bridge, TransitReassemblesInnerPacketsAcrossTransits)
{
    LocalApp &a = echo_app(7);
    start(true);
    open_echo(7, 1);
    std::string inner = data(7, 1, "hello") + open(9, 2);
    // An empty TRANSIT creates the record and dispatches nothing.
    ASSERT_EQ(feed(transit(5, "")), 0);
    ASSERT_NE(bridge->transits.tqh_first, nullptr);
    EXPECT_EQ(bridge->transits.tqh_first->id, 5u);
    EXPECT_TRUE(take().empty());
    ASSERT_EQ(feed(transit(5, inner.substr(0, 9))), 0);
    // A direct DATA while the transit buffer holds part of a packet is handled as usual.
    ASSERT_EQ(feed(data(7, 1, "direct;")), 0);
    ASSERT_EQ(feed(transit(5, inner.substr(9))), 0);
    EXPECT_EQ(take(), std::vector<std::string>{ack(9, 2, NL_ACK_REFUSED)});
    EXPECT_EQ(iobuf_size(bridge->transits.tqh_first->buf), 0u);
    EXPECT_TRUE(until(a, [](const LocalApp::Report &r) {
        return r.connections.size() == 1 && r.connections[0].received == "direct;hello";
    }));
}

// Thousands of ids, consecutive and far apart, each holding the first half of an OPEN, then
// completed in the reverse order, a third of them dropped on the way: every id keeps
// its own buffer, and a reset forgets them all.
TEST_F(Bridge, ManyTransitIdsKeepTheirOwnBuffers)
{
    start(true);
    const uint32_t IDS = 3000;
    auto id_of = [](uint32_t i) { return (i & 1) != 0 ? i : i << 16; };
    std::string first, second;
    for (uint32_t i = 0; i < IDS; i++)
        first += transit(id_of(i), open(9, i).substr(0, 7));
    ASSERT_EQ(feed(first), 0);
    EXPECT_TRUE(take().empty());
    for (uint32_t i = 0; i < IDS; i += 3) {
        nlwks_transit *record = nlwks_find_transit(bridge, id_of(i));
        ASSERT_NE(record, nullptr) << i;
        nlwks_free_transit(record);
    }
    std::vector<std::string> want;
    for (uint32_t i = IDS; i-- > 0;) {
        if (i % 3 == 0) {
            EXPECT_EQ(nlwks_find_transit(bridge, id_of(i)), nullptr) << i;
            continue;
        }
        second += transit(id_of(i), open(9, i).substr(7));
        want.push_back(ack(9, i, NL_ACK_REFUSED));
    }
    ASSERT_EQ(feed(second), 0);
    EXPECT_EQ(take(), want);

    ASSERT_EQ(feed(init(2, NL_OPTION_TRANSIT)), 0);
    EXPECT_EQ(bridge->transits.tqh_first, nullptr);
    EXPECT_EQ(nlwks_find_transit(bridge, id_of(1)), nullptr);
    take();
    ASSERT_EQ(feed(transit(id_of(1), open(9, 1))), 0);
    EXPECT_EQ(take(), std::vector<std::string>{ack(9, 1, NL_ACK_REFUSED)});
}

// A client naming ids without end: the bridge keeps the table's limit of them, dropping the
// stream used least recently with its partial packet (one line for the burst); a stream in
// use keeps its partial packet and completes it.
TEST_F(Bridge, TransitIdsStopAtTheLimitTheLeastRecentlyUsedGoing)
{
    start(true);
    const uint32_t LIMIT = IDTABLE_DEFAULT_LIMIT;
    ASSERT_EQ(feed(transit(1, open(9, 1).substr(0, 7))), 0); // the stream in use
    std::string flood;
    for (uint32_t i = 0; i < 3 * LIMIT; i++) {
        flood += transit(100 + i, open(9, 100 + i).substr(0, 5));
        if (i % 1000 == 0)
            flood += transit(1, ""); // used again now and then
    }
    ASSERT_EQ(feed(flood), 0);
    EXPECT_EQ(bridge->transit_ids.count, LIMIT);
    EXPECT_EQ(nlwks_find_transit(bridge, 100), nullptr);
    EXPECT_NE(nlwks_find_transit(bridge, 100 + 3 * LIMIT - 1), nullptr);
    std::vector<std::string> warnings;
    for (const std::string &l : log.lines)
        if (l.rfind("W: ", 0) == 0)
            warnings.push_back(l);
    ASSERT_EQ(warnings.size(), 1u) << "one line for the burst";
    EXPECT_EQ(warnings[0].find("W: transit 100 dropped with 5 bytes of a partial packet: over 4096 ids"), 0u)
        << warnings[0];
    ASSERT_EQ(feed(transit(1, open(9, 1).substr(7))), 0);
    EXPECT_EQ(take(), std::vector<std::string>{ack(9, 1, NL_ACK_REFUSED)});
}

TEST_F(Bridge, TransitInsideTransitIsRefusedAndTheRestProcessed)
{
    start(true);
    ASSERT_EQ(feed(transit(5, transit(6, open(9, 1)) + open(9, 2))), 0);
    EXPECT_TRUE(log.logged("E: unsupported packet type: 10"));
    EXPECT_EQ(take(), std::vector<std::string>{ack(9, 2, NL_ACK_REFUSED)});
    EXPECT_EQ(bridge->alive, 1u);
}

TEST_F(Bridge, TransitRefusedWhileTheOptionIsOff)
{
    start(false);
    ASSERT_EQ(feed(transit(5, open(9, 1)) + open(9, 2)), 0);
    EXPECT_TRUE(log.logged("E: unsupported packet type: 10"));
    EXPECT_EQ(take(), std::vector<std::string>{ack(9, 2, NL_ACK_REFUSED)});
    EXPECT_EQ(bridge->transits.tqh_first, nullptr);
}

TEST_F(Bridge, InitInsideTransitEndsTheParseOfTheFreedBuffer)
{
    LocalApp &a = echo_app(7);
    start(true);
    open_echo(7, 1);
    // The INIT frees the transit record being parsed; the OPENs behind it, inside and
    // outside the TRANSIT, go with the buffers. Under AddressSanitizer a read of the freed
    // record shows here.
    ASSERT_EQ(feed(transit(5, open(9, 1) + init(2) + open(9, 2)) + open(9, 3)), 0);
    EXPECT_EQ(take(), (std::vector<std::string>{init(2)}));
    EXPECT_EQ(bridge->transits.tqh_first, nullptr);
    EXPECT_EQ(bridge->conns.tqh_first, nullptr);
    EXPECT_EQ(bridge->flags, 0u);
    EXPECT_EQ(bridge->initialized, 1u);
    EXPECT_TRUE(until_closed(a, 1));
    // The bridge goes on: a later TRANSIT is refused, a later OPEN answered.
    ASSERT_EQ(feed(transit(5, open(9, 4)) + open(9, 5)), 0);
    EXPECT_EQ(take(), std::vector<std::string>{ack(9, 5, NL_ACK_REFUSED)});
}

// ---- OPEN, DATA, CLOSE with real applications ----

TEST_F(Bridge, OpenIsAnsweredZeroOneOrTwo)
{
    echo_app(7);
    vqtest::RefusingApp full(AppAddress::app_abstract(10),
                             vqtest::RefusingApp::Refusal::QueueFull);
    ASSERT_TRUE(full.ok());
    start();
    ASSERT_EQ(feed(open(7, 1) + open(7, 1) + open(9, 1) + open(10, 1)), 0);
    EXPECT_EQ(take(), (std::vector<std::string>{ack(7, 1, NL_ACK_OPENED),
                                                ack(7, 1, NL_ACK_ALREADY_OPENED),
                                                ack(9, 1, NL_ACK_REFUSED),
                                                ack(10, 1, NL_ACK_REFUSED)}));
    EXPECT_TRUE(log.logged("I: already opened 7:1"));
    EXPECT_TRUE(log.logged("D: refuse to connect channel 9:1"));
    EXPECT_TRUE(log.logged("D: unable to connect channel 10:1: " + std::to_string(EAGAIN)));
    // The channel that was opened twice still works.
    ASSERT_EQ(feed(data(7, 1, "still here")), 0);
    EXPECT_EQ(wait_packets(1), std::vector<std::string>{data(7, 1, "still here")});
}

TEST_F(Bridge, DataReachesTheApplicationAndItsBytesComeBackAsData)
{
    LocalApp &a = echo_app(7);
    start();
    open_echo(7, 1);
    open_echo(7, 2);
    // An empty DATA writes nothing and is no error.
    ASSERT_EQ(feed(data(7, 1, "") + data(7, 1, "one") + data(7, 2, "two")), 0);
    std::vector<std::string> got = wait_packets(2);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_NE(std::find(got.begin(), got.end(), data(7, 1, "one")), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), data(7, 2, "two")), got.end());

    // 1 MiB through the echo, split across DATA packets and messages at odd places.
    std::string big = vqtest::pattern(0, 1 << 20);
    std::string stream;
    for (size_t at = 0; at < big.size(); at += 65000)
        stream += data(7, 1, big.substr(at, 65000));
    for (size_t at = 0; at < stream.size(); at += 4093)
        ASSERT_EQ(feed(stream.substr(at, 4093)), 0);
    std::string back;
    ASSERT_TRUE(vqtest::run_until(nullptr, [&] {
        for (auto &p : take()) {
            EXPECT_EQ(p.substr(5, 8), le32(7) + le32(1));
            // However much one read takes, DATA stays as small as an 8 KB read made it.
            EXPECT_LE(p.size(), 13u + NLWKS_DATA_MAX);
            back += p.substr(13);
        }
        return back.size() >= big.size();
    }));
    EXPECT_EQ(back, big);
    EXPECT_EQ(a.report().connections.size(), 2u);
}

// Output for a transport that does not write: above the high mark the bridge stops reading
// its applications; consuming output does not resume them until `out` is below the low
// mark; then the stream goes on where it stopped, byte for byte.
TEST_F(Bridge, ApplicationReadsRestAboveTheHighMarkUntilBelowTheLowMark)
{
    const size_t STREAM = 8 << 20;
    LocalApp &a = app(7, {Script{Step::send_count(STREAM)}});
    start();
    open_echo(7, 1);
    auto held = [&] { return iobuf_size(bridge->out); };
    auto sent = [&] {
        auto r = a.report();
        return r.connections.empty() ? uint64_t(0) : r.connections[0].bytes_sent;
    };
    // Still: nothing more reaches `out` over a few passes, while the application is held.
    auto settle = [&] {
        size_t before;
        do {
            before = held();
            vqtest::run_passes(nullptr, 5);
            usleep(20000);
            vqtest::run_passes(nullptr, 5);
        } while (held() != before);
    };
    // A loaded machine may start the application late: "still" is judged once it rests.
    auto rests = [&] { return vqtest::run_until(nullptr, [&] { return bridge->paused == 1u; }); };
    ASSERT_TRUE(rests());
    settle();
    EXPECT_GT(held(), size_t(NLWKS_OUT_HIGH));
    EXPECT_LE(held(), size_t(NLWKS_OUT_HIGH) + NLWKS_APP_READ + 8 * 13);
    EXPECT_EQ(bridge->paused, 1u);
    EXPECT_LT(sent(), STREAM);

    std::string got;
    auto consume = [&](size_t n) {
        got.append(reinterpret_cast<const char *>(iobuf_rptr(bridge->out)), n);
        nlwksbr_output_done(bridge, n);
    };
    // Down to the low mark exactly: still resting.
    consume(held() - NLWKS_OUT_LOW);
    settle();
    EXPECT_EQ(held(), size_t(NLWKS_OUT_LOW));
    EXPECT_EQ(bridge->paused, 1u);
    // One byte below: reading again, up to the high mark once more.
    consume(1);
    EXPECT_EQ(bridge->paused, 0u);
    ASSERT_TRUE(rests());
    settle();
    EXPECT_GT(held(), size_t(NLWKS_OUT_HIGH));

    // Everything, in order, once the output is taken as it comes.
    std::string stream;
    size_t parsed = 0;
    auto parse = [&] {
        while (got.size() - parsed >= NL_HEADER_SIZE) {
            size_t total = nl_packet_size(reinterpret_cast<const uint8_t *>(got.data() + parsed));
            if (got.size() - parsed < total)
                break;
            EXPECT_EQ(got[parsed], char(NL_PACKET_DATA));
            stream.append(got, parsed + 13, total - 13);
            parsed += total;
        }
    };
    ASSERT_TRUE(vqtest::run_until(nullptr, [&] {
        consume(held());
        parse();
        return stream.size() >= STREAM;
    }));
    EXPECT_EQ(stream.size(), STREAM);
    EXPECT_TRUE(stream == vqtest::pattern(0, STREAM));
}

TEST_F(Bridge, ApplicationEndBecomesCloseAndAgentCloseEndsTheSocket)
{
    LocalApp &a = app(7, {Script{Step::send("bye"), Step::close()}, Script{}});
    start();
    ASSERT_EQ(feed(open(7, 1)), 0);
    EXPECT_EQ(wait_packets(3), (std::vector<std::string>{ack(7, 1, NL_ACK_OPENED),
                                                         data(7, 1, "bye"), close(7, 1)}));
    EXPECT_TRUE(log.logged("W: error in channel 7:1 in " + std::to_string(FDCHAN_ERROR_IO) +
                           ", code 0"));
    EXPECT_TRUE(log.logged("I: channel 7:1 closed"));
    EXPECT_EQ(bridge->conns.tqh_first, nullptr);

    // The agent's CLOSE: the application sees the end of its stream; nothing is answered.
    ASSERT_EQ(feed(open(7, 2)), 0);
    ASSERT_EQ(take(), std::vector<std::string>{ack(7, 2, NL_ACK_OPENED)});
    ASSERT_EQ(feed(close(7, 2) + close(7, 2)), 0);
    EXPECT_TRUE(log.logged("E: no such connection 7:2"));
    EXPECT_TRUE(until(a, [](const LocalApp::Report &r) {
        return r.connections.size() == 2 && r.connections[1].peer_closed;
    }));
    vqtest::run_passes(nullptr, 3, 10);
    EXPECT_TRUE(take().empty());
}

// The sockets of channels the agent closed with bytes still queued, when the application
// never reads: closed after the linger limit, or by a reset, or, once their bridge has been
// freed, by nlwksbr_release_lingering (the daemon's exit); the application sees the end of
// its stream each time, and nothing is left (LeakSanitizer, descriptors).
TEST_F(Bridge, LingeringSocketsEndByTheLimitAResetOrTheRelease)
{
    vqtest::AppListener listener(8);
    ASSERT_TRUE(listener.ok());
    fdchan_linger_test_limit(200);
    const std::string bytes = vqtest::pattern(0, 4 << 20);
    start();
    // A closed channel whose application never reads, in a fresh bridge each time.
    auto lingering = [&](uint32_t conn) {
        EXPECT_EQ(feed(open(8, conn)), 0);
        vqtest::AppPeer peer(listener.accept_fd());
        EXPECT_EQ(take(), std::vector<std::string>{ack(8, conn, NL_ACK_OPENED)});
        EXPECT_EQ(feed(data(8, conn, bytes) + close(8, conn)), 0);
        vqtest::run_passes(nullptr, 3);
        EXPECT_NE(bridge->lingering, nullptr);
        EXPECT_NE(bridge->lingering ? bridge->lingering->set.first : nullptr, nullptr);
        return peer;
    };
    // The end of the stream comes after some of the bytes, never all of them.
    auto ended = [&](vqtest::AppPeer &peer) {
        bool open = true;
        vqtest::run_until(nullptr, [&] {
            open = peer.pump();
            return !open;
        });
        EXPECT_FALSE(open);
        EXPECT_LT(peer.buffered().size(), bytes.size());
        EXPECT_TRUE(peer.buffered() == bytes.substr(0, peer.buffered().size()));
    };

    {
        SCOPED_TRACE("the limit");
        vqtest::AppPeer peer = lingering(1);
        vqtest::run_until(nullptr, [&] { return bridge->lingering->set.first == nullptr; });
        EXPECT_EQ(bridge->lingering->set.first, nullptr);
        ended(peer);
        // The daemon's loop has no logger: the drop is told through the bridge's.
        bool told = false;
        for (const std::string &line : log.lines)
            told = told || line.find("nothing written for 200 ms") != std::string::npos;
        EXPECT_TRUE(told);
    }
    {
        SCOPED_TRACE("a reset");
        vqtest::AppPeer peer = lingering(2);
        ASSERT_EQ(feed(init(2)), 0);
        EXPECT_EQ(bridge->lingering->set.first, nullptr);
        ended(peer);
        take();
    }
    {
        SCOPED_TRACE("the release after the bridge's free");
        vqtest::AppPeer peer = lingering(3);
        nlwksbr_free(bridge);
        bridge = nullptr;
        vqtest::run_passes(nullptr, 3);
        EXPECT_TRUE(peer.pump()) << "closed with its bridge";
        nlwksbr_release_lingering();
        ended(peer);
        make(nullptr);
    }
    fdchan_linger_test_limit(0);
}

// A descriptor the event loop cannot watch (1024 and above) is refused like a failed
// connect, and closed.
TEST_F(Bridge, ApplicationSocketAboveTheEventLoopRangeIsRefused)
{
    echo_app(7);
    start();
    std::set<int> before = vqtest::open_fds();
    {
        vqtest::DescriptorFill fill(FD_SETSIZE, FD_SETSIZE + 64);
        if (!fill.skip_reason().empty())
            GTEST_SKIP() << fill.skip_reason();
        ASSERT_EQ(feed(open(7, 1)), 0);
        EXPECT_EQ(take(), std::vector<std::string>{ack(7, 1, NL_ACK_REFUSED)});
        EXPECT_EQ(bridge->conns.tqh_first, nullptr);
    }
    // Nothing of the refused socket stays open; the next OPEN, below the mark, works.
    vqtest::run_passes(nullptr, 2);
    EXPECT_EQ(vqtest::open_fds(), before);
    ASSERT_EQ(feed(open(7, 2)), 0);
    EXPECT_EQ(take(), std::vector<std::string>{ack(7, 2, NL_ACK_OPENED)});
}

// ---- the bridge-options exchange with application 4001 ----

class BridgeOptions : public Bridge {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(log.ok());
        make(&options);
    }

    char first[4] = "A=1";
    char second[5] = "BB=2";
    char *strings[3] = {first, second, nullptr};
    nlwksbr_options options{strings};
    const std::string list = option_record(PLUGIN_OPTION_STRING_LIST, std::string("A=1\0BB=2\0", 9));
    const std::string end = option_record(PLUGIN_OPTION_END, "");
};

size_t record_size(const std::string &buffered)
{
    return buffered.size() < 8 ? 0 : 8 + nl_get_le32(buffered.data() + 4);
}

TEST_F(BridgeOptions, HelloOptionsAnswerThenAckAndRelay)
{
    LocalApp &a = app(APP_ID_ENVIRONMENT,
                      {Script{Step::expect(40), Step::send(hello(0, "APP_v1")),
                              Step::expect_frame(record_size), Step::expect(8),
                              Step::send(option_record(7, "abc") + "early"), Step::echo()}});
    start();
    ASSERT_EQ(feed(open(APP_ID_ENVIRONMENT, 1)), 0);
    std::vector<std::string> got = wait_packets(2);
    EXPECT_EQ(got, (std::vector<std::string>{ack(APP_ID_ENVIRONMENT, 1, NL_ACK_OPENED),
                                             data(APP_ID_ENVIRONMENT, 1, "early")}));
    LocalApp::Report r = a.report();
    ASSERT_EQ(r.connections.size(), 1u);
    ASSERT_EQ(r.connections[0].expected.size(), 3u);
    EXPECT_EQ(r.connections[0].expected[0], hello(0, "VQPLUGIN_v4.0.0.2"));
    EXPECT_EQ(r.connections[0].expected[1], list);
    EXPECT_EQ(r.connections[0].expected[2], end);
    EXPECT_TRUE(log.logged("D: daemon 4001 version APP_v1"));
    EXPECT_TRUE(log.logged("D: daemon 4001 options successful"));
    // Relay from here on, the framing filter passing everything.
    ASSERT_EQ(feed(data(APP_ID_ENVIRONMENT, 1, "x")), 0);
    EXPECT_EQ(wait_packets(1), std::vector<std::string>{data(APP_ID_ENVIRONMENT, 1, "x")});
}

TEST_F(BridgeOptions, OpenStaysUnansweredUntilTheAnswerRecord)
{
    LocalApp &a = app(APP_ID_ENVIRONMENT, {Script{Step::expect(40), Step::send(hello(0, "v")),
                                                  Step::expect_frame(record_size),
                                                  Step::expect(8)}});
    start();
    ASSERT_EQ(feed(open(APP_ID_ENVIRONMENT, 1)), 0);
    ASSERT_TRUE(vqtest::run_until(nullptr, [&] {
        auto r = a.report();
        return !r.connections.empty() && r.connections[0].expected.size() == 3;
    }));
    vqtest::run_passes(nullptr, 5, 20);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(bridge->conns.tqh_first->stage, NLWKS_STAGE_OPTIONS);
}

TEST_F(BridgeOptions, RefusalOrEarlyCloseLeadsToOnePlainReconnect)
{
    struct Case {
        std::string name;
        Script first;
        std::string line;
    };
    // A version text of all 36 bytes, unterminated, is shown whole.
    const std::string full(36, 'V');
    const std::vector<Case> cases = {
        {"refused", {Step::expect(40), Step::send(hello(1, full))},
         "W: daemon 4001 version " + full + " don't support bridge options"},
        {"closed", {Step::expect(40), Step::close()}, "W: daemon 4001 don't support bridge options"},
        {"closed in options",
         {Step::expect(40), Step::send(hello(0, "v")), Step::expect_frame(record_size),
          Step::close()},
         "W: daemon 4001 don't support bridge options"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        apps.clear();
        make(&options);
        LocalApp &a = app(APP_ID_ENVIRONMENT, {c.first, Script{Step::echo()}});
        start();
        ASSERT_EQ(feed(open(APP_ID_ENVIRONMENT, 1)), 0);
        EXPECT_EQ(wait_packets(1),
                  std::vector<std::string>{ack(APP_ID_ENVIRONMENT, 1, NL_ACK_OPENED)});
        EXPECT_TRUE(log.logged(c.line));
        ASSERT_EQ(feed(data(APP_ID_ENVIRONMENT, 1, "plain")), 0);
        EXPECT_EQ(wait_packets(1), std::vector<std::string>{data(APP_ID_ENVIRONMENT, 1, "plain")});
        LocalApp::Report r = a.report();
        ASSERT_EQ(r.connections.size(), 2u);
        EXPECT_EQ(r.connections[1].received, "plain"); // no hello on the second socket
        EXPECT_EQ(bridge->conns.tqh_first->stage, NLWKS_STAGE_DATA);
    }
}

TEST_F(BridgeOptions, NoExchangeForOtherApplications)
{
    LocalApp &a = echo_app(7);
    start();
    open_echo(7, 1);
    ASSERT_EQ(feed(data(7, 1, "hi")), 0);
    EXPECT_EQ(wait_packets(1), std::vector<std::string>{data(7, 1, "hi")});
    EXPECT_EQ(a.report().connections[0].received, "hi");
}

// Every allocation from the OPEN of application 4001 to its ACK failed in turn. A failing
// write or read arming calls the error callback inside the bridge's own fdchan calls, which
// reconnects under them; with every descriptor below 1023 taken the reconnect is refused as
// well (the old socket closes only at the next pass, so the new one lands at 1024), and the
// record is dropped under them (AddressSanitizer shows any later use). The OPEN gets exactly
// one ACK, or the bridge fails for want of memory.
class BridgeOptionsWalk : public BridgeOptions, public ::testing::WithParamInterface<bool> {};

TEST_P(BridgeOptionsWalk, AllocationFailuresDuringTheExchange)
{
    __logx(&log.lg, LOG_LEVEL_ERROR, "test", 0, "warm", "%s", std::string(2000, 'x').c_str());
    const Script exchange = {Step::expect(40), Step::send(hello(0, "v")),
                             Step::expect_frame(record_size), Step::expect(8),
                             Step::send(option_record(7, "")), Step::echo()};
    std::unique_ptr<vqtest::DescriptorFill> fill;
    auto run = [&](unsigned long n) {
        apps.clear();
        make(&options);
        vqtest::run_passes(nullptr, 2);
        app(APP_ID_ENVIRONMENT, {exchange, Script{Step::echo()}});
        if (GetParam() && !fill)
            fill = std::make_unique<vqtest::DescriptorFill>(FD_SETSIZE - 1, FD_SETSIZE + 64);
        start();
        append(open(APP_ID_ENVIRONMENT, 1));
        unsigned long before = vq_alloc_count();
        std::vector<std::string> got;
        {
            vqtest::AllocFailure fail(n);
            int r = nlwksbr_input_ready(bridge);
            EXPECT_EQ(r == -1, log.logged("E: no free memory"));
            // A pass whose own allocation failed ends run_until early: go on after it.
            for (int i = 0; i < 3; ++i)
                vqtest::run_until(nullptr, [&] {
                    for (auto &p : take())
                        got.push_back(p);
                    return !got.empty() || !bridge->alive;
                });
        }
        return std::make_pair(got, vq_alloc_count() - before);
    };
    auto [clean, total] = run(0);
    if (fill && !fill->skip_reason().empty())
        GTEST_SKIP() << fill->skip_reason();
    ASSERT_EQ(clean, std::vector<std::string>{ack(APP_ID_ENVIRONMENT, 1, NL_ACK_OPENED)});
    bool refused = false;
    for (unsigned long n = 1; n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        auto got = run(n).first;
        if (!bridge->alive) {
            EXPECT_TRUE(log.logged("E: no free memory"));
            continue;
        }
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(got[0] == ack(APP_ID_ENVIRONMENT, 1, NL_ACK_OPENED) ||
                    got[0] == ack(APP_ID_ENVIRONMENT, 1, NL_ACK_REFUSED));
        refused = refused || got[0] == ack(APP_ID_ENVIRONMENT, 1, NL_ACK_REFUSED);
        // Nothing but a CLOSE may follow the one ACK.
        vqtest::run_passes(nullptr, 3, 10);
        for (auto &p : take())
            got.push_back(p);
        for (size_t i = 1; i < got.size(); ++i)
            EXPECT_EQ(got[i], close(APP_ID_ENVIRONMENT, 1));
    }
    if (GetParam()) {
        EXPECT_TRUE(refused) << "no failure led to a refused reconnect";
    }
}

INSTANTIATE_TEST_SUITE_P(Reconnect, BridgeOptionsWalk, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Refused" : "Succeeds"; });

// ---- the transport's messages ----

TEST_F(Bridge, OutputLeavesInMessagesOfAtMost1592StreamBytes)
{
    std::string queued = vqtest::pattern(0, 4000);
    struct Case {
        unsigned id;
        std::vector<size_t> sizes;
    };
    for (const Case &c : {Case{NLWKS_PROTOCOL_PLAIN, {1592, 1592, 816}},
                          Case{NLWKS_PROTOCOL_ZERO8, {1600, 1600, 824}}}) {
        SCOPED_TRACE(c.id);
        ASSERT_EQ(iobuf_write(bridge->out, queued.data(), queued.size()), queued.size());
        std::vector<size_t> sizes;
        std::string stream;
        uint8_t message[NLWKS_ZERO8_PREFIX + NLWKS_MESSAGE_MAX];
        size_t prefix = 99;
        int n;
        while ((n = nlwksbr_output_message(bridge, c.id, message, &prefix)) > 0) {
            sizes.push_back(static_cast<size_t>(n));
            EXPECT_EQ(std::string(reinterpret_cast<char *>(message), prefix),
                      std::string(prefix, '\0'));
            stream.append(reinterpret_cast<char *>(message) + prefix, n - prefix);
            nlwksbr_output_done(bridge, n - prefix);
        }
        EXPECT_EQ(n, 0);
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(stream, queued);
    }
    uint8_t message[NLWKS_ZERO8_PREFIX + NLWKS_MESSAGE_MAX];
    size_t prefix = 0;
    EXPECT_EQ(nlwksbr_output_message(bridge, 3, message, &prefix), -1);
}

// ---- allocation failures ----

TEST(BridgeAlloc, EveryAllocationOfTheConstructorCanFail)
{
    for (unsigned long n = 1; n <= 3; ++n) {
        vqtest::AllocFailure fail(n);
        EXPECT_EQ(nlwksbr_alloc(nullptr, nullptr, nullptr, nullptr), nullptr) << n;
    }
    vqtest::AllocFailure fail(4);
    nlwksbr *b = nlwksbr_alloc(nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(b, nullptr);
    nlwksbr_free(b);
    nlwksbr_free(nullptr);
}

TEST_F(Bridge, ASenderOutOfMemoryQueuesNothingAndFailsTheBridge)
{
    // Grow the logger's line buffer first, so the failing allocation is the sender's.
    __logx(&log.lg, LOG_LEVEL_ERROR, "test", 0, "warm", "%s", std::string(2000, 'x').c_str());
    append(init(2));
    {
        vqtest::AllocFailure fail(1);
        ASSERT_EQ(nlwksbr_input_ready(bridge), -1);
    }
    EXPECT_EQ(iobuf_size(bridge->out), 0u);
    EXPECT_EQ(outputs, 0);
    EXPECT_TRUE(log.logged("E: no free memory"));
    EXPECT_EQ(nlwksbr_input_ready(bridge), -1);
}

// Application bytes that cannot be queued while no input is being processed: nothing of the
// DATA packet stays in `out` (its header went in before its body failed), and the transport
// learns of the failure from its next call.
TEST_F(Bridge, ApplicationDataOutOfMemoryFailsTheBridgeOnTheNextInput)
{
    __logx(&log.lg, LOG_LEVEL_ERROR, "test", 0, "warm", "%s", std::string(2000, 'x').c_str());
    const std::string payload(1000, 'p');
    bool sender_failed = false;
    for (unsigned long n = 1; n <= 12 && !sender_failed; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        apps.clear();
        make(nullptr);
        vqtest::run_passes(nullptr, 2);
        LocalApp &a = echo_app(7);
        start();
        open_echo(7, 1);
        ASSERT_EQ(feed(data(7, 1, payload)), 0);
        // Echoed, and not yet read: only the loop below dispatches.
        vqtest::run_passes(nullptr, 1);
        ASSERT_TRUE(a.wait([&](const LocalApp::Report &r) {
            return !r.connections.empty() && r.connections[0].bytes_sent == payload.size();
        }));
        ASSERT_EQ(iobuf_size(bridge->out), 0u);
        {
            vqtest::AllocFailure fail(n);
            for (int i = 0; i < 3; ++i)
                vqtest::run_until(nullptr,
                                  [&] { return iobuf_size(bridge->out) > 0 || !bridge->alive; });
        }
        if (bridge->alive)
            continue;
        sender_failed = true;
        EXPECT_TRUE(log.logged("E: no free memory"));
        std::vector<std::string> got = take(); // whole packets only
        for (auto &p : got)
            EXPECT_EQ(p, data(7, 1, payload));
        EXPECT_EQ(nlwksbr_input_ready(bridge), -1);
    }
    EXPECT_TRUE(sender_failed);
}

// The transport goes on writing a failed bridge's output until its next input: whichever
// allocation of an OPEN fails, no DATA of the channel follows unless its ACK 0 went out.
TEST_F(Bridge, NoDataOfAChannelWhoseAckCouldNotBeQueued)
{
    __logx(&log.lg, LOG_LEVEL_ERROR, "test", 0, "warm", "%s", std::string(2000, 'x').c_str());
    unsigned long total = 0;
    bool ack_failed = false;
    for (unsigned long n = 0; n == 0 || n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        apps.clear();
        make(nullptr);
        vqtest::run_passes(nullptr, 2);
        app(7, {Script{Step::send("early"), Step::sink()}});
        start();
        // `out` full to its last byte, so that queuing the ACK needs memory.
        std::string fill(iobuf_available(bridge->out), 'f');
        ASSERT_EQ(iobuf_write(bridge->out, fill.data(), fill.size()), fill.size());
        size_t held = iobuf_size(bridge->out);
        append(open(7, 1));
        {
            vqtest::AllocFailure fail(n);
            unsigned long used = vqtest::count_allocations([&] { nlwksbr_input_ready(bridge); });
            if (n == 0)
                total = used;
        }
        vqtest::run_passes(nullptr, 3, 10);
        std::string sent(reinterpret_cast<const char *>(iobuf_rptr(bridge->out)) + held,
                         iobuf_size(bridge->out) - held);
        if (sent.empty() && !bridge->alive)
            ack_failed = true;
        if (sent.compare(0, NL_ACK_SIZE, ack(7, 1, NL_ACK_OPENED)) != 0) {
            EXPECT_EQ(sent.find(data(7, 1, "early")), std::string::npos) << sent.size();
        }
    }
    EXPECT_TRUE(ack_failed);
}

// The same for an application read whose DATA could not be queued: a later read of the
// channel would reach the agent with a gap before it.
TEST_F(Bridge, NoDataOfAChannelAfterOneOfItsReadsCouldNotBeQueued)
{
    __logx(&log.lg, LOG_LEVEL_ERROR, "test", 0, "warm", "%s", std::string(2000, 'x').c_str());
    const std::string payload = vqtest::pattern(0, 300000); // several reads
    bool lost = false;
    for (unsigned long n = 1; n <= 12 && !lost; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        apps.clear();
        make(nullptr);
        vqtest::run_passes(nullptr, 2);
        app(7, {Script{Step::send(payload), Step::sink()}});
        start();
        ASSERT_EQ(feed(open(7, 1)), 0);
        ASSERT_EQ(take(), std::vector<std::string>{ack(7, 1, NL_ACK_OPENED)});
        // The application's bytes wait at the socket before the failure is armed: a pass that
        // found nothing to read yet (a late application thread on a loaded machine) makes
        // allocations of its own and moves the one counted off the first DATA.
        nlwks_conn *record = nlwks_find_conn(bridge, 7, 1);
        ASSERT_NE(record, nullptr);
        pollfd readable = {fdchan_get_fd(record->fdchan), POLLIN, 0};
        ASSERT_EQ(poll(&readable, 1, 10000), 1) << "the application sent nothing";
        // `out` full to its last byte, so that queuing the first DATA needs memory.
        std::string fill(iobuf_available(bridge->out), 'f');
        ASSERT_EQ(iobuf_write(bridge->out, fill.data(), fill.size()), fill.size());
        size_t held = iobuf_size(bridge->out);
        {
            vqtest::AllocFailure fail(n);
            vqtest::run_until(nullptr,
                              [&] { return iobuf_size(bridge->out) > held || !bridge->alive; });
        }
        if (bridge->alive || iobuf_size(bridge->out) != held)
            continue;
        lost = true;
        vqtest::run_passes(nullptr, 5, 10);
        EXPECT_EQ(iobuf_size(bridge->out), held) << "DATA queued after a lost one";
    }
    EXPECT_TRUE(lost);
}

// Every allocation that a stream of OPEN, DATA and TRANSITs makes, failed in turn: the
// bridge either goes on or fails with "no free memory", and nothing leaks or crashes.
TEST_F(Bridge, AllocationFailuresWalk)
{
    echo_app(7);
    __logx(&log.lg, LOG_LEVEL_ERROR, "test", 0, "warm", "%s", std::string(2000, 'x').c_str());
    const std::string stream = open(7, 1) + open(9, 1) + data(7, 1, "abc") +
                               transit(5, data(7, 1, "de")) + transit(6, "") +
                               transit(5, open(9, 2));
    const std::vector<std::string> clean = {ack(7, 1, NL_ACK_OPENED), ack(9, 1, NL_ACK_REFUSED),
                                            ack(9, 2, NL_ACK_REFUSED)};
    start(true);
    append(stream);
    unsigned long total = vqtest::count_allocations([&] { nlwksbr_input_ready(bridge); });
    ASSERT_EQ(take(), clean);
    ASSERT_GT(total, 5u);
    unsigned long failed = 0; // walks that reached one of the bridge's own allocations
    for (unsigned long n = 1; n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        make(nullptr);
        vqtest::run_passes(nullptr, 2);
        start(true);
        append(stream);
        int r;
        {
            vqtest::AllocFailure fail(n);
            r = nlwksbr_input_ready(bridge);
        }
        EXPECT_EQ(r == -1, log.logged("E: no free memory"));
        failed += r == -1;
        // A failure outside the bridge (in the connect, in the application's buffers) shows
        // as a refusal or as the channel's CLOSE; whatever was queued is whole packets.
        std::vector<std::string> got = take();
        if (r == 0) {
            EXPECT_TRUE(got.size() == clean.size() || got.size() == clean.size() + 1)
                << got.size();
        }
    }
    EXPECT_GE(failed, 4u); // OPEN's record, a sender, TRANSIT's record, buffer or append
}

} // namespace
