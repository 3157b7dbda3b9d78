// The deliverables loaded by a stand-in client and driven over their dynamic channels, as
// FreeRDP's drdynvc (stream data) or an older client (size and buffer) would. Every build
// carries the dynamic binding.
#include <errno.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "stand_in_client.h"

namespace standin {
namespace {

const UINT kEIO = static_cast<UINT>(-EIO);
const UINT kEBUSY = static_cast<UINT>(-EBUSY);
const UINT kENOMEM = static_cast<UINT>(-ENOMEM);

class DynamicTest : public ::testing::TestWithParam<Build> {
  protected:
    void SetUp() override { ASSERT_TRUE(lib.ok()) << lib.error(); }

    // Entered and initialised, with a channel accepted on each listener.
    void accept_pair()
    {
        ASSERT_EQ(dyn.open(DYN_IN_CHANNEL_NAME, &in), 0u);
        ASSERT_EQ(dyn.open(DYN_OUT_CHANNEL_NAME, &out), 0u);
    }

    // INIT and OPEN over the channel pair, answered on the out channel.
    void start_session(uint32_t app, uint32_t conn)
    {
        ASSERT_EQ(dyn.send(in, init_packet(2) + open_packet(app, conn), 3), 0u);
        std::vector<Packet> seen;
        ASSERT_TRUE(dyn.collect(seen, [](const auto &s) { return s.size() >= 2; }));
        std::string ack = "ACK " + std::to_string(app) + ":" + std::to_string(conn) + " 0";
        ASSERT_EQ(described(seen), (std::vector<std::string>{"INIT v2", ack}));
    }

    Library lib{GetParam()};
    const BuildInfo &b = lib.build();
    DynamicClient dyn{lib};
    DynamicClient::Channel *in = nullptr;
    DynamicClient::Channel *out = nullptr;
};

TEST_P(DynamicTest, SessionOverTheChannelPairFromEntryToTerminated)
{
    LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
    ASSERT_TRUE(app.ok());

    dyn.args = {"vqrdpbr", "usbhub=1"};
    ASSERT_EQ(dyn.enter(), 0u);
    lib.capture();
    // Counted once the start-up has run: sanitizers start threads of their own.
    size_t threads = thread_count();
    EXPECT_EQ(dyn.register_calls(), 1);
    ASSERT_NE(dyn.plugin(), nullptr);
    EXPECT_EQ(static_cast<void *>(lib.dyn_ctx()), static_cast<void *>(dyn.plugin()));
    EXPECT_EQ(lib.writer(), lib.function<io_nl_write_cb>("io_dyn_nl_write"));
    // Plug-in data: taken from the client by the builds that read an argument vector.
    EXPECT_EQ(dyn.get_plugin_data_calls(), b.legacy_data ? 0 : 1);
    EXPECT_EQ(lib.plugin_options() != nullptr, !b.legacy_data);

    ASSERT_EQ(dyn.initialize(), 0u);
    auto listeners = dyn.listeners();
    ASSERT_EQ(listeners.size(), 2u);
    EXPECT_EQ(listeners[0].name, DYN_IN_CHANNEL_NAME);
    EXPECT_EQ(listeners[1].name, DYN_OUT_CHANNEL_NAME);
    EXPECT_EQ(listeners[0].flags, 0u);
    EXPECT_EQ(listeners[1].flags, 0u);

    ASSERT_NO_FATAL_FAILURE(accept_pair());
    // One channel per listener.
    EXPECT_EQ(dyn.open(DYN_IN_CHANNEL_NAME), kEBUSY);
    EXPECT_EQ(lib.count("Already connected", 'W'), 1u);

    Commands::clear();
    ASSERT_NO_FATAL_FAILURE(start_session(7, 1));
    // INIT and ACK count for nothing in flight.
    EXPECT_EQ(lib.count("Write complete for channel", 'D'), 0u);

    // The out channel carries nothing towards the plug-in.
    EXPECT_EQ(dyn.send(out, data_packet(7, 1, "wrong way")), kEIO);
    EXPECT_TRUE(lib.has("Write to out channel", 'W'));

    // DATA both ways; each DATA packet written counts as complete at once.
    ASSERT_EQ(dyn.send(in, data_packet(7, 1, "ping")), 0u);
    EXPECT_TRUE(lib.has("Received 17 bytes", 'D'));
    std::vector<Packet> seen;
    std::string echoed;
    ASSERT_TRUE(dyn.collect(seen, [&](const auto &s) {
        echoed.clear();
        for (const auto &p : s)
            echoed += p.payload;
        return echoed.size() >= 4;
    }));
    EXPECT_EQ(echoed, "ping");
    // The I/O thread applies those completions itself: none goes through the control pipe,
    // which only that thread drains.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lib.count("Write complete for channel", 'D') < seen.size() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(lib.count("Write complete for channel", 'D'), seen.size());
    EXPECT_EQ(lib.count("Write complete for channel 7:1, size ", 'D'), seen.size());
    EXPECT_EQ(Commands::count(IO_CONTROL_WRITE_COMPLETE), 0u);

    // Closing one channel says nothing; closing the second drops the connections once.
    Commands::clear();
    EXPECT_EQ(dyn.close(in), 0u);
    EXPECT_TRUE(Commands::all().empty());
    EXPECT_EQ(dyn.close(out), 0u);
    EXPECT_EQ(Commands::described(), std::vector<std::string>{"DISCONNECT"});
    ASSERT_TRUE(app.wait([](const auto &r) {
        return r.connections.size() == 1 && r.connections[0].peer_closed;
    }));

    // A new pair: the same I/O thread serves it.
    ASSERT_NO_FATAL_FAILURE(accept_pair());
    ASSERT_NO_FATAL_FAILURE(start_session(7, 2));

    // A second entry finds the plug-in registered and starts nothing.
    EXPECT_EQ(dyn.enter(), 0u);
    EXPECT_EQ(dyn.register_calls(), 1);
    EXPECT_EQ(thread_count(), threads);

    // Terminated with the channels still set: the I/O thread that this binding alone
    // started is stopped and joined, and every record is released (the leak checker
    // would see one left).
    Commands::clear();
    EXPECT_EQ(dyn.terminate(), 0u);
    EXPECT_EQ(Commands::described(), std::vector<std::string>{"STOP"});
    EXPECT_TRUE(lib.has("Terminated", 'D'));
    EXPECT_TRUE(lib.has("finished: 0", 'D'));
    EXPECT_EQ(lib.dyn_ctx(), nullptr);
    EXPECT_EQ(lib.operate(), 0u);
    EXPECT_TRUE(wait_thread_count(threads - 1)) << thread_count();

    // A write now finds no channel; the packet is freed.
    auto write = lib.writer();
    auto vq_malloc_fn = lib.function<void *(*)(size_t)>("vq_malloc");
    std::string init = init_packet(2);
    void *packet = vq_malloc_fn(init.size());
    memcpy(packet, init.data(), init.size());
    EXPECT_EQ(write(packet, static_cast<uint32_t>(init.size()), packet), -EIO);
    EXPECT_TRUE(lib.has("Channel is not connected", 'E'));
}

TEST_P(DynamicTest, FailuresAreReportedToTheClient)
{
    lib.start_and_capture();

    // A refused registration is returned; the writer and the options are set all the same.
    dyn.register_result = 5;
    EXPECT_EQ(dyn.enter(), 5u);
    EXPECT_EQ(lib.writer(), lib.function<io_nl_write_cb>("io_dyn_nl_write"));
    EXPECT_EQ(dyn.get_plugin_data_calls(), b.legacy_data ? 0 : 1);
    EXPECT_EQ(lib.dyn_ctx(), nullptr);
    dyn.register_result = 0;
    ASSERT_EQ(dyn.enter(), 0u);

    // The first listener refused: its result, and the second is not asked for.
    dyn.listener_results = {6};
    EXPECT_EQ(dyn.initialize(), 6u);
    EXPECT_TRUE(lib.has("Channel create: 6", 'D'));
    EXPECT_TRUE(dyn.listeners().empty());
    dyn.listener_results = {6, 0, 0};
    ASSERT_EQ(dyn.initialize(), 0u);
    ASSERT_EQ(dyn.listeners().size(), 2u);

    // A listener callback that is not one of ours.
    IWTSListenerCallback *real = dyn.listener(DYN_IN_CHANNEL_NAME);
    IWTSListenerCallback stranger = *real;
    IWTSVirtualChannel channel{};
    BOOL accept = TRUE;
    IWTSVirtualChannelCallback *cb = nullptr;
    EXPECT_EQ(stranger.OnNewChannelConnection(&stranger, &channel, nullptr, &accept, &cb), kEIO);
    EXPECT_TRUE(lib.has("Unknown channel", 'W'));

    // A close for a callback in neither slot frees nothing.
    ASSERT_NO_FATAL_FAILURE(accept_pair());
    IWTSVirtualChannelCallback stranger_cb = *out->callback;
    EXPECT_EQ(stranger_cb.OnClose(&stranger_cb), kEIO);
    EXPECT_EQ(lib.count("Unknown channel", 'W'), 2u);

    // A write the channel refuses ends the session; the packet is freed.
    dyn.write_result = 7;
    ASSERT_EQ(dyn.send(in, init_packet(2)), 0u);
    ASSERT_TRUE(lib.wait_for("finished: 0", 'D'));
    EXPECT_TRUE(lib.has("VirtualChannelWrite: 7", 'E'));
    EXPECT_EQ(lib.operate(), 0u);

    // Once stopped, data is dropped without an error for the client.
    Commands::clear();
    EXPECT_EQ(dyn.send(in, init_packet(2)), 0u);
    EXPECT_TRUE(Commands::all().empty());
    EXPECT_EQ(dyn.terminate(), 0u);
}

// Allocation failures of the binding's records. The I/O thread is stopped first, so that
// no allocation of its own takes the failure meant for the binding.
TEST_P(DynamicTest, AllocationFailuresAreReported)
{
    lib.start_and_capture();
    ASSERT_EQ(lib.function<int (*)()>("rdp_stop_io_thread")(), 0);
    // Grow the log line buffer once, so that logging allocates nothing below.
    std::string wide(4000, 'x');
    lib.function<int (*)(logger *, int, const char *, int, const char *, const char *, ...)>(
        "__logx")(lib.data<logger>("rdp_logger"), LOG_LEVEL_DEBUG, "test", 0, "warm", "%s",
                  wide.c_str());
    auto fail_nth = lib.function<void (*)(unsigned long)>("vq_alloc_fail_nth");

    fail_nth(1);
    EXPECT_EQ(dyn.enter(), kENOMEM);
    fail_nth(0);
    EXPECT_TRUE(lib.has("Not enough memory", 'D'));
    EXPECT_EQ(dyn.register_calls(), 0);
    ASSERT_EQ(dyn.enter(), 0u);

    fail_nth(1);
    EXPECT_EQ(dyn.initialize(), kENOMEM);
    fail_nth(0);
    EXPECT_TRUE(dyn.listeners().empty());
    ASSERT_EQ(dyn.initialize(), 0u);

    // No memory for a channel callback: the slot stays free for the next offer.
    fail_nth(1);
    EXPECT_EQ(dyn.open(DYN_IN_CHANNEL_NAME), kENOMEM);
    fail_nth(0);
    ASSERT_NO_FATAL_FAILURE(accept_pair());
    EXPECT_EQ(dyn.terminate(), 0u);
}

// A static entry and then the dynamic one in one process: one start-up, the dynamic writer
// installed last, and Terminated leaves the static channels' I/O thread running; packets
// then find no dynamic channel.
TEST_P(DynamicTest, AfterTerminatedTheStaticSessionFindsNoChannel)
{
    StaticClient st(lib);
    ASSERT_EQ(b.entry_ex ? st.enter_freerdp_ex(nullptr) : st.enter_freerdp(nullptr), 1);
    lib.capture();
    ASSERT_EQ(dyn.enter(), 0u);
    EXPECT_TRUE(lib.has("Already started: 0", 'D'));
    // Counted once the start-up has run: sanitizers start threads of their own.
    size_t threads = thread_count();
    EXPECT_EQ(lib.writer(), lib.function<io_nl_write_cb>("io_dyn_nl_write"));
    ASSERT_EQ(dyn.initialize(), 0u);

    Commands::clear();
    EXPECT_EQ(dyn.terminate(), 0u);
    EXPECT_TRUE(Commands::all().empty());
    EXPECT_EQ(lib.operate(), 1u);
    EXPECT_EQ(lib.dyn_ctx(), nullptr);

    st.connect();
    st.deliver(init_packet(2));
    ASSERT_TRUE(lib.wait_for("finished: 0", 'D'));
    EXPECT_TRUE(lib.has("Channel is not connected", 'E'));
    EXPECT_EQ(lib.operate(), 0u);
    st.terminate();
    EXPECT_TRUE(wait_thread_count(threads - 1)) << thread_count();
}

INSTANTIATE_TEST_SUITE_P(Builds, DynamicTest, ::testing::ValuesIn(all_builds()),
                         [](const auto &i) { return build_name(i.param); });

} // namespace
} // namespace standin
