// The handshake with applications 33000 and 4001, the engine driven directly. The test
// plays the application itself where the timing of its bytes matters, and uses scripted
// applications elsewhere. ISOLATED: fixed abstract names.
#include <errno.h>
#include <unistd.h>

#include "engine_fixture.h"

namespace rdptest {
namespace {

using vqtest::app_hello;
using vqtest::device_options;
using vqtest::option_header;
using vqtest::option_record;
using vqtest::options_size;
using vqtest::plugin_hello;
using vqtest::string_list;

// Fixture for the handshake tests: every test starts with a running session, and the helpers let a
// test open channel app:1 and act as the application on the engine's side of that socket.
class HandshakeTest : public EngineTest {
  protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // The session is started before any test body runs, so the first feed() of an OPEN already
        // reaches an engine that connects and answers.
        start_session();
    }

    // OPEN app:1 and take the application's side of the new socket.
    AppPeer open_peer(AppListener &listener, uint32_t app)
    {
        // The OPEN is fed before accepting, so the engine's connection is already queued on the
        // listener when accept_fd() takes it.
        feed(open_packet(app, 1));
        return AppPeer(listener.accept_fd());
    }

    // Runs the loop until the application has at least n bytes (or the socket ended).
    bool receive(AppPeer &peer, size_t n)
    {
        // The loop also stops when pump() reports the socket ended, so the size check is repeated
        // afterwards: a closed socket with too few bytes yields false instead of hanging.
        return vqtest::run_until(ev, [&] { return !peer.pump() || peer.buffered().size() >= n; }) &&
               peer.buffered().size() >= n;
    }
};

TEST_F(HandshakeTest, UsbApplicationGetsItsDevicesBeforeTheAck)
{
    // argv[0] is a placeholder. Of the three entries after it, only usbid=1 and usbhub are
    // expected in the device list below; audio is left out.
    char x[] = "x", usbid[] = "usbid=1", audio[] = "audio", usbhub[] = "usbhub";
    char *argv[] = {x, usbid, audio, usbhub};
    plugin_argv args = {4, argv};
    // plugin_options points at a local vector, which stays valid because it lives as long as this
    // test body.
    plugin_options = &args;

    AppListener listener(APP_ID_USB);
    AppPeer peer = open_peer(listener, APP_ID_USB);
    ASSERT_TRUE(peer.ok());
    EXPECT_TRUE(writer.packets.empty()); // no ACK before the handshake is over

    // The engine speaks first: a fixed-size hello goes out before the application says anything,
    // and the channel sits in the HANDSHAKE state.
    ASSERT_TRUE(receive(peer, PLUGIN_HELLO_SIZE));
    EXPECT_EQ(peer.take(PLUGIN_HELLO_SIZE), plugin_hello());
    EXPECT_EQ(io_find_channel(APP_ID_USB, 1)->plugin_state, PLUGIN_STATE_HANDSHAKE);

    // An answer with status 0 accepts the handshake. The refusing case further down sends status 1
    // and gets a plain relay instead.
    ASSERT_TRUE(peer.send(app_hello(0, "usbd 2.1")));
    std::string devices = device_options({"usbid=1", "usbhub"});
    ASSERT_TRUE(receive(peer, devices.size()));
    EXPECT_EQ(peer.take(devices.size()), devices);
    EXPECT_TRUE(log.has("Daemon version usbd 2.1", 'D'));
    EXPECT_TRUE(log.has("Total: 2", 'I'));
    EXPECT_EQ(io_find_channel(APP_ID_USB, 1)->plugin_state, PLUGIN_STATE_OPTIONS);
    EXPECT_TRUE(writer.packets.empty());

    // A type-0 record with an empty body is the application's answer to the option records. Only
    // this answer releases the ACK that has been held back since the OPEN.
    ASSERT_TRUE(peer.send(option_record(APP_ID_USB, 0, "")));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 33000:1 0"}));
    EXPECT_TRUE(log.has("Plugin options successful", 'D'));
    EXPECT_EQ(io_find_channel(APP_ID_USB, 1)->plugin_state, PLUGIN_STATE_READY);

    // Plain relaying from here on, both ways.
    ASSERT_TRUE(peer.send("from app"));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(writer.take()[0].payload, "from app");
    feed(data_packet(APP_ID_USB, 1, "to app"));
    ASSERT_TRUE(receive(peer, 6));
    EXPECT_EQ(peer.take(6), "to app");
}

TEST_F(HandshakeTest, UsbApplicationWithoutDevicesGetsACountOfZero)
{
    char only[] = "usbfirst";
    char *argv[] = {only};
    plugin_argv one = {1, argv};
    // No options at all, and a vector whose only entry is never looked at.
    for (void *options : {static_cast<void *>(nullptr), static_cast<void *>(&one)}) {
        // Each pass opens app:1 again on a new listener, so the CLOSE and log.clear() at the end
        // of the pass are needed. Without them the second OPEN would meet the old channel, and
        // "Total: 0" would already be in the log from the first pass.
        plugin_options = options;
        AppListener listener(APP_ID_USB);
        AppPeer peer = open_peer(listener, APP_ID_USB);
        ASSERT_TRUE(receive(peer, PLUGIN_HELLO_SIZE));
        peer.take(PLUGIN_HELLO_SIZE);
        ASSERT_TRUE(peer.send(app_hello(0, "v")));
        // An empty device list still produces output: the end of the list, with a count of 0.
        std::string end = device_options({});
        ASSERT_TRUE(receive(peer, end.size()));
        EXPECT_EQ(peer.take(end.size()), end);
        EXPECT_TRUE(log.has("Total: 0", 'I'));
        feed(close_packet(APP_ID_USB, 1));
        log.clear();
    }
}

TEST_F(HandshakeTest, EnvironmentApplicationGetsTheProcessEnvironment)
{
    char a[] = "A=1", bb[] = "BB=22";
    char *env[] = {a, bb, nullptr};
    std::string options = option_record(APP_ID_ENVIRONMENT, PLUGIN_OPTION_STRING_LIST,
                                        string_list({"A=1", "BB=22"})) +
                          option_record(APP_ID_ENVIRONMENT, PLUGIN_OPTION_END, "");
    // The script accepts the hello, answers it, takes one frame whose size options_size() reads
    // from the bytes received, answers that frame, and then echoes.
    LocalApp app(AppAddress::app_abstract(APP_ID_ENVIRONMENT),
                 Script{Step::expect(PLUGIN_HELLO_SIZE), Step::send(app_hello(0, "env 1")),
                        Step::expect_frame([](const std::string &in) {
                            return options_size(in, APP_ID_ENVIRONMENT);
                        }),
                        Step::send(option_record(APP_ID_ENVIRONMENT, 0, "")), Step::echo()});
    ASSERT_TRUE(app.ok());

    // environ is replaced only around the OPEN and the wait, which is when the engine reads it. It
    // is restored before the ASSERT, because an early return would otherwise leave environ
    // pointing at these stack arrays.
    char **saved = environ;
    environ = env;
    feed(open_packet(APP_ID_ENVIRONMENT, 1));
    bool acked = wait_packets(1);
    environ = saved;
    ASSERT_TRUE(acked);
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 4001:1 0"}));

    auto report = app.report();
    ASSERT_EQ(report.connections.size(), 1u);
    ASSERT_EQ(report.connections[0].expected.size(), 2u);
    EXPECT_EQ(report.connections[0].expected[0], plugin_hello());
    // The second frame holds the two environment strings as one string-list record, followed by an
    // END record.
    EXPECT_EQ(report.connections[0].expected[1], options);

    feed(data_packet(APP_ID_ENVIRONMENT, 1, "echo me"));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(writer.take()[0].payload, "echo me");
}

TEST_F(HandshakeTest, AnswerRecordIsCutByItsLengthField)
{
    struct Case {
        uint32_t app;
        std::string record;
        // Example: an empty body completes at 8 bytes, the header alone. "body" completes at 8 + 4
        // = 12 bytes.
        size_t complete_at; // bytes of the record that complete it
    };
    const Case cases[] = {
        {APP_ID_USB, option_record(APP_ID_USB, 0, ""), 8}, // 33000: the length counts the header
        {APP_ID_ENVIRONMENT, option_record(APP_ID_ENVIRONMENT, 0, ""), 8}, // 4001: the body only
        {APP_ID_ENVIRONMENT, option_record(APP_ID_ENVIRONMENT, 0, "body"), 12},
        {APP_ID_USB, option_record(APP_ID_USB, 0, "body"), 12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.app) + " " + std::to_string(c.complete_at));
        AppListener listener(c.app);
        AppPeer peer = open_peer(listener, c.app);
        ASSERT_TRUE(receive(peer, PLUGIN_HELLO_SIZE));
        ASSERT_TRUE(peer.send(app_hello(0, "v")));
        // The test waits for the OPTIONS state, so the record bytes sent next are read as an
        // answer record and not as part of the hello answer.
        ASSERT_TRUE(vqtest::run_until(ev, [&] {
            return io_find_channel(c.app, 1)->plugin_state == PLUGIN_STATE_OPTIONS;
        }));
        // One byte short of complete, nothing may be sent even after a few loop passes. The final
        // byte then has to produce the ACK on its own.
        ASSERT_TRUE(peer.send(c.record.substr(0, c.complete_at - 1)));
        vqtest::run_passes(ev, 3);
        EXPECT_TRUE(writer.packets.empty());
        ASSERT_TRUE(peer.send(c.record.substr(c.complete_at - 1)));
        ASSERT_TRUE(wait_packets(1));
        EXPECT_EQ(sent(), (std::vector<std::string>{"ACK " + std::to_string(c.app) + ":1 0"}));
        feed(close_packet(c.app, 1));
    }
}

TEST_F(HandshakeTest, ShortUsbAnswerRecordRelaysTheRestAsData)
{
    // For 33000 the length field counts the header, so lengths 1..7 claim a record shorter than
    // its own 8-byte header.
    for (uint32_t length = 1; length <= 7; ++length) {
        SCOPED_TRACE(length);
        AppListener listener(APP_ID_USB);
        AppPeer peer = open_peer(listener, APP_ID_USB);
        ASSERT_TRUE(receive(peer, PLUGIN_HELLO_SIZE));
        ASSERT_TRUE(peer.send(app_hello(0, "v")));
        ASSERT_TRUE(vqtest::run_until(ev, [&] {
            return io_find_channel(APP_ID_USB, 1)->plugin_state == PLUGIN_STATE_OPTIONS;
        }));
        // Nothing is cut before 8 bytes are there; then `length` bytes make the record.
        std::string rec = option_header(0, length);
        ASSERT_TRUE(peer.send(rec.substr(0, 7)));
        vqtest::run_passes(ev, 3);
        EXPECT_TRUE(writer.packets.empty());
        // Example: with length 3 the record is the first 3 bytes. The ACK follows, and then the
        // other 5 header bytes plus "tail" are relayed as one data packet.
        ASSERT_TRUE(peer.send(rec.substr(7) + "tail"));
        ASSERT_TRUE(wait_packets(2));
        auto packets = writer.take();
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(describe(packets[0]), "ACK 33000:1 0");
        EXPECT_EQ(packets[1].payload, rec.substr(length) + "tail");
        feed(close_packet(APP_ID_USB, 1));
    }
}

TEST_F(HandshakeTest, UsbAnswerRecordOfLengthZeroNeverCompletes)
{
    AppListener listener(APP_ID_USB);
    AppPeer peer = open_peer(listener, APP_ID_USB);
    ASSERT_TRUE(receive(peer, PLUGIN_HELLO_SIZE));
    ASSERT_TRUE(peer.send(app_hello(0, "v")));
    // A length of 0 can never be reached, so the header and the bytes after it stay buffered and
    // nothing is sent.
    ASSERT_TRUE(peer.send(option_header(0, 0) + "more bytes"));
    vqtest::run_passes(ev, 5);
    EXPECT_TRUE(writer.packets.empty());

    // Only the end of the socket gets it moving: a plain reconnect, then ACK 0.
    peer.close();
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 33000:1 0"}));
    EXPECT_TRUE(log.has("Application 33000 don't support device list", 'I'));
    AppPeer second(listener.accept_fd());
    ASSERT_TRUE(second.ok());
}

TEST_F(HandshakeTest, RefusedHelloReconnectsWithoutHello)
{
    AppListener listener(APP_ID_USB);
    AppPeer first = open_peer(listener, APP_ID_USB);
    ASSERT_TRUE(receive(first, PLUGIN_HELLO_SIZE));
    // A non-zero status refuses the options. The OPEN is still ACKed with 0, and the channel drops
    // to PLAIN.
    ASSERT_TRUE(first.send(app_hello(1, "old 0.9")));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 33000:1 0"}));
    EXPECT_TRUE(log.has("Daemon version old 0.9 don't support plugin options", 'W'));
    EXPECT_EQ(io_find_channel(APP_ID_USB, 1)->plugin_state, PLUGIN_STATE_PLAIN);

    // The first socket is closed; the second one gets no hello and relays plainly.
    AppPeer second(listener.accept_fd());
    ASSERT_TRUE(second.ok());
    // The engine closes the first socket itself; the test waits until the socket reports its end.
    ASSERT_TRUE(vqtest::run_until(ev, [&] { return !first.pump(); }));
    feed(data_packet(APP_ID_USB, 1, "plain"));
    ASSERT_TRUE(receive(second, 5));
    // The buffer holds exactly "plain", so no hello reached the second socket.
    EXPECT_EQ(second.buffered(), "plain");
    ASSERT_TRUE(second.send("back"));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(writer.take()[0].payload, "back");
}

TEST_F(HandshakeTest, ApplicationClosingAfterTheHelloIsReconnectedPlainly)
{
    LocalApp app(AppAddress::app_abstract(APP_ID_ENVIRONMENT),
                 std::vector<Script>{{Step::expect(PLUGIN_HELLO_SIZE), Step::close()},
                                     {Step::echo()}});
    ASSERT_TRUE(app.ok());
    feed(open_packet(APP_ID_ENVIRONMENT, 1));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 4001:1 0"}));
    EXPECT_TRUE(log.has("Application 4001 don't support device list", 'I'));

    feed(data_packet(APP_ID_ENVIRONMENT, 1, "ping"));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(writer.take()[0].payload, "ping");
    auto report = app.report();
    ASSERT_EQ(report.connections.size(), 2u);
    EXPECT_EQ(report.connections[0].expected[0], plugin_hello());
    EXPECT_EQ(report.connections[1].received, "ping"); // no hello on the second socket
}

TEST_F(HandshakeTest, PlainReconnectToAVanishedApplicationRefuses)
{
    AppPeer peer;
    {
        AppListener listener(APP_ID_USB);
        peer = open_peer(listener, APP_ID_USB);
        ASSERT_TRUE(receive(peer, PLUGIN_HELLO_SIZE));
    }
    peer.close();
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 33000:1 1"}));
    EXPECT_EQ(io_find_channel(APP_ID_USB, 1), nullptr);
}

TEST_F(HandshakeTest, VersionTextFillingAll36BytesIsShownWhole)
{
    // The version fills the whole field with no terminator. The "tail" sent after the hello checks
    // that the logged text stops at the field's end.
    std::string version(PLUGIN_HELLO_VERSION_SIZE, 'v');
    version.replace(0, 3, "abc");
    AppListener listener(APP_ID_USB);
    AppPeer peer = open_peer(listener, APP_ID_USB);
    ASSERT_TRUE(receive(peer, PLUGIN_HELLO_SIZE));
    // Status 7 is non-zero, so the answer is a refusal and is logged as a warning.
    ASSERT_TRUE(peer.send(app_hello(7, version) + "tail"));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_TRUE(log.has("Daemon version " + version + " don't support plugin options", 'W'));
}

TEST_F(HandshakeTest, AnswerRecordAndFirstDataInOneReadAreHandledInOrder)
{
    AppListener listener(APP_ID_USB);
    AppPeer peer = open_peer(listener, APP_ID_USB);
    ASSERT_TRUE(receive(peer, PLUGIN_HELLO_SIZE));
    peer.take(PLUGIN_HELLO_SIZE);
    // One send: the answer, the answer record and the first application bytes.
    ASSERT_TRUE(peer.send(app_hello(0, "v") + option_record(APP_ID_USB, 0, "") + "first"));
    ASSERT_TRUE(wait_packets(2));
    auto packets = writer.take();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(describe(packets[0]), "ACK 33000:1 0");
    EXPECT_EQ(packets[1].payload, "first");
    // The option records went out before the ACK.
    std::string end = device_options({});
    ASSERT_TRUE(receive(peer, end.size()));
    // Once the hello is taken, all that remains is the end of the empty device list, which the
    // engine wrote before its ACK.
    EXPECT_EQ(peer.buffered(), end);
}

TEST_F(HandshakeTest, NoDataFollowsAnAckTheClientRefused)
{
    AppListener listener(APP_ID_USB);
    AppPeer peer = open_peer(listener, APP_ID_USB);
    ASSERT_TRUE(receive(peer, PLUGIN_HELLO_SIZE));
    peer.take(PLUGIN_HELLO_SIZE);
    // Every write to the writer now fails. sent() still lists the ACK that the engine tried to
    // send.
    writer.result = -EIO;
    // One read: the application's first bytes come up right behind the answer record.
    ASSERT_TRUE(peer.send(app_hello(0, "v") + option_record(APP_ID_USB, 0, "") + "first"));
    // The failed ACK stops the session. The extra passes give a queued "first" the chance to
    // appear, and the check expects that it never does.
    ASSERT_TRUE(vqtest::run_until(ev, [&] { return ctx.running == 0; }));
    vqtest::run_passes(ev, 2);
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 33000:1 0"}));
}

} // namespace
} // namespace rdptest
