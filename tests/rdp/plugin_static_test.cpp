// The deliverables loaded by a stand-in client and driven over their static channels, as an
// RDP client (FreeRDP's entry-point records, chunked data, write completions) or a Blast
// host would. Every build, every test: the static binding is in all four.
#include <errno.h>

#include <gtest/gtest.h>

#include "stand_in_client.h"

namespace standin {
namespace {

std::string payloads(const std::vector<Packet> &packets)
{
    std::string out;
    for (const auto &p : packets)
        if (p.type == NL_PACKET_DATA)
            out += p.payload;
    return out;
}

class StaticTest : public ::testing::TestWithParam<Build> {
  protected:
    void SetUp() override { ASSERT_TRUE(lib.ok()) << lib.error(); }

    // As the build's client enters: FreeRDP's extended entry for the full build, the plain
    // entry with FreeRDP's record for the others (the Blast host's record is read the same
    // way up to its options, which it takes none of).
    BOOL enter(void *options = nullptr)
    {
        return b.entry_ex ? client.enter_freerdp_ex(options) : client.enter_freerdp(options);
    }

    // Connected channels with an initialised session and channel app:conn open; the INIT
    // answer and the ACK are completed.
    void start_session(uint32_t app, uint32_t conn)
    {
        client.connect();
        client.deliver(init_packet(2) + open_packet(app, conn));
        std::vector<Packet> seen;
        ASSERT_TRUE(client.pump(seen, [](const auto &s) { return s.size() >= 2; }));
        std::string ack = "ACK " + std::to_string(app) + ":" + std::to_string(conn) + " 0";
        ASSERT_EQ(described(seen), (std::vector<std::string>{"INIT v2", ack}));
    }

    Library lib{GetParam()};
    const BuildInfo &b = lib.build();
    StaticClient client{lib};
};

TEST_P(StaticTest, StartUpLogsTheVersionOfItsBuild)
{
    std::string text = lib.start_and_capture();
    const char *line = b.blast ? ": Version: 4.0.0.2-blast\n" : ": Version: 4.0.0.2\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
}

TEST_P(StaticTest, SessionOverBothChannelsFromConnectToTerminate)
{
    LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
    ASSERT_TRUE(app.ok());

    ASSERT_EQ(enter(), 1);
    lib.capture();
    // Counted once the start-up has run: sanitizers start threads of their own.
    size_t threads = thread_count();

    // Registration: "VQNLW3" then "VQNLR3"; the Blast host gets both in one call.
    auto regs = client.registrations();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[0].name, "VQNLW3");
    EXPECT_EQ(regs[1].name, "VQNLR3");
    for (size_t i = 0; i < regs.size(); ++i) {
        EXPECT_EQ(regs[i].options, 0x80200000u);
        EXPECT_EQ(regs[i].version, 1u);
        EXPECT_EQ(regs[i].def_size, b.blast ? 16u : 12u);
        EXPECT_EQ(regs[i].channels_in_call, b.blast ? 2 : 1);
        EXPECT_EQ(regs[i].call, b.blast ? 0 : static_cast<int>(i));
        if (b.entry_ex) {
            EXPECT_EQ(regs[i].init_handle, client.ex_init_handle());
        }
    }

    // Connect: each channel is opened, "VQNLW3" first. The server name need not be
    // terminated.
    client.connect("agent.test");
    auto opens = client.opens();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].name, "VQNLW3");
    EXPECT_EQ(opens[1].name, "VQNLR3");
    EXPECT_EQ(lib.count("Connected to server agent.test", 'I'), b.blast ? 1u : 2u);
    uint32_t out = client.handle_of("VQNLR3");

    // INIT and OPEN, cut inside a header, the rest arriving on the out channel: appended in
    // order all the same.
    std::string stream = init_packet(2) + open_packet(7, 1);
    client.deliver(stream.substr(0, 7), "VQNLW3", 3);
    client.deliver(stream.substr(7), "VQNLR3");
    ASSERT_TRUE(client.wait_writes(2));
    auto writes = client.take_writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(vqtest::describe(vqtest::parse(writes[0].bytes)), "INIT v2");
    EXPECT_EQ(vqtest::describe(vqtest::parse(writes[1].bytes)), "ACK 7:1 0");
    for (const auto &w : writes) {
        EXPECT_EQ(w.handle, out);
        if (b.entry_ex) {
            EXPECT_EQ(w.init_handle, client.ex_init_handle());
        }
        client.complete(w);
    }

    // A DATA packet in 1600-byte chunks with the FIRST and LAST flags, and the echo back;
    // every completed DATA packet reports its bytes.
    std::string payload = vqtest::pattern(0, 5000);
    client.deliver(data_packet(7, 1, payload));
    std::vector<Packet> seen;
    ASSERT_TRUE(client.pump(seen, [&](const auto &s) { return payloads(s).size() >= 5000; }));
    EXPECT_EQ(payloads(seen), payload);
    uint64_t completed = 0;
    for (const auto &c : Commands::all()) {
        if (c.type != IO_CONTROL_WRITE_COMPLETE)
            continue;
        EXPECT_EQ(c.app, 7u);
        EXPECT_EQ(c.conn, 1u);
        completed += c.size;
    }
    EXPECT_EQ(completed, 5000u);

    // Disconnect: the I/O thread drops the application; both channels are closed.
    Commands::clear();
    client.disconnect();
    EXPECT_EQ(Commands::described(), std::vector<std::string>(b.blast ? 1 : 2, "DISCONNECT"));
    EXPECT_EQ(client.closes(), (std::vector<uint32_t>{opens[0].handle, opens[1].handle}));
    ASSERT_TRUE(app.wait([](const auto &r) {
        return r.connections.size() == 1 && r.connections[0].peer_closed;
    }));

    // Connected again: the same I/O thread serves the next session on the new handles.
    start_session(7, 2);
    EXPECT_NE(client.handle_of("VQNLR3"), out);
    EXPECT_EQ(thread_count(), threads);

    // Terminate: the stop command, and the I/O thread is joined before the event returns.
    Commands::clear();
    client.terminate();
    EXPECT_EQ(Commands::described(), std::vector<std::string>{"STOP"});
    EXPECT_TRUE(lib.has("terminated", 'D'));
    EXPECT_TRUE(lib.has("finished: 0", 'D'));
    EXPECT_EQ(lib.operate(), 0u);
    EXPECT_TRUE(wait_thread_count(threads - 1)) << thread_count();
    EXPECT_EQ(Streams::live(), 0);
}

TEST_P(StaticTest, TerminateOnTheInChannelAloneStopsNothing)
{
    if (b.blast)
        GTEST_SKIP() << "one init callback for both channels";
    ASSERT_EQ(enter(), 1);
    lib.capture();
    client.event_to("VQNLW3", CHANNEL_EVENT_TERMINATED);
    EXPECT_TRUE(Commands::described().empty());
    EXPECT_EQ(lib.operate(), 1u);
    client.event_to("VQNLR3", CHANNEL_EVENT_TERMINATED);
    EXPECT_EQ(Commands::described(), std::vector<std::string>{"STOP"});
    EXPECT_EQ(lib.operate(), 0u);
}

// Where the plug-in options are found in the entry-point record, per entry and build. One
// process enters many times: every later entry reuses the first start-up.
TEST_P(StaticTest, PluginOptionsFollowTheRecordSizeAndMagic)
{
    lib.start_and_capture();
    size_t threads = thread_count();
    int at_40 = 0, extended = 0;
    struct Case {
        uint32_t cb_size;
        bool magic;
        void *plain; // what the plain entry takes
        void *ex;    // what the extended entry takes
    };
    const Case cases[] = {
        {40, false, nullptr, nullptr},
        {56, false, &at_40, nullptr},
        {64, false, nullptr, nullptr},
        {56, true, &extended, &extended},
        {80, true, &extended, &extended},
        {48, false, nullptr, nullptr},
    };
    int entries = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE("cbSize " + std::to_string(c.cb_size) + (c.magic ? " with magic" : ""));
        ASSERT_EQ(client.enter(c.cb_size, c.magic, &extended, &at_40), 1);
        ++entries;
        // The Blast host hands over no options at all.
        EXPECT_EQ(lib.plugin_options(), b.blast ? nullptr : c.plain);
        if (b.entry_ex) {
            ASSERT_EQ(client.enter_ex(c.cb_size, c.magic, &extended), 1);
            ++entries;
            EXPECT_EQ(lib.plugin_options(), c.ex);
        }
    }
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(lib.count("Already started: 0", 'D'), static_cast<size_t>(entries));
    client.terminate();
}

// Both registration results, and the one result of the Blast host's single call.
TEST_P(StaticTest, FailedRegistrationReturnsZeroAndKeepsTheStartUp)
{
    lib.start_and_capture();
    struct Case {
        std::vector<UINT> results;
        BOOL entered;
        std::string line;
    };
    std::vector<Case> cases;
    if (b.blast)
        cases = {{{0}, 1, ""}, {{9}, 0, "Fail to initialize channels: 9"}};
    else
        cases = {{{0, 0}, 1, ""},
                 {{5, 0}, 0, "Fail to initialize channels: 5, 0"},
                 {{0, 7}, 0, "Fail to initialize channels: 0, 7"}};
    for (const Case &c : cases) {
        int base = client.init_calls();
        client.init_results.assign(static_cast<size_t>(base), 0);
        client.init_results.insert(client.init_results.end(), c.results.begin(), c.results.end());
        lib.clear_log();
        EXPECT_EQ(enter(), c.entered);
        // Both calls are made whatever the first returned.
        EXPECT_EQ(client.init_calls() - base, b.blast ? 1 : 2);
        if (c.line.empty()) {
            EXPECT_EQ(lib.count("Fail to initialize channels", 'E'), 0u);
        } else {
            EXPECT_TRUE(lib.has(c.line, 'E')) << c.line;
        }
        EXPECT_EQ(lib.operate(), 1u);
    }
    client.terminate();
}

TEST_P(StaticTest, DataWritesReportCompletionAndCancellationAlikeOtherPacketsAreOnlyFreed)
{
    LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
    ASSERT_TRUE(app.ok());
    ASSERT_EQ(enter(), 1);
    lib.capture();
    client.connect();
    client.deliver(init_packet(2) + open_packet(7, 1));
    ASSERT_TRUE(client.wait_writes(2));
    auto control = client.take_writes();
    ASSERT_EQ(control.size(), 2u);

    // INIT completed, ACK cancelled: freed, no command.
    Commands::clear();
    client.complete(control[0]);
    client.complete(control[1], true);
    EXPECT_TRUE(Commands::described().empty());
    EXPECT_EQ(lib.count("Write cancelled", 'W'), 1u);

    // DATA completed and DATA cancelled: the same command for each, with its size.
    std::vector<size_t> sizes;
    for (bool cancel : {false, true}) {
        std::string bytes = cancel ? "cancelled" : "done";
        client.deliver(data_packet(7, 1, bytes));
        std::string echoed;
        while (echoed.size() < bytes.size()) {
            ASSERT_TRUE(client.wait_writes(1));
            for (const auto &w : client.take_writes()) {
                Packet p = vqtest::parse(w.bytes);
                ASSERT_EQ(p.type, NL_PACKET_DATA);
                echoed += p.payload;
                sizes.push_back(p.payload.size());
                client.complete(w, cancel);
            }
        }
        EXPECT_EQ(echoed, bytes);
    }
    std::vector<std::string> expected;
    for (size_t n : sizes)
        expected.push_back("WRITE_COMPLETE 7:1 " + std::to_string(n));
    EXPECT_EQ(Commands::described(), expected);
    EXPECT_EQ(Streams::live(), 0);
    client.terminate();
}

TEST_P(StaticTest, AfterAFailedCloseEventsAreIgnoredButPacketsStillFreed)
{
    LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
    ASSERT_TRUE(app.ok());
    ASSERT_EQ(enter(), 1);
    lib.capture();
    ASSERT_NO_FATAL_FAILURE(start_session(7, 1));
    // A DATA packet that the client still holds when the plug-in shuts down.
    client.deliver(data_packet(7, 1, "held"));
    ASSERT_TRUE(client.wait_writes(1));
    auto held = client.take_writes();

    client.close_results = {3};
    Commands::clear();
    client.disconnect();
    EXPECT_TRUE(lib.has("Fail to close channel: 3", 'E'));
    EXPECT_EQ(lib.operate(), 0u);
    auto commands = Commands::described();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "STOP"), commands.end());

    // Completions: no command, but the packet (or stream) is freed all the same.
    Commands::clear();
    for (const auto &w : held)
        client.complete(w);
    client.deliver(data_packet(7, 1, "lost"));
    EXPECT_TRUE(Commands::all().empty());
    EXPECT_EQ(Streams::live(), 0);
    client.terminate();
    EXPECT_TRUE(lib.has("terminated", 'D'));
}

TEST_P(StaticTest, FailedOpenClosesBothChannelsAndStops)
{
    ASSERT_EQ(enter(), 1);
    lib.capture();
    const uint32_t none = RDP_OPEN_HANDLE_NONE;
    if (b.blast) {
        // "VQNLW3" refused: "VQNLR3" is not even tried.
        client.open_results = {4};
        client.connect();
        ASSERT_EQ(client.opens().size(), 1u);
        EXPECT_EQ(client.closes(), (std::vector<uint32_t>{none, none}));
    } else {
        client.open_results = {0, 4};
        client.connect();
        ASSERT_EQ(client.opens().size(), 2u);
        EXPECT_EQ(client.closes(), (std::vector<uint32_t>{client.handle_of("VQNLW3"), none}));
    }
    EXPECT_TRUE(lib.has("Fail to open channel: 4", 'E'));
    EXPECT_EQ(lib.operate(), 0u);
    EXPECT_EQ(Commands::described(), std::vector<std::string>{"STOP"});
    if (!b.blast) {
        Commands::clear();
        client.deliver(init_packet(2));
        EXPECT_TRUE(Commands::all().empty());
    }
    client.terminate();
}

TEST_P(StaticTest, RefusedWriteIsFreedAndEndsTheSession)
{
    ASSERT_EQ(enter(), 1);
    lib.capture();
    client.connect();
    client.write_result = 5;
    client.deliver(init_packet(2));
    ASSERT_TRUE(lib.wait_for("finished: 0", 'D'));
    EXPECT_TRUE(lib.has("VirtualChannelWrite: 5", 'E'));
    if (b.entry_ex) {
        EXPECT_TRUE(lib.has("unable to write: 5", 'E'));
    }
    EXPECT_EQ(lib.operate(), 0u);
    EXPECT_EQ(Streams::live(), 0);
    client.terminate();
}

TEST(StaticFullBuildTest, MissingStreamFailsTheWrite)
{
    Library lib(Build::Full);
    ASSERT_TRUE(lib.ok()) << lib.error();
    StaticClient client(lib);
    ASSERT_EQ(client.enter_freerdp_ex(nullptr), 1);
    lib.capture();
    client.connect();
    Streams::fail_next();
    client.deliver(init_packet(2));
    ASSERT_TRUE(lib.wait_for("finished: 0", 'D'));
    EXPECT_TRUE(lib.has("unable to create stream", 'E'));
    EXPECT_TRUE(lib.has("VirtualChannelWrite: 12", 'E'));
    EXPECT_EQ(client.write_count(), 0u);
    client.terminate();
}

// The plain entry of the full build writes through the plain writer: the packet itself is
// the user data, no stream is made.
TEST(StaticFullBuildTest, PlainEntryWritesPacketsNotStreams)
{
    Library lib(Build::Full);
    ASSERT_TRUE(lib.ok()) << lib.error();
    StaticClient client(lib);
    ASSERT_EQ(client.enter_freerdp(nullptr), 1);
    lib.capture();
    client.connect();
    client.deliver(init_packet(2));
    ASSERT_TRUE(client.wait_writes(1));
    auto w = client.take_writes();
    EXPECT_EQ(memcmp(w[0].user, w[0].bytes.data(), w[0].bytes.size()), 0);
    EXPECT_EQ(Streams::made(), 0);
    client.complete(w[0]);
    client.terminate();
}

INSTANTIATE_TEST_SUITE_P(Builds, StaticTest, ::testing::ValuesIn(all_builds()),
                         [](const auto &i) { return build_name(i.param); });

} // namespace
} // namespace standin
