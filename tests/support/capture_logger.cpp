/*
 * Captures log output as strings for tests. Each writer callback strips one trailing newline and
 * appends the line. CapturingLogger keeps lines in an unguarded vector, while CapturedLines guards
 * them with a mutex and signals a condition variable, so another thread can count the lines or
 * wait for one to appear.
 */
#include "capture_logger.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace vqtest {

namespace {

std::string without_newline(const char *text)
{
    std::string line(text);
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

bool line_matches(const std::string &line, const std::string &text, char level)
{
    // With a level letter, the line must start with that letter and a colon; for example, "E:
    // lost" matches level 'E'. Level 0 only searches for the text anywhere in the line.
    if (level != 0 && (line.size() < 2 || line[0] != level || line[1] != ':'))
        return false;
    return line.find(text) != std::string::npos;
}

} // namespace

// ---- CapturingLogger ----

CapturingLogger::CapturingLogger(const char *format, int level)
{
    ok_ = log_init(&lg) == 0;
    // log_set_format is evaluated before ok_, so it still runs when init failed; ok_ stays true
    // only if both calls returned 0.
    ok_ = log_set_format(&lg, format) == 0 && ok_;
    log_set_level(&lg, level);
    log_set_writer(&lg, write, this);
}

CapturingLogger::~CapturingLogger() { log_deinit(&lg); }

bool CapturingLogger::logged(const std::string &line) const
{
    // This matches whole lines exactly, unlike CapturedLines::count, which matches substrings.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

void CapturingLogger::write(int, const char *text, void *ctx)
{
    static_cast<CapturingLogger *>(ctx)->lines.push_back(without_newline(text));
}

// ---- CapturedLines ----

void CapturedLines::write(int, const char *text, void *ctx)
{
    auto *self = static_cast<CapturedLines *>(ctx);
    std::string line = without_newline(text);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back(std::move(line));
    }
    self->changed_.notify_all();
}

std::vector<std::string> CapturedLines::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

size_t CapturedLines::count(const std::string &text, char level) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto &line : lines_)
        if (line_matches(line, text, level))
            ++n;
    return n;
}

bool CapturedLines::wait_for(const std::string &text, char level, int max_ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before the first wait, so a line already captured returns true at
    // once; the result is false only if max_ms passes with no match.
    return changed_.wait_for(lock, std::chrono::milliseconds(max_ms), [&] {
        for (const auto &line : lines_)
            if (line_matches(line, text, level))
                return true;
        return false;
    });
}

void CapturedLines::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

} // namespace vqtest
