// vqrdpws as its users reach it: a page in headless Chromium opens ws://127.0.0.1:34543 with
// each subprotocol and runs a vqnl session against an echo application. chromium.py drives
// the browser over its DevTools pipe and prints one JSON line per session.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "test_apps.h"

using namespace vqtest;

namespace {

TEST(DaemonBrowser, ChromiumPageRunsASessionPerSubprotocol)
{
    Daemon daemon({"-D", "-v", "info"});
    ASSERT_TRUE(daemon.wait_ready());
    LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
    ASSERT_TRUE(app.ok());

    std::string out;
    int status = vqtest::run_collect(
        {"/usr/bin/python3", VQ_CHROMIUM_PY, "7", "1", "vqnl3", "vqnl3-zero8", "-"}, &out, 60000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_NE(WEXITSTATUS(status), 2) << "headless Chromium could not be started";
    ASSERT_EQ(WEXITSTATUS(status), 0) << out;

    std::vector<std::string> results;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);)
        results.push_back(l);
    ASSERT_EQ(results.size(), 3u) << out;
    struct Expect {
        const char *granted;
        const char *text;
    } expects[] = {{"vqnl3", "vqnl3"}, {"vqnl3-zero8", "vqnl3-zero8"}, {"", "-"}};
    for (size_t i = 0; i < 3; ++i) {
        const std::string &r = results[i];
        SCOPED_TRACE(r);
        EXPECT_NE(r.find(std::string("\"protocol\": \"") + expects[i].granted + "\""),
                  std::string::npos);
        EXPECT_NE(r.find("\"initType\": 0, \"initVersion\": 2"), std::string::npos);
        EXPECT_NE(r.find("\"ackType\": 3, \"ackStatus\": 0"), std::string::npos);
        EXPECT_NE(r.find(std::string("\"echo\": \"hello from chromium ") + expects[i].text + "\""),
                  std::string::npos);
        EXPECT_NE(r.find("\"prefixOk\": true"), std::string::npos);
        EXPECT_NE(r.find("\"closeCode\": 1000"), std::string::npos);
    }
    // The application saw each session's bytes and its CLOSE.
    EXPECT_TRUE(app.wait([](const LocalApp::Report &r) {
        if (r.connections.size() != 3)
            return false;
        for (const auto &c : r.connections) {
            if (!c.peer_closed)
                return false;
        }
        return true;
    }));
    int daemon_status = daemon.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(daemon_status) && WEXITSTATUS(daemon_status) == 0) << daemon_status;
}

} // namespace
