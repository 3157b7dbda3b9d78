// README's browser example for client authors, run as README shows it: guide.py puts its code
// block into a page, headless Chromium runs it against the daemon and an echo application, and
// what the example logged comes back as one JSON line. A change to the example or to the
// daemon that breaks it fails here.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "test_apps.h"

using namespace vqtest;

namespace {

TEST(ClientGuide, ReadmeBrowserExampleReachesAnEchoApplication)
{
    Daemon daemon({"-D", "-v", "info"});
    ASSERT_TRUE(daemon.wait_ready());
    // The example's application 7, answering "hello" with "hello".
    LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
    ASSERT_TRUE(app.ok());

    std::string out;
    int status = vqtest::run_collect({"/usr/bin/python3", VQ_GUIDE_PY, VQ_README}, &out, 60000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_NE(WEXITSTATUS(status), 2) << "headless Chromium could not be started";
    ASSERT_NE(WEXITSTATUS(status), 3) << "README has no single ```js block";
    ASSERT_EQ(WEXITSTATUS(status), 0) << out;

    SCOPED_TRACE(out);
    // Everything it logged: the echo, and no refusal.
    EXPECT_NE(out.find("\"log\": [\"application says: hello\"]"), std::string::npos);
    EXPECT_NE(out.find("\"protocol\": \"vqnl3\""), std::string::npos);
    EXPECT_NE(out.find("\"state\": 3"), std::string::npos); // closed by the example
    // Its CLOSE reached the daemon as a packet, and the application saw its channel end.
    EXPECT_TRUE(daemon.wait_line("nlwks_process_close", 10000, "app 7 conn 1"));
    EXPECT_TRUE(app.wait([](const LocalApp::Report &r) {
        return r.connections.size() == 1 && r.connections[0].received == "hello" &&
               r.connections[0].peer_closed;
    }));
    int daemon_status = daemon.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(daemon_status) && WEXITSTATUS(daemon_status) == 0) << daemon_status;
}

} // namespace
