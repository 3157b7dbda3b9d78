// A session whose connection to the agent ends in the middle of a packet, over either
// binding of every build: the next session starts from a clean stream.
#include <gtest/gtest.h>

#include "binding_fixture.h"

namespace standin {
namespace {

using SessionEndTest = BindingTest;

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
    binding_test_name);

} // namespace
} // namespace standin
