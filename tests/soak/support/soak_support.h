// What the soak programs share: their command line, the figures of a process read from
// /proc, the lines they print at the end, the memory tolerance and the byte pattern of a
// stream (the applications' launcher's).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "app_launcher.h"
#include "proc_figures.h"

// Sanitizer builds: the allocator's quarantine and shadow grow the resident figure, which is
// then printed but not checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SOAK_SANITIZED 1
#endif
#endif
#ifndef SOAK_SANITIZED
#define SOAK_SANITIZED 0
#endif

namespace soak {

// ---- the command line ----

struct Options {
    uint64_t cycles = 1000;
    double seconds = 0; // > 0: run cycles until then instead of a number of them
    uint64_t live = 100;
    uint64_t kill_percent = 20;
    uint64_t bytes = 256 * 1024;
    // Bounds a program sets before parsing (what its endpoint can hold).
    uint64_t live_max = 400;
    uint64_t bytes_min = 1, bytes_max = 1ull << 40;
};

// A count, with an optional K, M or G suffix (powers of 1024).
bool parse_count(const char *s, uint64_t *out);

// Takes argv[*i] and its value if it is one of the common options, moving *i past the value:
// 1 taken, 0 not a common option (*i unchanged), -1 a missing or bad value.
int parse_common(int argc, char **argv, int *i, Options *o);

// The common options only: false on anything else.
bool parse_options(int argc, char **argv, Options *o);

// The usage line on stderr, the program's own options appended; returns 2, the exit status
// of a bad command line.
int usage(const char *program, const char *extra_options);

// ---- the figures of a process (pid 0: this process) ----

// Open descriptors (not counting the one that reads them), or -1.
using vqtest::descriptor_count;
// VmRSS in KiB, or 0. For this process the allocator's free pages are handed back first:
// its arenas keep the high-water mark of the last burst of traffic, which says nothing about
// what is still held.
uint64_t resident_kib(pid_t pid);

// More than the tolerance above the start figure: +10 % or +4 MiB, whichever is larger.
bool resident_grew(uint64_t start_kib, uint64_t end_kib);

// ---- the lines at the end ----

struct Figures {
    uint64_t cycles = 0, killed = 0, reset = 0, live = 0;
    double seconds = 0;
    uint64_t bytes_checked = 0;
    long fds_start = 0, fds_end = 0;
    uint64_t rss_start = 0, rss_end = 0;
};

// "soak <ep>: cycles ...", "bytes checked", "descriptors" and "resident KiB" lines; the
// last says why the memory figure was not checked where unchecked_why is not null.
void print_figures(const char *ep, const Figures &f, const char *unchecked_why);
// "soak <ep>: OK" or "soak <ep>: FAILED: <failure>", flushed; returns the exit status.
int print_verdict(const char *ep, const std::string &failure);

// ---- the byte pattern of a stream (app_launcher.h) ----

using vqtest::mix64;
using vqtest::pattern_check;
using vqtest::pattern_fill;
using vqtest::pattern_seed;

} // namespace soak
