// The vqnl client engine on its own: cutting, checks, INIT, OPEN/ACK, CLOSE, TRANSIT, the
// tables, application channels and flow control, with real application sockets. ISOLATED:
// the applications listen on the fixed abstract names.
#include <errno.h>
#include <poll.h>
#include <stddef.h>

#include "alloc_fail.h"
#include "engine_fixture.h"

#ifdef VQ_HAVE_FREERDP_HEADERS
#include <freerdp/settings.h>
// The plug-in options of the client and client builds are the client's ADDIN_ARGV.
static_assert(sizeof(plugin_argv) == sizeof(ADDIN_ARGV));
// With the size check above, these pin plugin_argv's argc and argv to the same offsets as in
// ADDIN_ARGV, so a change to either layout stops the build instead of misreading the options at
// run time.
static_assert(offsetof(plugin_argv, argc) == offsetof(ADDIN_ARGV, argc));
static_assert(offsetof(plugin_argv, argv) == offsetof(ADDIN_ARGV, argv));
#endif

namespace rdptest {
namespace {

// The text the engine logs when an allocation fails; the failure tests below look for it at the
// error level and, for the OPEN records, at the info level.
const std::string ENOMEM_TEXT = "malloc: " + std::to_string(ENOMEM);

// ---- cutting and checks ----

TEST_F(EngineTest, CutsOnlyWholePackets)
{
    // An INIT of version 2 is 9 bytes: a 5-byte header (type, then a length that counts only the
    // bytes after it) and a 4-byte version.
    std::string init = init_packet(2);
    // Four bytes do not even hold the header, so nothing is consumed and nothing is answered.
    EXPECT_EQ(parse(init.substr(0, 4)), 0);
    EXPECT_TRUE(writer.packets.empty());

    std::string one_and_a_half = init + init.substr(0, 6);
    // Of the 15 bytes only the whole INIT is consumed (9); the 6 trailing bytes are left for the
    // caller to keep.
    EXPECT_EQ(parse(one_and_a_half), 9);
    EXPECT_EQ(sent(), (std::vector<std::string>{"INIT v2"}));
    // The logged length is the bytes at hand, 6, not the length the header declares.
    EXPECT_TRUE(log.has("Received part of NL packet: type 0, length 6", 'D'));
}

TEST_F(EngineTest, PacketSplitInsideItsHeaderIsProcessedOnceAfterTheLastUnit)
{
    std::string init = init_packet(2);
    // feed() keeps what parse() left, so the 3 bytes and then 4 more (7: the header plus 2 of the
    // 4 version bytes) are seen again each time and still form no whole packet.
    EXPECT_EQ(feed(init.substr(0, 3)), 0);
    EXPECT_EQ(feed(init.substr(3, 4)), 0);
    EXPECT_TRUE(writer.packets.empty());
    // The last 2 bytes complete the 9-byte packet; the return counts the whole stream, not just
    // the bytes of this call.
    EXPECT_EQ(feed(init.substr(7)), 9);
    EXPECT_EQ(sent(), (std::vector<std::string>{"INIT v2"}));

    // Two packets in one unit are both processed.
    EXPECT_EQ(feed(init + init), 18);
    EXPECT_EQ(sent(), (std::vector<std::string>{"INIT v2", "INIT v2"}));
}

TEST_F(EngineTest, LengthNearTwoToTheThirtyTwoWaitsForMoreBytes)
{
    start_session();
    // The declared length plus the 5 header bytes exceeds 32 bits; summed in 32 bits it would come
    // to 4 and the packet would look complete after 100 bytes.
    std::string huge = header(NL_PACKET_DATA, 0xFFFFFFFFu) + std::string(100, 'x');
    EXPECT_EQ(parse(huge), 0);
    // 105 is the 5 header bytes plus the 100 that arrived; the parser waits for the rest.
    EXPECT_TRUE(log.has("Received part of NL packet: type 1, length 105", 'D'));
    EXPECT_FALSE(log.has("", 'E'));
    EXPECT_TRUE(writer.packets.empty());
}

TEST_F(EngineTest, UndefinedTypesAndAckAreSkippedWithoutLosingTheStream)
{
    start_session();
    // Unknown types 7 and 255 and an ACK (type 3, which the agent does not send here) are each
    // skipped by their declared length, so the OPEN behind them starts where the parser lands.
    std::string stream = header(7, 3) + "abc" + ack_packet(1, 2, 0) + header(255, 0) +
                         open_packet(9, 1);
    EXPECT_EQ(parse(stream), static_cast<int32_t>(stream.size()));
    EXPECT_TRUE(log.has("Wrong packet type: 7", 'E'));
    EXPECT_TRUE(log.has("Wrong packet type: 3", 'E'));
    EXPECT_TRUE(log.has("Wrong packet type: 255", 'E'));
    // The OPEN after them was found where it starts: application 9 is not there.
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 9:1 1"}));
}

TEST_F(EngineTest, InitIsAnsweredWithVersionTwoAndTheTransitBitEchoed)
{
    struct Case {
        std::string packet;
        std::string answer;
        uint32_t transit;
        uint32_t initialized;
    };
    // Bit 0 of the options word is the transit bit: 3 and all-ones echo o1, 0 and 2 do not. An
    // answer with options is 13 bytes raw, without them 9.
    const Case cases[] = {
        {init_packet(2), "INIT v2", 0, 1},
        {init_packet(2, 3), "INIT v2 o1", 1, 1},
        {init_packet(2, 0xFFFFFFFFu), "INIT v2 o1", 1, 1},
        {init_packet(2, 0), "INIT v2", 0, 1},
        {init_packet(2, 2), "INIT v2", 0, 1},
        // No options word: transit off.
        {header(NL_PACKET_INIT, 6) + le32(2) + "xx", "INIT v2", 0, 1},
        // Bytes past the options word are ignored.
        {header(NL_PACKET_INIT, 12) + le32(2) + le32(1) + "more", "INIT v2 o1", 1, 1},
        // Another version is answered, but the session stays uninitialised.
        {init_packet(1), "INIT v2", 0, 0},
        {init_packet(3, 1), "INIT v2 o1", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer + " for version " + std::to_string(get32(c.packet, 5)));
        // Reset per case, since a previous case leaves the session initialised and transit on.
        ctx.initialized = 0;
        ctx.transit = 0;
        // The whole packet is consumed in every case, including the one whose length of 6 has only
        // two bytes after the version.
        ASSERT_EQ(parse(c.packet), static_cast<int32_t>(c.packet.size()));
        auto packets = writer.take();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(describe(packets[0]), c.answer);
        EXPECT_EQ(packets[0].raw.size(), c.transit ? 13u : 9u);
        EXPECT_EQ(ctx.transit, c.transit);
        EXPECT_EQ(ctx.initialized, c.initialized);
    }
}

TEST_F(EngineTest, PacketsBeforeInitialisationAreSkipped)
{
    // Version 3: answered, session not initialised.
    EXPECT_EQ(feed(init_packet(3)), 9);
    EXPECT_EQ(sent(), (std::vector<std::string>{"INIT v2"}));

    std::string early = open_packet(9, 1) + data_packet(9, 1, "abc") + close_packet(9, 1);
    EXPECT_EQ(feed(early), static_cast<int32_t>(early.size()));
    // Each of the three early packets is skipped on its own with a warning, and all bytes are
    // still consumed.
    EXPECT_EQ(log.count("Received packet before initialization", 'W'), 3u);
    EXPECT_TRUE(writer.packets.empty());

    start_session();
    // The OPEN now reaches the connect step; application 9 does not listen, so it is refused with
    // 1.
    EXPECT_EQ(feed(open_packet(9, 1)), 13);
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 9:1 1"}));
}

TEST_F(EngineTest, EveryViolationFailsTheParseAfterTheGoodPacketsBeforeIt)
{
    struct Case {
        const char *name;
        bool transit;
        std::string bad;
        std::string message;
    };
    // The size in each message is the whole packet, header included: 5 + 3 = 8 for the short INIT,
    // 5 + 7 = 12 for the short DATA and OPEN, 5 for the empty CLOSE.
    const Case cases[] = {
        {"short init", false, header(NL_PACKET_INIT, 3) + "abc", "Wrong init packet size: 8 bytes"},
        {"short data", false, header(NL_PACKET_DATA, 7) + std::string(7, 'd'),
         "Wrong data packet size: 12 bytes"},
        {"short open", false, header(NL_PACKET_OPEN, 7) + std::string(7, 'o'),
         "Wrong open packet size: 12 bytes"},
        {"short close", false, header(NL_PACKET_CLOSE, 0), "Wrong close packet size: 5 bytes"},
        {"transit off", false, transit_packet(1, ""), "Transit not allowed"},
        {"short transit", true, header(NL_PACKET_TRANSIT, 3) + "abc",
         "Wrong transit packet size: 8 bytes"},
        {"transit in transit", true, transit_packet(1, transit_packet(1, "")),
         "Transit not allowed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty table, transit off, and nothing recorded, logged or
        // buffered, then opens a session with the case's transit setting.
        io_clear_connections(&ctx);
        ctx.transit = 0;
        writer.take();
        log.clear();
        stream.clear();
        start_session(c.transit);
        // A refused OPEN leaves connection 1 behind, so a TRANSIT for it is processed.
        std::string good = open_packet(9, 1);
        // The parse as a whole fails, yet the OPEN before the bad packet was already handled and
        // answered.
        EXPECT_EQ(parse(good + c.bad), -1);
        EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 9:1 1"}));
        EXPECT_TRUE(log.has(c.message, 'E'));
    }
}

// ---- OPEN, ACK, CLOSE and the tables ----

TEST_F(EngineTest, OpenIsAckedOnceTheSocketStandsAndDataFlowsBothWays)
{
    LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
    ASSERT_TRUE(app.ok());
    start_session();

    // A UNIX connect stands at once: the ACK leaves while the OPEN is handled.
    EXPECT_EQ(feed(open_packet(7, 1)), 13);
    // Status 0 is a connect that stands; the channel is PLAIN and holds its fdchan.
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 7:1 0"}));
    nl_channel *ch = io_find_channel(7, 1);
    ASSERT_NE(ch, nullptr);
    EXPECT_NE(ch->chan, nullptr);
    EXPECT_EQ(ch->plugin_state, PLUGIN_STATE_PLAIN);

    EXPECT_EQ(feed(data_packet(7, 1, "hello")), 18);
    ASSERT_TRUE(wait_packets(1));
    auto packets = writer.take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(describe(packets[0]), "DATA 7:1 [5]");
    EXPECT_EQ(packets[0].payload, "hello");
    // The length counts the 8 bytes of application and connection number plus the 5 payload bytes.
    EXPECT_EQ(packets[0].length, 13u);
    // The 5 bytes written to the agent stay counted as in flight until a write completion takes
    // them off.
    EXPECT_EQ(ch->in_flight, 5u);
}

TEST_F(EngineTest, OpenOfAnOpenChannelAnswersTwoAndLeavesItAsItWas)
{
    ASSERT_NO_FATAL_FAILURE(open_echo_channel());
    nl_channel *ch = io_find_channel(7, 1);
    ASSERT_NE(ch, nullptr);
    // An odd in_flight value shows whether the repeated OPEN rebuilt the record.
    ch->in_flight = 1234;
    fdchan *chan = ch->chan;

    EXPECT_EQ(feed(open_packet(7, 1)), 13);
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 7:1 2"}));
    EXPECT_TRUE(log.has("Channel 7:1 already opened", 'W'));
    EXPECT_EQ(io_find_channel(7, 1), ch);
    EXPECT_EQ(ch->chan, chan);
    EXPECT_EQ(ch->in_flight, 1234u);

    feed(data_packet(7, 1, "still"));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(writer.take()[0].payload, "still");
    // The application saw a single connection, so the second OPEN did not connect again.
    EXPECT_EQ(echo_app->report().connections.size(), 1u);
}

TEST_F(EngineTest, RefusedOpenKeepsItsConnectionRecord)
{
    start_session(true);
    // Transit is on so that the TRANSIT below is accepted; application 9 does not listen, hence
    // status 1.
    EXPECT_EQ(feed(open_packet(9, 5)), 13);
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 9:5 1"}));
    EXPECT_TRUE(log.has("Refuse to connect channel 9:5", 'D'));
    EXPECT_EQ(io_find_channel(9, 5), nullptr);
    nl_connection *conn = io_find_connection(5);
    ASSERT_NE(conn, nullptr);
    EXPECT_TRUE(TAILQ_EMPTY(&conn->channels));

    // A TRANSIT for it is buffered, not dropped as an absent connection.
    std::string part = data_packet(9, 5, "abc").substr(0, 7);
    EXPECT_GT(feed(transit_packet(5, part)), 0);
    EXPECT_FALSE(log.has("Packet for absent connection"));
    EXPECT_EQ(iobuf_size(conn->transit_data), part.size());
}

TEST_F(EngineTest, OpenAfterARefusalConnectsAfresh)
{
    start_session();
    feed(open_packet(7, 1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 7:1 1"}));

    // The application starts listening only after the refusal; the same OPEN now connects with
    // status 0.
    LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
    ASSERT_TRUE(app.ok());
    feed(open_packet(7, 1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 7:1 0"}));
}

TEST_F(EngineTest, CloseFromTheAgentEndsTheChannelWithoutReply)
{
    ASSERT_NO_FATAL_FAILURE(open_echo_channel());

    // 13 bytes consumed; the last channel going also takes its connection record with it.
    EXPECT_EQ(feed(close_packet(7, 1)), 13);
    EXPECT_EQ(io_find_channel(7, 1), nullptr);
    EXPECT_EQ(io_find_connection(1), nullptr);
    ASSERT_TRUE(vqtest::run_until(ev, [&] { return echo_app->wait_closed(1, 0); }));
    EXPECT_TRUE(writer.packets.empty());

    // CLOSE and DATA for the channel now absent: logged, skipped.
    feed(close_packet(7, 1) + data_packet(7, 1, "late"));
    // Both the second CLOSE and the DATA name the absent channel, one warning each.
    EXPECT_EQ(log.count("Packet for absent channel 7:1", 'W'), 2u);
    EXPECT_TRUE(writer.packets.empty());
}

TEST_F(EngineTest, SecondInitClosesEverySocketWithoutClosePackets)
{
    // Version 2 leaves the session initialised, version 3 leaves it uninitialised; either way
    // every socket goes.
    for (uint32_t version : {2u, 3u}) {
        SCOPED_TRACE(version);
        LocalApp a(AppAddress::app_abstract(7), Script{Step::echo()});
        LocalApp b(AppAddress::app_abstract(8), Script{Step::echo()});
        ASSERT_TRUE(a.ok() && b.ok());
        start_session();
        feed(open_packet(7, 1) + open_packet(8, 1) + open_packet(7, 2));
        EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 7:1 0", "ACK 8:1 0", "ACK 7:2 0"}));

        feed(init_packet(version));
        EXPECT_EQ(sent(), (std::vector<std::string>{"INIT v2"}));
        EXPECT_TRUE(TAILQ_EMPTY(&connections));
        EXPECT_EQ(ctx.initialized, version == 2 ? 1u : 0u);
        // Application 7 had two connections (7:1 and 7:2), application 8 one.
        ASSERT_TRUE(vqtest::run_until(ev, [&] { return a.wait_closed(2, 0) && b.wait_closed(1, 0); }));
        EXPECT_TRUE(writer.packets.empty());
    }
}

TEST_F(EngineTest, DataOfLengthEightWritesNothing)
{
    ASSERT_NO_FATAL_FAILURE(open_echo_channel());

    // A DATA of length 8 carries only the two numbers and no payload; 13 bytes are consumed and
    // nothing is written to the socket.
    EXPECT_EQ(feed(data_packet(7, 1, "")), 13);
    EXPECT_EQ(feed(data_packet(7, 1, "x")), 14);
    ASSERT_TRUE(wait_packets(1));
    // Only the one byte reached the application and came back.
    EXPECT_EQ(writer.take()[0].payload, "x");
    // The application received one byte in all, so the empty DATA sent it nothing.
    EXPECT_EQ(echo_app->report().connections[0].bytes_received, 1u);
}

TEST_F(EngineTest, ApplicationThatClosesGetsACloseAndCanBeOpenedAgain)
{
    // This application closes its end at once, which the plug-in reports to the agent with a
    // CLOSE.
    LocalApp app(AppAddress::app_abstract(7), Script{Step::close()});
    ASSERT_TRUE(app.ok());
    start_session();
    feed(open_packet(7, 1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 7:1 0"}));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"CLOSE 7:1"}));
    EXPECT_TRUE(log.has("Channel 7:1 closed", 'D'));
    EXPECT_EQ(io_find_channel(7, 1), nullptr);

    // The closed channel left nothing behind, so a new OPEN of 7:1 connects again.
    feed(open_packet(7, 1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 7:1 0"}));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"CLOSE 7:1"}));
}

TEST_F(EngineTest, ApplicationResetGetsAClose)
{
    AppListener listener(7);
    ASSERT_TRUE(listener.ok());
    start_session();
    feed(open_packet(7, 1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 7:1 0"}));
    AppPeer peer(listener.accept_fd());
    ASSERT_TRUE(peer.ok());

    // Closing with bytes unread makes the plug-in's side see ECONNRESET.
    feed(data_packet(7, 1, "unread"));
    // Wait until the data is readable on the peer's socket, so the close below happens with bytes
    // it has not read.
    ASSERT_TRUE(vqtest::run_until(ev, [&] {
        pollfd p = {peer.fd(), POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }));
    peer.close();
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"CLOSE 7:1"}));
    EXPECT_TRUE(log.has("Peer for channel 7:1 died", 'D'));
}

TEST_F(EngineTest, CloseFromTheApplicationSideOfAnAbsentChannelFails)
{
    // The application-side close of a channel that does not exist returns -1 and sends no CLOSE.
    EXPECT_EQ(io_nl_close(&ctx, 1, 2), -1);
    EXPECT_TRUE(log.has("Can't find channel 1:2", 'E'));
    EXPECT_TRUE(writer.packets.empty());
}

// ---- TRANSIT ----

TEST_F(EngineTest, TransitForAnAbsentConnectionIsDropped)
{
    start_session(true);
    // Connection 3 was never opened, so the whole TRANSIT is consumed and dropped with a warning.
    std::string t = transit_packet(3, data_packet(1, 3, "x"));
    EXPECT_EQ(feed(t), static_cast<int32_t>(t.size()));
    EXPECT_TRUE(log.has("Packet for absent connection 3", 'W'));
}

TEST_F(EngineTest, TransitReassemblesEmbeddedPacketsPerConnection)
{
    ASSERT_NO_FATAL_FAILURE(open_echo_channel(true));

    std::string embedded = data_packet(7, 1, "hello") + open_packet(9, 1);
    // Six bytes hold the DATA's 5-byte header and one byte of its body; they wait in connection
    // 1's transit buffer.
    EXPECT_GT(feed(transit_packet(1, embedded.substr(0, 6))), 0);
    EXPECT_EQ(iobuf_size(io_find_connection(1)->transit_data), 6u);

    // A direct packet of that connection now would cut into the embedded one.
    EXPECT_EQ(parse(data_packet(7, 1, "x")), -1);
    EXPECT_TRUE(log.has("Data packet before end of transit", 'E'));
    EXPECT_EQ(parse(open_packet(8, 1)), -1);
    EXPECT_TRUE(log.has("Open packet before end of transit", 'E'));
    EXPECT_EQ(parse(close_packet(7, 1)), -1);
    EXPECT_TRUE(log.has("Close packet before end of transit", 'E'));
    // Another connection is not concerned.
    EXPECT_EQ(parse(data_packet(7, 2, "x")), 14);

    // The rest completes the DATA, and the OPEN behind it is processed as well.
    EXPECT_GT(feed(transit_packet(1, embedded.substr(6))), 0);
    // The completed DATA goes to the echoing application; the OPEN of 9:1 behind it is refused
    // with 1.
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 9:1 1"}));
    EXPECT_EQ(iobuf_size(io_find_connection(1)->transit_data), 0u);
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(writer.take()[0].payload, "hello");

    // Once the buffer is empty again, direct packets of the connection are fine.
    EXPECT_EQ(parse(data_packet(7, 1, "y")), 14);
}

TEST_F(EngineTest, EmbeddedCloseOfTheLastChannelReleasesTheConnectionSafely)
{
    ASSERT_NO_FATAL_FAILURE(open_echo_channel(true));

    // The CLOSE drops connection 1 while its transit buffer is being parsed; the packets
    // behind it are still read from that buffer, and the partial one goes with it.
    std::string embedded = close_packet(7, 1) + data_packet(7, 1, "late") + open_packet(9, 2) +
                           data_packet(7, 1, "partial").substr(0, 9);
    // The DATA after the CLOSE finds its channel absent and is skipped; the OPEN of 9:2 on another
    // connection is answered.
    EXPECT_GT(feed(transit_packet(1, embedded)), 0);
    EXPECT_EQ(io_find_connection(1), nullptr);
    EXPECT_TRUE(log.has("Packet for absent channel 7:1", 'W'));
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 9:2 1"}));

    // The connection and its partial packet are gone.
    feed(transit_packet(1, "rest"));
    // A later TRANSIT for connection 1 finds no record, so the 9 buffered bytes of the partial
    // DATA were dropped with it.
    EXPECT_TRUE(log.has("Packet for absent connection 1", 'W'));
    ASSERT_TRUE(vqtest::run_until(ev, [&] { return echo_app->wait_closed(1, 0); }));
}

TEST_F(EngineTest, EmbeddedInitResetsTheSessionWhileItsTransitIsParsed)
{
    LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
    ASSERT_TRUE(app.ok());
    start_session(true);
    feed(open_packet(7, 1) + open_packet(7, 2));
    writer.take();

    // The INIT sets transit again (options 1) so the OPEN after it, still in the TRANSIT body, is
    // read on the new session.
    std::string embedded = init_packet(2, 1) + open_packet(7, 3);
    EXPECT_GT(feed(transit_packet(1, embedded)), 0);
    // Every connection was dropped without CLOSE; the OPEN after the INIT was served.
    EXPECT_EQ(sent(), (std::vector<std::string>{"INIT v2 o1", "ACK 7:3 0"}));
    EXPECT_EQ(io_find_connection(1), nullptr);
    EXPECT_EQ(io_find_connection(2), nullptr);
    EXPECT_NE(io_find_channel(7, 3), nullptr);
    EXPECT_EQ(ctx.initialized, 1u);
}

// ---- flow control ----

class FlowTest : public EngineTest {
  protected:
    // Opens 7:1 on a raw application socket and lets the application send n bytes, all
    // waiting on the socket before the plug-in reads.
    void open_source(size_t n)
    {
        ASSERT_TRUE(listener.ok());
        start_session();
        feed(open_packet(7, 1));
        ASSERT_EQ(sent(), (std::vector<std::string>{"ACK 7:1 0"}));
        peer = AppPeer(listener.accept_fd());
        ASSERT_TRUE(peer.ok());
        // All n bytes are sent before the test runs the evt, so reads find them waiting.
        ASSERT_TRUE(peer.send(vqtest::pattern(0, n)));
        ch = io_find_channel(7, 1);
        ASSERT_NE(ch, nullptr);
        fd = fdchan_get_fd(ch->chan);
    }

    // The 12-byte body holds application, connection and completed size, each copied in host byte
    // order.
    void complete(uint32_t app, uint32_t conn, uint32_t size)
    {
        uint8_t body[12];
        memcpy(body, &app, 4);
        memcpy(body + 4, &conn, 4);
        memcpy(body + 8, &size, 4);
        io_control_write_complete(&ctx, body);
    }

    AppListener listener{7};
    AppPeer peer;
    nl_channel *ch = nullptr;
    int fd = -1;
};

TEST_F(FlowTest, ReadingPausesAtTheLimitAndResumesBelowIt)
{
    open_source(80000);
    // Reads of 8192 bytes stop at 8 packets: 8 x 8192 = 65,536, where the in-flight count reaches
    // the limit.
    ASSERT_TRUE(wait_packets(8));
    // Give the loop every chance to read further: nothing comes.
    vqtest::run_passes(ev, 5);
    auto packets = writer.take();
    ASSERT_EQ(packets.size(), 8u);
    for (const auto &p : packets)
        EXPECT_EQ(p.payload.size(), 8192u);
    EXPECT_EQ(packets[7].payload, vqtest::pattern(7 * 8192, 8192));
    EXPECT_EQ(ch->in_flight, 65536u);
    // The read event is removed at the limit, not just left unserviced.
    EXPECT_FALSE(read_armed(ev, fd));

    // Down to 65,535: one more read, then paused again.
    complete(7, 1, 1);
    EXPECT_EQ(ch->in_flight, 65535u);
    EXPECT_TRUE(read_armed(ev, fd));
    ASSERT_TRUE(wait_packets(1));
    vqtest::run_passes(ev, 5);
    packets = writer.take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload, vqtest::pattern(8 * 8192, 8192));
    // One read of 8192 from 65,535 gives 73,727, over the limit again, so reading pauses once
    // more.
    EXPECT_EQ(ch->in_flight, 65535u + 8192u);
    EXPECT_FALSE(read_armed(ev, fd));

    // Everything written: the rest comes.
    complete(7, 1, 65535 + 8192);
    EXPECT_EQ(ch->in_flight, 0u);
    ASSERT_TRUE(wait_packets(1));
    // Completing all 73,727 brings the count to 0; the rest is 80,000 - 9 x 8192 = 6,272 bytes.
    EXPECT_EQ(writer.take()[0].payload, vqtest::pattern(9 * 8192, 80000 - 9 * 8192));
}

TEST_F(FlowTest, WriteCompletionResumesOnlyWhenItCrossesTheLimit)
{
    open_source(65536);
    ASSERT_TRUE(wait_packets(8));
    ASSERT_FALSE(read_armed(ev, fd));
    struct Case {
        uint64_t before;
        uint32_t size;
        bool rearmed;
    };
    // Reading is rearmed only when the count goes from at least 65,536 to below it.
    const Case cases[] = {
        {70000, 10000, true},  // 70,000 -> 60,000
        {60000, 1000, false},  // was never paused by this count
        {65536, 1, true},      // 65,536 -> 65,535
        {70000, 4000, false},  // 66,000: still at or above the limit
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " - " + std::to_string(c.size));
        // The read event is removed before each case, so a rearm can come only from this
        // completion.
        evt_del(ev, fd, EVT_EVENT_READ);
        ch->in_flight = c.before;
        complete(7, 1, c.size);
        EXPECT_EQ(ch->in_flight, c.before - c.size);
        EXPECT_EQ(read_armed(ev, fd), c.rearmed);
    }
}

TEST_F(FlowTest, CompletionForAnAbsentChannelChangesNothing)
{
    open_source(0);
    // A completion naming 3:4 warns and leaves the one open channel's count at its 0.
    complete(3, 4, 100);
    EXPECT_TRUE(log.has("Message for absent channel 3:4", 'W'));
    EXPECT_EQ(ch->in_flight, 0u);
}

TEST_F(FlowTest, StaleCompletionForAReopenedChannelNeverWrapsBelowZero)
{
    open_source(65536);
    ASSERT_TRUE(wait_packets(8));
    writer.take();
    ASSERT_EQ(ch->in_flight, 65536u);

    // The agent closes and reopens the channel before the old packets complete.
    feed(close_packet(7, 1) + open_packet(7, 1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 7:1 0"}));
    peer = AppPeer(listener.accept_fd());
    ASSERT_TRUE(peer.ok());
    ch = io_find_channel(7, 1);
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(peer.send("new"));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(writer.take()[0].payload, "new");
    // Only the 3 new bytes count on the reopened channel; the 65,536 of the old one went with it.
    EXPECT_EQ(ch->in_flight, 3u);

    // The old channel's 8192 exceeds the 3 in flight; the count stops at 0 instead of wrapping
    // around.
    complete(7, 1, 8192);
    EXPECT_EQ(ch->in_flight, 0u);
    // Still reading.
    ASSERT_TRUE(peer.send("more"));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(writer.take()[0].payload, "more");
}

// ---- failures: allocations and the writer ----

TEST_F(EngineTest, FailedAnswerAllocationFailsTheParse)
{
    {
        // The INIT answer is the first allocation in this scope; the parse fails and nothing
        // reaches the writer.
        vqtest::AllocFailure fail(1);
        EXPECT_EQ(parse(init_packet(2)), -1);
    }
    EXPECT_TRUE(log.has(ENOMEM_TEXT, 'E'));
    EXPECT_TRUE(writer.packets.empty());

    ASSERT_NO_FATAL_FAILURE(open_echo_channel());
    log.clear();
    {
        // The ACK 2 of a repeated OPEN is the first allocation on that path.
        vqtest::AllocFailure fail(1);
        EXPECT_EQ(parse(open_packet(7, 1)), -1);
    }
    EXPECT_TRUE(log.has(ENOMEM_TEXT, 'E'));
    EXPECT_TRUE(writer.packets.empty());
}

TEST_F(EngineTest, FailedRecordAllocationsFailTheOpen)
{
    start_session();
    struct Case {
        unsigned long nth;
        std::string message;
        char level;
    };
    // The channel record, the connection record, its transit buffer.
    const Case cases[] = {{1, ENOMEM_TEXT, 'I'}, {2, ENOMEM_TEXT, 'I'}, {3, "Fail to create buffer", 'E'}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nth);
        log.clear();
        {
            vqtest::AllocFailure fail(c.nth);
            // Each failed allocation fails the parse, sends no ACK, and leaves no half-made
            // connection in the table.
            EXPECT_EQ(parse(open_packet(9, 1)), -1);
        }
        EXPECT_TRUE(log.has(c.message, c.level));
        EXPECT_TRUE(writer.packets.empty());
        EXPECT_TRUE(TAILQ_EMPTY(&connections));
    }
}

TEST_F(EngineTest, FailedTransitAppendFailsTheParse)
{
    start_session(true);
    feed(open_packet(9, 1));
    writer.take();
    {
        vqtest::AllocFailure fail(1);
        // The append of the TRANSIT body fails; the buffer stays as it was, empty.
        EXPECT_EQ(parse(transit_packet(1, "abc")), -1);
    }
    EXPECT_TRUE(log.has("Fail to write to buffer: -1", 'E'));
    EXPECT_EQ(iobuf_size(io_find_connection(1)->transit_data), 0u);
}

TEST_F(EngineTest, FailedDataPacketAllocationStopsTheThread)
{
    ASSERT_NO_FATAL_FAILURE(open_echo_channel());
    nl_channel *ch = io_find_channel(7, 1);
    ASSERT_NE(ch, nullptr);
    const uint8_t bytes[] = {'a', 'b', 'c'};
    {
        vqtest::AllocFailure fail(1);
        // The read callback is called directly with 3 bytes, as the evt would call it, so the
        // failing allocation is the DATA packet's.
        io_read_cb(ch->chan, bytes, sizeof bytes, ch);
    }
    // The failure clears running, which stops the I/O thread, and no bytes are counted in flight.
    EXPECT_EQ(ctx.running, 0u);
    EXPECT_TRUE(log.has(ENOMEM_TEXT, 'E'));
    EXPECT_TRUE(writer.packets.empty());
    EXPECT_EQ(ch->in_flight, 0u);
}

TEST_F(EngineTest, RefusedWritesFailTheirSenders)
{
    // Any nonzero writer result counts as refused, negative (-5) or positive (7, 9).
    writer.result = -5;
    EXPECT_EQ(parse(init_packet(2)), -1);
    EXPECT_TRUE(log.has("VirtualChannelWrite: -5", 'E'));
    // An INIT whose answer could not be written leaves the session uninitialised.
    EXPECT_EQ(ctx.initialized, 0u);

    writer.result = 0;
    start_session();
    writer.result = 7;
    EXPECT_EQ(parse(open_packet(9, 1)), -1);
    EXPECT_TRUE(log.has("VirtualChannelWrite: 7", 'E'));

    // A DATA packet the writer refuses stops the thread; the packet is the writer's.
    LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
    ASSERT_TRUE(app.ok());
    writer.result = 0;
    feed(open_packet(7, 1));
    writer.take();
    writer.result = 9;
    feed(data_packet(7, 1, "abc"));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(ctx.running, 0u);
    EXPECT_TRUE(log.has("VirtualChannelWrite: 9", 'E'));
    // The refused DATA is not counted in flight, and running is cleared as for an allocation
    // failure.
    EXPECT_EQ(io_find_channel(7, 1)->in_flight, 0u);
}

TEST_F(EngineTest, WithoutAWriterEverySendFails)
{
    // With no writer set, each send fails and is logged under the writer's name.
    io_nl_write = nullptr;
    EXPECT_EQ(parse(init_packet(2)), -1);
    EXPECT_TRUE(log.has("VirtualChannelWrite:", 'E'));
}

TEST_F(EngineTest, DumpLevelShowsTheReceivedBytes)
{
    // At the dump level the received bytes are logged at level 'H'.
    log_set_level(&rdp_logger, LOG_LEVEL_DUMP);
    parse(init_packet(2));
    EXPECT_TRUE(log.has("Received data", 'H'));
}

} // namespace
} // namespace rdptest
