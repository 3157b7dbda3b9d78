// The daemon as a process and real WebSocket clients as processes, for end-to-end tests.
//
//   vqtest::Daemon d({"-D", "-v", "debug"});
//   ASSERT_TRUE(d.wait_ready());
//   vqtest::WsClient c(vqtest::WsClient::Kind::Node);
//   EXPECT_EQ(c.cmd("open a vqnl3"), "opened a vqnl3");
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vqtest {

// A child process with its standard streams on pipes where asked.
struct Child {
    pid_t pid = -1;
    int in = -1;  // its standard input, when piped
    int out = -1; // its standard output, when piped
    int err = -1; // its standard error, when piped
};
// Starts argv[0] (searched in PATH) with extra environment entries; -1 pid on failure.
Child spawn(const std::vector<std::string> &argv, bool pipe_in, bool pipe_out, bool pipe_err,
            const std::vector<std::string> &env = {});
// Starts argv with the standard streams in `closed` (bit n: descriptor n) closed and the
// others on /dev/null; -1 pid on failure.
Child spawn_with_closed_streams(const std::vector<std::string> &argv, unsigned closed);
// Waits for pid at most max_ms: its wait status, or -1 when it did not end (then it is
// killed and reaped).
int wait_exit(pid_t pid, int max_ms);
// Runs a driver program to its end: its standard output in *out, its wait status (or -1 when
// it did not start or end within max_ms).
int run_collect(const std::vector<std::string> &argv, std::string *out, int max_ms);

// How the daemon program is started here (through the emulator in a cross build).
std::vector<std::string> daemon_command(const std::vector<std::string> &args);

// vqrdpws with its standard error collected line by line.
class Daemon {
  public:
    explicit Daemon(const std::vector<std::string> &args);
    ~Daemon(); // SIGKILL if still running
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    pid_t pid() const { return child_.pid; }
    // Waits until port 34543 accepts a TCP connection.
    bool wait_ready(int max_ms = 20000) const;
    std::vector<std::string> lines() const;
    size_t count(const std::string &text) const;
    // Waits until a line holds text (and, when given, also `and_text`).
    bool wait_line(const std::string &text, int max_ms = 10000,
                   const std::string &and_text = "") const;
    // Waits until at least n lines hold text.
    bool wait_count(const std::string &text, size_t n, int max_ms = 10000) const;
    // The first line holding text and and_text, or "".
    std::string find(const std::string &text, const std::string &and_text = "") const;
    // Sends sig and waits for the exit: the wait status or -1.
    int stop(int sig, int max_ms = 20000);
    // Standard error reached its end (every writer closed it).
    bool wait_eof(int max_ms = 10000) const;

  private:
    void read_lines();
    Child child_;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string partial_;
    bool eof_ = false;
};

// A WebSocket client program (Node's ws or Python's websockets) driven by commands; see
// client.js for the command language.
class WsClient {
  public:
    enum class Kind { Node, Python };
    explicit WsClient(Kind kind);
    ~WsClient();
    WsClient(const WsClient &) = delete;
    WsClient &operator=(const WsClient &) = delete;

    // Sends one command line and returns its answer line ("" when none came in max_ms).
    std::string cmd(const std::string &line, int max_ms = 30000);

  private:
    Child child_;
    std::string buffered_;
};

const char *kind_name(WsClient::Kind kind);

// Waits until port 34543 accepts a TCP connection on loopback.
bool wait_port_ready(int max_ms = 20000);
// Sends SIGTERM to a daemon that is not our child and waits until it no longer listens on
// port 34543: false when it still does after max_ms.
bool stop_listener(pid_t pid, int max_ms = 10000);

// The listening process of TCP port 34543 in this network namespace, or -1.
pid_t pid_listening_on_port(uint16_t port);

std::string to_hex(const std::string &bytes);
std::string from_hex(const std::string &hex);

} // namespace vqtest
