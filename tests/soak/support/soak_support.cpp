/*
 * Parses the soak programs' shared command line, reads and judges a process's resident memory, and
 * prints the closing figures and verdict. parse_options hands each word to parse_common, which
 * uses parse_count for every numeric value and then checks it against the bounds held in Options;
 * a word it does not know fails the whole line. resident_kib and resident_grew give the memory
 * figures that print_figures reports, and print_verdict turns the failure text into the exit
 * status.
 */
#include "soak_support.h"

#include <errno.h>
#include <malloc.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace soak {

bool parse_count(const char *s, uint64_t *out)
{
    char *end = nullptr;
    // strtoull sets errno only on overflow (ERANGE), so it is cleared first to tell that case from
    // an older error.
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    // strtoull would turn a leading minus into a huge wrapped value, so it is refused; an empty
    // string fails through end == s.
    if (end == s || errno != 0 || s[0] == '-')
        return false;
    uint64_t scale = 1;
    // Only one suffix letter is taken: with "2T", scale stays 1 and the 'T' fails the end check
    // below.
    if (*end == 'K' || *end == 'k')
        scale = 1024;
    else if (*end == 'M' || *end == 'm')
        scale = 1024 * 1024;
    else if (*end == 'G' || *end == 'g')
        scale = 1024ull * 1024 * 1024;
    if (scale != 1)
        ++end;
    // Text after the suffix, as in "4G1", is refused, and so is a product above 64 bits:
    // "17179869184G" is 2^34 × 2^30 = 2^64, and 2^34 is above UINT64_MAX / 2^30.
    if (*end != '\0' || v > UINT64_MAX / scale)
        return false;
    *out = v * scale;
    return true;
}

int parse_common(int argc, char **argv, int *i, Options *o)
{
    const char *a = argv[*i];
    bool known = false;
    // A word counts only when it matches an option exactly, so "--live=3" is not one.
    for (const char *name : {"--cycles", "--seconds", "--live", "--kill-percent", "--bytes"})
        known = known || strcmp(a, name) == 0;
    if (!known)
        return 0;
    // A known option as the last word has no value.
    if (*i + 1 >= argc)
        return -1;
    const char *v = argv[++*i];
    if (strcmp(a, "--seconds") == 0) {
        char *end = nullptr;
        double s = strtod(v, &end);
        // !(s > 0) also refuses NaN, and isfinite refuses "inf", which strtod accepts.
        if (end == v || *end != '\0' || !(s > 0) || !isfinite(s))
            return -1;
        o->seconds = s;
        return 1;
    }
    uint64_t n = 0;
    if (!parse_count(v, &n))
        return -1;
    // A value out of its option's range fails like an unparsable one and leaves the option
    // unchanged: cycles and live must be at least 1, live at most live_max, kill_percent at most
    // 100, and bytes within [bytes_min, bytes_max].
    if (strcmp(a, "--cycles") == 0 && n > 0)
        o->cycles = n;
    else if (strcmp(a, "--live") == 0 && n > 0 && n <= o->live_max)
        o->live = n;
    else if (strcmp(a, "--kill-percent") == 0 && n <= 100)
        o->kill_percent = n;
    else if (strcmp(a, "--bytes") == 0 && n >= o->bytes_min && n <= o->bytes_max)
        o->bytes = n;
    else
        return -1;
    return 1;
}

bool parse_options(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; ++i) {
        // An unknown word (0) fails the line just as a bad value (-1) does.
        if (parse_common(argc, argv, &i, o) != 1)
            return false;
    }
    return true;
}

int usage(const char *program, const char *extra_options)
{
    fprintf(stderr,
            "usage: %s [--cycles N] [--seconds S] [--live L] [--kill-percent P] [--bytes B]%s%s\n"
            "  counts and B may end in K, M or G\n",
            program, extra_options[0] != '\0' ? " " : "", extra_options);
    return 2;
}

uint64_t resident_kib(pid_t pid)
{
    // Only for this process are free heap pages handed back before VmRSS is read.
    if (pid == 0)
        malloc_trim(0);
    return vqtest::resident_bytes(pid) / 1024;
}

bool resident_grew(uint64_t start_kib, uint64_t end_kib)
{
    // The allowance is a tenth of the start or 4096 KiB, whichever is larger: a start of 100000
    // allows 10000, so 110001 grew; a start of 1000 allows 4096, so 5096 did not. An end below the
    // start never grew.
    uint64_t allowed = start_kib / 10 > 4096 ? start_kib / 10 : 4096;
    return end_kib > start_kib + allowed;
}

void print_figures(const char *ep, const Figures &f, const char *unchecked_why)
{
    printf("soak %s: cycles %llu (killed %llu, reset %llu), live %llu, seconds %.1f\n", ep,
           static_cast<unsigned long long>(f.cycles), static_cast<unsigned long long>(f.killed),
           static_cast<unsigned long long>(f.reset), static_cast<unsigned long long>(f.live),
           f.seconds);
    printf("soak %s: bytes checked %llu\n", ep, static_cast<unsigned long long>(f.bytes_checked));
    printf("soak %s: descriptors start %ld end %ld\n", ep, f.fds_start, f.fds_end);
    // The reason in brackets is printed only when unchecked_why is given.
    printf("soak %s: resident KiB start %llu end %llu%s%s%s\n", ep,
           static_cast<unsigned long long>(f.rss_start), static_cast<unsigned long long>(f.rss_end),
           unchecked_why != nullptr ? " (not checked: " : "",
           unchecked_why != nullptr ? unchecked_why : "", unchecked_why != nullptr ? ")" : "");
}

int print_verdict(const char *ep, const std::string &failure)
{
    if (failure.empty())
        printf("soak %s: OK\n", ep);
    else
        printf("soak %s: FAILED: %s\n", ep, failure.c_str());
    // Flushed so the verdict is out even if the process ends by _exit or a signal.
    fflush(stdout);
    return failure.empty() ? 0 : 1;
}

} // namespace soak
