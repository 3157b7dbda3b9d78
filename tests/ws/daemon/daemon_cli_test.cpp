// vqrdpws's command line, banner, detaching and stop signals, with the program as a process.
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using vqtest::Daemon;
using vqtest::WsClient;

namespace {

std::string usage()
{
    return std::string("Usage:\t") + VQRDPWS_PATH +
           " [OPTIONS]\n"
           "\t-D           Run server in non daemon mode (daemon is default).\n"
           "\t-v LEVEL     Set debug message output level.\n"
           "\t             Levels: debug, info, warning, error, none.\n"
           "\t-h           Print this help message.\n\n";
}

// A client is served: its INIT, version 2, is answered with INIT version 2 (behind the 8 zero
// bytes under "vqnl3-zero8").
void expect_served(WsClient::Kind kind, const std::string &subprotocol = "vqnl3")
{
    WsClient client(kind);
    ASSERT_EQ(client.cmd("open a " + subprotocol), "opened a " + subprotocol);
    ASSERT_EQ(client.cmd("send a 000400000002000000"), "sent a");
    const std::string zeros = subprotocol == "vqnl3-zero8" ? "0000000000000000" : "";
    EXPECT_EQ(client.cmd("recv a 10000"), "msg a " + zeros + "000400000002000000");
}

// What descriptor fd of process pid refers to, or "" when it is closed.
std::string fd_target(pid_t pid, int fd)
{
    char path[64], target[PATH_MAX];
    snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(pid), fd);
    ssize_t n = readlink(path, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const auto &l : lines)
        all += l + "\n";
    return all;
}

const std::regex
    banner("^\nBellwyn version: 4\\.0\\.0\\.2\nBuild time: [A-Z][a-z]{2} [ 0-9]\\d \\d{4} "
           "\\d\\d:\\d\\d:\\d\\d\n\nThis software is based in part on the work of Libwebsockets "
           "\\(LWS\\)\\.\n\n");

// Usage text and exit status 1, no banner: -h, an unknown option, a missing or unknown level.
TEST(DaemonCommandLine, BadArgumentsPrintUsageAndFail)
{
    const std::vector<std::vector<std::string>> cases = {
        {"-h"},
        {"-x"},
        {"-v"},
        {"-v", "DEBUG"},
        {"-v", "verbose"},
        {"-D", "-v", "info", "-v", "all"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(joined(args));
        Daemon d(args);
        ASSERT_TRUE(d.wait_eof());
        int status = d.stop(0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        std::string err = joined(d.lines());
        // getopt names a bad option itself first; the usage text ends the output.
        ASSERT_GE(err.size(), usage().size());
        EXPECT_EQ(err.substr(err.size() - usage().size()), usage());
        EXPECT_EQ(err.find("version:"), std::string::npos);
        if (args[0] == "-h") {
            EXPECT_EQ(err, usage());
        }
    }
}

// In the foreground: the banner, then nothing below the error level by default; with
// "-v debug" the lines take the format "%D %v: %F:%l: %m%n".
TEST(DaemonCommandLine, ForegroundBannerAndLogFormat)
{
    struct Case {
        std::vector<std::string> args;
        bool debug;
    } cases[] = {{{"-D"}, false}, {{"-v", "error", "-D", "-v", "debug"}, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.args));
        Daemon d(c.args);
        ASSERT_TRUE(d.wait_ready());
        ASSERT_NO_FATAL_FAILURE(expect_served(WsClient::Kind::Python));
        // Every line is in once the process has ended.
        int status = d.stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_TRUE(d.wait_eof());
        std::string err = joined(d.lines());
        EXPECT_TRUE(std::regex_search(err, banner)) << err;
        EXPECT_EQ(err.find("Forking"), std::string::npos);
        if (c.debug) {
            static const std::regex line(
                "^\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} D: "
                "ws_cb:\\d+: new connection [0-9a-f]+ protocol 'vqnl3'$");
            EXPECT_TRUE(std::regex_match(d.find("new connection"), line))
                << d.find("new connection");
            EXPECT_NE(d.find("I: ", ": initialization"), "");
        } else {
            EXPECT_EQ(d.count("new connection"), 0u);
            EXPECT_EQ(d.count(" D: "), 0u);
        }
    }
}

// Every stop signal ends the loop; the process exits 0.
TEST(DaemonCommandLine, StopSignalsExitZero)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        Daemon d({"-D"});
        ASSERT_TRUE(d.wait_ready());
        int status = d.stop(sig);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// Without -D the process detaches: after the banner and "Forking to background..." nothing
// more is written, also with "-v debug", while the detached daemon serves clients.
TEST(DaemonCommandLine, DetachesAndWritesNothing)
{
    Daemon d({"-v", "debug"});
    ASSERT_TRUE(d.wait_eof());
    int status = d.stop(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(d.wait_ready());
    pid_t daemon_pid = vqtest::pid_listening_on_port(34543);
    ASSERT_GT(daemon_pid, 0);
    ASSERT_NO_FATAL_FAILURE(expect_served(WsClient::Kind::Node, "vqnl3-zero8"));
    std::string err = joined(d.lines());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, banner)) << err;
    EXPECT_EQ(m.suffix().str(), "Forking to background...\n");
    EXPECT_TRUE(vqtest::stop_listener(daemon_pid));
}


// ---- start-up failures and the names in the log ----------------------------------------------

// Port 34543 held by another listener: the context cannot be created. In the background as
// in the foreground the command fails with status 1 and says why, naming the port and the
// bind error; nothing is left running.
TEST(DaemonStartUp, TakenPortFailsAndSaysWhy)
{
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(34543);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << errno;
    ASSERT_EQ(listen(holder, 1), 0);

    static const std::regex context_line(
        "^\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} E: main:\\d+: unable to "
        "create context$");
    static const std::regex bind_line(
        "^\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} E: main:\\d+: unable to bind "
        "port 34543: Address already in use$");
    for (bool foreground : {false, true}) {
        SCOPED_TRACE(foreground ? "-D" : "background");
        Daemon d(foreground ? std::vector<std::string>{"-D"} : std::vector<std::string>{});
        // Every writer of its standard error is gone: the background process too.
        ASSERT_TRUE(d.wait_eof(20000));
        int status = d.stop(0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        std::string err = joined(d.lines());
        std::smatch m;
        ASSERT_TRUE(std::regex_search(err, m, banner)) << err;
        std::vector<std::string> rest;
        for (const auto &l : d.lines()) {
            if (l.find(" E: ") != std::string::npos || l.find("Forking") != std::string::npos)
                rest.push_back(l);
        }
        size_t first = foreground ? 0 : 1;
        ASSERT_EQ(rest.size(), first + 2) << err;
        if (!foreground) {
            EXPECT_EQ(rest[0], "Forking to background...");
        }
        EXPECT_TRUE(std::regex_match(rest[first], context_line)) << rest[first];
        EXPECT_TRUE(std::regex_match(rest[first + 1], bind_line)) << rest[first + 1];
        EXPECT_EQ(vqtest::pid_listening_on_port(34543), getpid());
    }
    close(holder);
}

// Started with any of its standard streams closed, the daemon serves and says so: in the
// background the starter exits 0 (the report reaches it, however the pipe's descriptors
// fell), and in the foreground no descriptor of the daemon's own takes 0, 1 or 2, where the
// log or a detach would write into it; each closed one is /dev/null.
TEST(DaemonStartUp, ServesWithStandardStreamsClosed)
{
    for (unsigned closed = 1; closed < 8; ++closed) {
        for (bool foreground : {false, true}) {
            std::string which;
            for (int fd = 0; fd < 3; ++fd)
                which += closed & 1u << fd ? std::to_string(fd) + " " : "";
            SCOPED_TRACE("closed " + which + (foreground ? "-D" : "background"));
            vqtest::Child c = vqtest::spawn_with_closed_streams(
                vqtest::daemon_command(foreground ? std::vector<std::string>{"-D"}
                                                  : std::vector<std::string>{}),
                closed);
            ASSERT_GT(c.pid, 0);
            if (!foreground) {
                int status = vqtest::wait_exit(c.pid, 20000);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            }
            bool ready = vqtest::wait_port_ready();
            pid_t daemon_pid = vqtest::pid_listening_on_port(34543);
            if (foreground) {
                EXPECT_EQ(daemon_pid, c.pid);
                for (int fd = 0; fd < 3; ++fd) {
                    if (closed & 1u << fd) {
                        EXPECT_EQ(fd_target(c.pid, fd), "/dev/null") << "descriptor " << fd;
                    }
                }
                kill(c.pid, SIGTERM);
                int status = vqtest::wait_exit(c.pid, 20000);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            } else if (daemon_pid > 0) {
                EXPECT_TRUE(vqtest::stop_listener(daemon_pid));
            }
            ASSERT_TRUE(ready);
        }
    }
}

// The detached daemon keeps no descriptor of its caller's beyond the standard streams: a
// pipe it got on 3 reaches its end once the starter is gone, so the caller's pipeline
// returns, and the daemon serves on.
TEST(DaemonStartUp, DetachedDaemonKeepsNoInheritedDescriptor)
{
    std::string command;
    for (const auto &word : vqtest::daemon_command({}))
        command += word + " ";
    command += "3>&1 2>/dev/null | cat";
    vqtest::Child c = vqtest::spawn({"/bin/bash", "-c", command}, false, true, false);
    ASSERT_GT(c.pid, 0);
    std::string out;
    bool ended = false;
    for (int waited = 0; !ended && waited < 200; ++waited) {
        pollfd p{c.out, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        char buf[4096];
        ssize_t n = read(c.out, buf, sizeof buf);
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        ended = n == 0;
    }
    close(c.out);
    EXPECT_TRUE(ended) << "the pipeline did not return within 20 s";
    int status = vqtest::wait_exit(c.pid, ended ? 20000 : 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(vqtest::wait_port_ready());
    pid_t daemon_pid = vqtest::pid_listening_on_port(34543);
    ASSERT_GT(daemon_pid, 0);
    ASSERT_NO_FATAL_FAILURE(expect_served(WsClient::Kind::Python));
    EXPECT_TRUE(vqtest::stop_listener(daemon_pid));
}

// The bridge's packet lines name the step that every packet goes through,
// nlwks_process_packet, whichever helper writes them.
TEST(DaemonStartUp, PacketLinesNameThePacketStep)
{
    Daemon d({"-D", "-v", "debug"});
    ASSERT_TRUE(d.wait_ready());
    {
        WsClient client(WsClient::Kind::Python);
        ASSERT_EQ(client.cmd("open a vqnl3"), "opened a vqnl3");
        // DATA before INIT, INIT, an ACK, a TRANSIT not allowed, then DATA too short for
        // its type (the bridge fails and the connection closes).
        for (const char *packet :
             {"01080000000100000002000000", "000400000002000000",
              "030c000000010000000200000000000000", "0a04000000aaaaaaaa",
              "010700000001000000020000"}) {
            ASSERT_EQ(client.cmd(std::string("send a ") + packet), "sent a");
        }
        ASSERT_TRUE(d.wait_line("wrong data packet size"));
    }
    struct Case {
        const char *level;
        const char *text;
    } cases[] = {
        {"W", "packet 1 before initialization"},
        {"D", "init packet: 9 bytes"},
        {"W", "unsupported packet type: 3"},
        {"E", "unsupported packet type: 10"},
        {"E", "wrong data packet size: 12"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        static const std::regex named(" [DWE]: nlwks_process_packet:\\d+: ");
        std::string line = d.find(std::string(" ") + c.level + ": ", c.text);
        EXPECT_TRUE(std::regex_search(line, named)) << line;
    }
    int status = d.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
