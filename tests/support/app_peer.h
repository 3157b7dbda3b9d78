// The test as an application whose reading it drives itself: a listener on the abstract
// name "vqnl" + id and the accepted sockets, read without blocking when the test says.
// Usable only from ISOLATED tests (fixed application names).
#pragma once

#include <stdint.h>

#include <string>

namespace vqtest {

// Listens on the abstract name "vqnl" + id.
class AppListener {
  public:
    explicit AppListener(uint32_t id);
    ~AppListener();
    bool ok() const { return fd_ >= 0; }
    // A connection waiting in the accept queue, or -1 after max_ms.
    int accept_fd(int max_ms = 10000);

  private:
    int fd_ = -1;
};

// One accepted application socket, read without blocking into a buffer.
class AppPeer {
  public:
    explicit AppPeer(int fd = -1) : fd_(fd) {}
    ~AppPeer();
    AppPeer(AppPeer &&other) noexcept;
    AppPeer &operator=(AppPeer &&other) noexcept;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Reads what is there; false once the peer has closed or failed.
    bool pump();
    bool eof() const { return eof_; }
    int error() const { return error_; } // errno of the read that ended it; 0: a clean end
    const std::string &buffered() const { return in_; }
    std::string take(size_t n); // removes and returns the first n buffered bytes
    bool send(const std::string &bytes);
    void close();

  private:
    int fd_ = -1;
    bool eof_ = false;
    int error_ = 0;
    std::string in_;
};

} // namespace vqtest
