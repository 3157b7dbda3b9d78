// A session whose connection to the agent ends in the middle of a packet, over either
// binding of every build: the next session starts from a clean stream.
#include <functional>
#include <tuple>

#include <gtest/gtest.h>

#include "stand_in_client.h"

namespace standin {
namespace {

enum class Binding { Static, Dynamic };

class SessionEndTest : public ::testing::TestWithParam<std::tuple<Build, Binding>> {
  protected:
    void SetUp() override { ASSERT_TRUE(lib.ok()) << lib.error(); }

    bool dynamic() const { return std::get<1>(GetParam()) == Binding::Dynamic; }

    void enter()
    {
        if (dynamic()) {
            ASSERT_EQ(dyn.enter(), 0u);
            ASSERT_EQ(dyn.initialize(), 0u);
        } else {
            ASSERT_EQ(b.entry_ex ? st.enter_freerdp_ex(nullptr) : st.enter_freerdp(nullptr), 1);
        }
    }
    void connect()
    {
        if (dynamic()) {
            ASSERT_EQ(dyn.open(DYN_IN_CHANNEL_NAME, &in), 0u);
            ASSERT_EQ(dyn.open(DYN_OUT_CHANNEL_NAME, &out), 0u);
        } else {
            st.connect();
        }
    }
    void deliver(const std::string &bytes)
    {
        if (dynamic())
            ASSERT_EQ(dyn.send(in, bytes), 0u);
        else
            st.deliver(bytes);
    }
    // The packets written to the agent from now on, until enough(packets) holds (or the
    // stand-in client's bound has passed).
    std::vector<Packet> written(const std::function<bool(const std::vector<Packet> &)> &enough)
    {
        std::vector<Packet> seen;
        if (dynamic())
            dyn.collect(seen, enough);
        else
            st.pump(seen, enough);
        return seen;
    }
    std::vector<std::string> written(size_t n)
    {
        return described(written([n](const std::vector<Packet> &s) { return s.size() >= n; }));
    }
    // The DATA bytes written to the agent from now on, until there are n of them.
    std::string data_written(size_t n)
    {
        std::string bytes;
        written([&](const std::vector<Packet> &s) {
            bytes.clear();
            for (const auto &p : s)
                bytes += p.type == NL_PACKET_DATA ? p.payload : "<" + vqtest::describe(p) + ">";
            return bytes.size() >= n;
        });
        return bytes;
    }
    void disconnect()
    {
        if (dynamic()) {
            ASSERT_EQ(dyn.close(in), 0u);
            ASSERT_EQ(dyn.close(out), 0u);
        } else {
            st.disconnect();
        }
    }
    void terminate()
    {
        if (dynamic())
            ASSERT_EQ(dyn.terminate(), 0u);
        else
            st.terminate();
    }

    Library lib{std::get<0>(GetParam())};
    const BuildInfo &b = lib.build();
    StaticClient st{lib};
    DynamicClient dyn{lib};
    DynamicClient::Channel *in = nullptr;
    DynamicClient::Channel *out = nullptr;
};

TEST_P(SessionEndTest, BytesOfAnUnfinishedPacketDoNotReachTheNextSession)
{
    LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
    ASSERT_TRUE(app.ok());
    ASSERT_NO_FATAL_FAILURE(enter());
    lib.capture();

    // Sessions that end with part of a packet received: 3 bytes of its header, then its
    // header and 4 bytes of its body.
    std::string cut_short = data_packet(7, 1, "never delivered");
    for (size_t cut : {size_t{3}, size_t{13 + 4}}) {
        SCOPED_TRACE("session ended after " + std::to_string(cut) + " bytes of a packet");
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_NO_FATAL_FAILURE(deliver(init_packet(2)));
        ASSERT_EQ(written(1), std::vector<std::string>{"INIT v2"});
        ASSERT_NO_FATAL_FAILURE(deliver(cut_short.substr(0, cut)));
        ASSERT_NO_FATAL_FAILURE(disconnect());
    }

    // The next session runs as the first one would.
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_NO_FATAL_FAILURE(deliver(init_packet(2) + open_packet(7, 1)));
    ASSERT_EQ(written(2), (std::vector<std::string>{"INIT v2", "ACK 7:1 0"}));
    ASSERT_NO_FATAL_FAILURE(deliver(data_packet(7, 1, "ping")));
    ASSERT_EQ(data_written(4), "ping");
    EXPECT_EQ(app.report().connections.at(0).received, "ping");
    EXPECT_FALSE(lib.has("", 'E')) << lib.lines().front();
    EXPECT_FALSE(lib.has("", 'W')) << lib.lines().front();

    ASSERT_NO_FATAL_FAILURE(disconnect());
    ASSERT_NO_FATAL_FAILURE(terminate());
}

INSTANTIATE_TEST_SUITE_P(
    Builds, SessionEndTest,
    ::testing::Combine(::testing::ValuesIn(all_builds()),
                       ::testing::Values(Binding::Static, Binding::Dynamic)),
    [](const auto &i) {
        return build_name(std::get<0>(i.param)) +
               (std::get<1>(i.param) == Binding::Static ? "_static" : "_dynamic");
    });

} // namespace
} // namespace standin
