// Real local applications for tests: UNIX (or loopback TCP) listeners served by a thread of
// their own, so the code under test can run its evt on the test thread meanwhile.
//
//   vqtest::LocalApp app(vqtest::AppAddress::app_abstract(4001),
//                        {vqtest::Step::expect(40), vqtest::Step::send(answer),
//                         vqtest::Step::echo()});
//   ASSERT_TRUE(app.ok());
//   ... connect and talk on the test thread ...
//   ASSERT_TRUE(app.wait([](const auto &r) { return r.connections.size() == 1; }));
//   EXPECT_EQ(app.report().connections[0].expected[0], hello);
//
// Usable only from ISOLATED tests when the address is one of the fixed application names.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vqtest {

// Creates the application directories "/tmp/vq" and "/tmp/vqnl" (ISOLATED tests only).
bool make_app_dirs();

// Where an application listens.
struct AppAddress {
    enum class Kind { Abstract, Path, Tcp };
    Kind kind = Kind::Abstract;
    std::string name;  // abstract name without its leading zero byte, or the file path
    uint16_t port = 0; // Tcp on 127.0.0.1; 0 picks a free port (see LocalApp::port)

    static AppAddress abstract(std::string name);
    static AppAddress path(std::string path);
    static AppAddress app_abstract(uint32_t id); // "vqnl" + id
    static AppAddress app_path(uint32_t id);     // "/tmp/vqnl/" + id
    static AppAddress config(const std::string &file); // "/tmp/vq/" + file
    static AppAddress tcp_localhost(uint16_t port = 0);
};

// One step of what an application does on a connection. Steps run in order; sends are
// queued and written as the peer reads. A script that ends without close, reset, echo or
// sink keeps reading (and recording) until the peer closes, then closes too.
struct Step {
    enum class Kind { Expect, ExpectFrame, Send, SendCount, Close, Reset, Echo, Sink };
    Kind kind = Kind::Close;
    size_t count = 0;
    std::string bytes;
    std::function<size_t(const std::string &)> frame;

    // Waits for exactly n bytes; they are reported as one entry of Connection::expected.
    static Step expect(size_t n);
    // Waits for one frame: length(buffered bytes) returns the frame's size once it can
    // tell (0 until then).
    static Step expect_frame(std::function<size_t(const std::string &)> length);
    static Step send(std::string bytes);
    // Sends n bytes of pattern() (a source for benchmarks).
    static Step send_count(size_t n);
    // Closes once everything queued is written.
    static Step close();
    // Closes at once with SO_LINGER 0, leaving unread input unread: TCP peers get a reset,
    // UNIX peers ECONNRESET when they had sent bytes not yet read.
    static Step reset();
    // From here on writes back whatever arrives; closes after the peer closes.
    static Step echo();
    // From here on counts what arrives without keeping it; closes after the peer closes.
    static Step sink();
};
using Script = std::vector<Step>;

// Byte k of the stream that send_count writes.
inline char pattern_byte(uint64_t k) { return static_cast<char>(k % 251); }
std::string pattern(uint64_t offset, size_t n);

class LocalApp {
  public:
    struct Connection {
        std::string received;              // every byte read (not kept under sink)
        std::vector<std::string> expected; // one entry per finished expect step
        uint64_t bytes_received = 0;
        uint64_t bytes_sent = 0;
        bool peer_closed = false; // end of stream seen
        bool closed = false;      // the application has closed its side
        int error = 0;            // errno of a failed read or write (then closed)
    };
    struct Report {
        std::vector<Connection> connections; // in accept order
    };

    // Listens on addr (when this returns) and serves accepted connection k with
    // scripts[k], or with the last script once k runs past the list.
    LocalApp(AppAddress addr, std::vector<Script> scripts);
    LocalApp(AppAddress addr, Script script);
    // Stops the thread, closes every descriptor and removes the socket file.
    ~LocalApp();
    LocalApp(const LocalApp &) = delete;
    LocalApp &operator=(const LocalApp &) = delete;

    bool ok() const { return listen_fd_ >= 0; } // listening; else errno in error()
    int error() const { return error_; }
    uint16_t port() const { return port_; } // Tcp: the port bound
    const AppAddress &address() const { return addr_; }

    Report report() const;
    // Waits until pred(report) holds, at most max_ms; returns whether it held.
    bool wait(const std::function<bool(const Report &)> &pred, int max_ms = 10000) const;
    // Waits until n connections were accepted and all of them closed by the application.
    bool wait_closed(size_t n, int max_ms = 10000) const;

  private:
    struct Conn;
    void run();
    void serve(Conn &c, short revents);
    void advance(Conn &c);
    void finish(Conn &c, bool reset);

    AppAddress addr_;
    std::vector<Script> scripts_;
    int listen_fd_ = -1;
    int error_ = 0;
    uint16_t port_ = 0;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Report report_;                           // guarded by mutex_
    std::vector<std::unique_ptr<Conn>> conns_; // the thread's own
    std::thread thread_;
};

// A name that refuses connections, served by no thread.
class RefusingApp {
  public:
    enum class Refusal {
        NotListening, // bound, never listening: connect gives ECONNREFUSED
        QueueFull,    // UNIX only: accept queue full, a non-blocking connect gives EAGAIN
    };
    RefusingApp(AppAddress addr, Refusal refusal);
    ~RefusingApp();
    RefusingApp(const RefusingApp &) = delete;
    RefusingApp &operator=(const RefusingApp &) = delete;

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }

  private:
    AppAddress addr_;
    int fd_ = -1;
    std::vector<int> fillers_;
    uint16_t port_ = 0;
    bool ok_ = false;
};

} // namespace vqtest
