// libwebsockets as this tree links it (vq::lws): the static library of the tree's CPU, its
// headers and its system libraries. In the cross tree this runs on the target CPU.
#include <libwebsockets.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LwsLink, IsVersion43)
{
    const std::string version = lws_get_library_version();
    EXPECT_EQ(version.rfind("4.3.", 0), 0u) << version;
}

TEST(LwsLink, ContextWithoutAPortWakesFromItsLoopAndIsDestroyed)
{
    lws_set_log_level(LLL_ERR | LLL_WARN, nullptr);
    lws_context_creation_info info{};
    info.port = CONTEXT_PORT_NO_LISTEN;
    lws_context *context = lws_create_context(&info);
    ASSERT_NE(context, nullptr);
    // A cancel wakes the service wait through lws's own event pipe: one pass returns.
    lws_cancel_service(context);
    EXPECT_GE(lws_service(context, 0), 0);
    lws_context_destroy(context);
}

}  // namespace
