// Logs captured for tests to read: a logger of the test's own, and a line store that any
// log writer can fill from any thread.
#pragma once

#include <stddef.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "log.h"

namespace vqtest {

// A logger of its own at the given format and level, keeping every line (without a
// trailing newline) in `lines`. For single-threaded tests: nothing guards `lines`.
class CapturingLogger {
  public:
    explicit CapturingLogger(const char *format = "%F: %m", int level = LOG_LEVEL_DUMP);
    ~CapturingLogger();
    CapturingLogger(const CapturingLogger &) = delete;
    CapturingLogger &operator=(const CapturingLogger &) = delete;

    // Whether the logger and its format were set up.
    bool ok() const { return ok_; }
    bool logged(const std::string &line) const;

    logger lg;
    std::vector<std::string> lines;

  private:
    static void write(int level, const char *text, void *ctx);
    bool ok_ = false;
};

// Lines handed to `write` (a log_writer whose context is this store), without a trailing
// newline; safe to fill from one thread while a test reads from another. The level filter
// of count, has and wait_for reads formats that start with "%v: ".
class CapturedLines {
  public:
    static void write(int level, const char *text, void *ctx);
    std::vector<std::string> lines() const;
    // Lines of the given level letter ('E', 'W', 'I', 'D', 'S'; 0: any) containing text.
    size_t count(const std::string &text, char level = 0) const;
    bool has(const std::string &text, char level = 0) const { return count(text, level) > 0; }
    bool wait_for(const std::string &text, char level = 0, int max_ms = 10000) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

} // namespace vqtest
