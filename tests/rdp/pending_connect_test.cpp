// A channel whose connect is still pending. UNIX connects finish at once, so this test
// binary links with --wrap=connect_application: while `hold` is set the engine's connects
// are parked here and completed later by the test, with the real directory lookup and a
// real socket, or with a failure status. ISOLATED: fixed abstract names.
#include <errno.h>

#include "apps.h"
#include "engine_fixture.h"

extern "C" int __real_connect_application(logger *lg, uint32_t id, evt *ev,
                                          net_connect_result_cb cb, void *context);

namespace {

struct Parked {
    uint32_t id;
    evt *ev;
    net_connect_result_cb cb;
    void *context;
};

bool hold = false;
std::vector<Parked> parked;

} // namespace

extern "C" int __wrap_connect_application(logger *lg, uint32_t id, evt *ev,
                                          net_connect_result_cb cb, void *context)
{
    if (!hold)
        return __real_connect_application(lg, id, ev, cb, context);
    parked.push_back({id, ev, cb, context});
    return 0;
}

namespace rdptest {
namespace {

class PendingTest : public EngineTest {
  protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        start_session();
        hold = true;
        parked.clear();
    }
    void TearDown() override
    {
        hold = false;
        // Whatever is still parked completes now, so no record is left behind.
        for (auto &p : parked)
            p.cb(ECONNREFUSED, -1, p.context);
        parked.clear();
        EngineTest::TearDown();
    }

    // Completes the oldest parked connect for real (the callback runs inside).
    void complete()
    {
        ASSERT_FALSE(parked.empty());
        Parked p = parked.front();
        parked.erase(parked.begin());
        int r = __real_connect_application(&rdp_logger, p.id, p.ev, p.cb, p.context);
        if (r != 0)
            p.cb(r, -1, p.context); // as a connect that failed later would report it
    }

    void fail(int status)
    {
        ASSERT_FALSE(parked.empty());
        Parked p = parked.front();
        parked.erase(parked.begin());
        p.cb(status, -1, p.context);
    }
};

TEST_F(PendingTest, AckFollowsWhenTheConnectCompletes)
{
    LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
    ASSERT_TRUE(app.ok());
    feed(open_packet(7, 1));
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_TRUE(writer.packets.empty());

    // DATA before the connect has completed is dropped.
    feed(data_packet(7, 1, "early"));
    EXPECT_TRUE(log.has("Packet for absent channel 7:1", 'W'));

    complete();
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 7:1 0"}));
    feed(data_packet(7, 1, "late"));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(writer.take()[0].payload, "late");
}

TEST_F(PendingTest, FailedConnectRefusesAndALaterOpenConnectsAfresh)
{
    feed(open_packet(9, 1));
    fail(ECONNREFUSED);
    EXPECT_EQ(sent(), (std::vector<std::string>{"ACK 9:1 1"}));
    EXPECT_TRUE(log.has("Fail to connect channel 9:1, status: " + std::to_string(ECONNREFUSED), 'D'));
    EXPECT_EQ(io_find_channel(9, 1), nullptr);

    feed(open_packet(9, 1));
    EXPECT_EQ(parked.size(), 1u); // a new connect, not ACK 2
    EXPECT_TRUE(writer.packets.empty());
}

TEST_F(PendingTest, ChannelDroppedWhileItsConnectIsPendingGetsNoAck)
{
    struct Case {
        const char *name;
        std::function<void()> drop;
    };
    const Case cases[] = {
        {"close", [&] { feed(close_packet(7, 1)); }},
        {"init", [&] { feed(init_packet(2)); }},
        {"disconnect", [&] { io_clear_connections(&ctx); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
        ASSERT_TRUE(app.ok());
        if (!ctx.initialized)
            start_session();
        feed(open_packet(7, 1));
        ASSERT_EQ(parked.size(), 1u);
        c.drop();
        EXPECT_EQ(io_find_channel(7, 1), nullptr);
        writer.take();

        // The socket that finally stands is closed at once, and nobody is answered.
        complete();
        EXPECT_TRUE(writer.packets.empty());
        EXPECT_TRUE(log.has("Channel 7:1 gone before its connect completed", 'D'));
        ASSERT_TRUE(vqtest::run_until(ev, [&] { return app.wait_closed(1, 0); }));
        EXPECT_TRUE(app.report().connections[0].peer_closed);
        EXPECT_TRUE(writer.packets.empty());
        log.clear();
    }
}

TEST_F(PendingTest, ChannelDroppedWhileItsPlainReconnectIsPending)
{
    hold = false;
    AppListener listener(APP_ID_USB);
    feed(open_packet(APP_ID_USB, 1));
    AppPeer peer(listener.accept_fd());
    ASSERT_TRUE(peer.ok());

    // The application closes during the handshake: the reconnect is parked.
    hold = true;
    peer.close();
    ASSERT_TRUE(vqtest::run_until(ev, [&] { return !parked.empty(); }));
    EXPECT_TRUE(writer.packets.empty());

    feed(close_packet(APP_ID_USB, 1));
    complete();
    EXPECT_TRUE(writer.packets.empty());
    AppPeer second(listener.accept_fd());
    ASSERT_TRUE(second.ok());
    // The plug-in closed the new socket without a word.
    ASSERT_TRUE(vqtest::run_until(ev, [&] { return !second.pump(); }));
    EXPECT_TRUE(second.buffered().empty());
}

TEST_F(PendingTest, FailedConnectAfterTheChannelWasDroppedIsQuiet)
{
    feed(open_packet(9, 1));
    feed(close_packet(9, 1));
    fail(ECONNREFUSED);
    EXPECT_TRUE(writer.packets.empty());
    EXPECT_TRUE(TAILQ_EMPTY(&connections));
}

} // namespace
} // namespace rdptest
