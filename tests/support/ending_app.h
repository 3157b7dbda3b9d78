// Applications as they really behave when their channel ends: each serves one accepted socket
// on a thread of its own, so the endpoint under test runs meanwhile. Every endpoint runs the
// same table (ending_cases()) with the same checks (check_clean_end()):
//
//   for (const vqtest::EndingCase &row : vqtest::ending_cases()) {
//       SCOPED_TRACE(row.name);
//       ... open a channel, accept its socket as fd ...
//       vqtest::EndingApp app(fd, row.ending);   // takes the descriptor over
//       ... send `sent` as DATA, then CLOSE ...
//       ASSERT_TRUE(app.wait(10000));
//       vqtest::check_clean_end(app.result(), sent, row);
//   }
//
// Usable from any test; the descriptor comes from whatever listener the endpoint needs.
#pragma once

#include <stdint.h>

#include <string>
#include <thread>
#include <vector>

namespace vqtest {

enum class Ending {
    ReadsOnly,       // reads until its stream ends, then closes
    Echoes,          // writes back all it reads through a 4 KiB send buffer, blocking in
                     // its own write while nobody reads it; closes at its stream's end
    AnswersEachRead, // one byte back for every read; closes at its stream's end
    LateFirstRead,   // first read 300 ms after it starts, then as ReadsOnly
    NeverReads,      // reads nothing until its peer has closed the socket, then what is left
    NeverCloses,     // reads until its stream ends, then keeps the socket open until its peer
                     // has closed it
};

struct EndingCase {
    const char *name;
    Ending ending;
    // Only an application that never reads loses bytes (the endpoint logs the drop) and
    // may find fewer than were sent.
    bool loses_bytes;
};

// The table every endpoint runs, one row per behaviour.
const std::vector<EndingCase> &ending_cases();

class EndingApp {
  public:
    struct Result {
        std::string received;   // every byte read, in order
        bool end_seen = false;  // a read returned 0
        int read_error = 0;     // errno of a failed read (ECONNRESET: the peer reset us)
        int write_error = 0;    // errno of a failed write (EPIPE: the peer was gone)
        uint64_t answered = 0;  // bytes written back
        bool peer_closed = false; // the peer closed its whole socket (POLLHUP) while we held ours
    };

    // Takes fd over (made non-blocking) and starts serving it.
    EndingApp(int fd, Ending ending);
    ~EndingApp(); // stops the thread, closes the socket if still open
    EndingApp(const EndingApp &) = delete;
    EndingApp &operator=(const EndingApp &) = delete;

    // Waits until the application has closed its socket, at most max_ms.
    bool wait(int max_ms);
    Result result(); // after wait() returned true

  private:
    void run();
    bool write_all(const char *data, size_t n);

    int fd_;
    Ending ending_;
    int stop_[2] = {-1, -1};
    Result result_;
    bool done_ = false;
    std::thread thread_;
};

// The checks of one row: every byte in order (a prefix for an application that never reads),
// then a clean end of stream (read returned 0, never ECONNRESET), no write refused (EPIPE).
void check_clean_end(const EndingApp::Result &result, const std::string &sent, const EndingCase &row);

// An application's last words: writes pattern(0, ...) bytes without blocking until its socket
// has taken nothing for settle_ms, then returns how many went in. The caller closes fd.
size_t write_until_full(int fd, int settle_ms = 200);

} // namespace vqtest
