// An application that streams a fixed number of bytes to every connection it accepts, for
// load tests with hundreds of channels: one thread, one poll over every connection, and
// what arrives is counted and dropped.
//
// Its descriptors are moved to numbers at or above a floor, so that a test process can
// keep its low numbers for the code under test (an evt watches descriptors below 1024
// only) while both ends of every channel live in the one process.
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vqtest {

class StreamingApp {
  public:
    struct Report {
        size_t accepted = 0;
        size_t sent_all = 0; // connections that have been sent every byte
        // Connections whose peer has closed, also while bytes were still being sent (then
        // closed here too).
        size_t peer_closed = 0;
        size_t failed = 0; // connections whose read or write failed otherwise
        uint64_t bytes_sent = 0;
        uint64_t bytes_received = 0;
    };

    // Listens on the abstract UNIX name (without its leading zero byte) and sends
    // bytes_per_connection bytes of vqtest::pattern() on each accepted connection. The
    // listener and every accepted socket get descriptors of fd_floor or more (0: where
    // they fall).
    StreamingApp(const std::string &abstract_name, uint64_t bytes_per_connection,
                 int fd_floor = 0);
    ~StreamingApp();
    StreamingApp(const StreamingApp &) = delete;
    StreamingApp &operator=(const StreamingApp &) = delete;

    bool ok() const { return listen_fd_ >= 0; } // listening; else errno in error()
    int error() const { return error_; }

    Report report() const;
    // Waits until pred(report) holds, at most max_ms; returns whether it held.
    template <class Pred> bool wait(Pred pred, int max_ms = 10000) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(max_ms),
                                 [&] { return pred(report_); });
    }

  private:
    struct Conn {
        int fd = -1;
        uint64_t sent = 0;
    };
    int moved(int fd) const;
    void run();
    bool serve(Conn &c, short revents); // false once the connection is over

    uint64_t bytes_;
    int fd_floor_;
    int listen_fd_ = -1;
    int error_ = 0;
    int wake_[2] = {-1, -1};
    std::string source_; // the pattern, long enough to send a chunk from any phase
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Report report_; // guarded by mutex_
    std::vector<Conn> conns_;
    std::thread thread_;
};

} // namespace vqtest
