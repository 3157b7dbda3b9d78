// The logger: line formats, rendering of a message and of a hex dump, and the logger's
// state. Its writers are in log-writers.cpp, the level reader in log-config.cpp.
#include "log.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"
#include "lock-guard.h"

static const char VQ_SRC[] = "log";

namespace {

// Logging must never disturb a caller that logs an error before reading errno.
struct errno_keeper {
    int saved = errno;
    ~errno_keeper() { errno = saved; }
};

constexpr const char *level_names[] = {"", "SERVICE", "ERROR", "WARNING", "INFO", "DEBUG", "DUMP"};
constexpr const char level_letters[] = "\0SEWIDH";

// Bytes one rendering of the item may take at most (the message itself is counted per call).
int item_reserve(char item)
{
    switch (item) {
    case '%':
    case 'n':
    case 'v':
        return 1;
    case 'V':
        return 8;
    case 'D':
    case 'P':
    case 'T':
    case 't':
    case 'l':
        return 24;
    case 'f':
    case 'F':
        return 64;
    case 'm':
        return 0;
    default:
        return -1;
    }
}

// The snprintf result clamped to what actually landed in the room.
int clamp_rendered(int n, size_t room)
{
    if (n < 0)
        return -EINVAL;
    if (room == 0)
        return 0;
    return (size_t)n < room ? n : (int)(room - 1);
}

bool add_overflows(size_t a, size_t b, size_t *sum) { return __builtin_add_overflow(a, b, sum); }
bool mul_overflows(size_t a, size_t b, size_t *product)
{
    return __builtin_mul_overflow(a, b, product);
}

} // namespace

/* format_size of a format, 0 for NULL, -EINVAL at the first invalid item. */
static int log_format_length(const char *format)
{
    if (format == NULL)
        return 0;
    long long size = 0;
    for (const char *p = format; *p; p++) {
        if (*p == '%') {
            int reserve = item_reserve(*++p); // a trailing '%' meets the terminator: invalid
            if (reserve < 0)
                return -EINVAL;
            size += reserve;
        } else {
            size++;
        }
        if (size > 0x7fffffff)
            return -EINVAL;
    }
    return (int)size;
}

/* Number of %m items of a valid format: the message is rendered once per item. */
static size_t log_format_messages(const char *format)
{
    size_t count = 0;
    for (const char *p = format; *p; p++) {
        if (*p == '%') {
            p++;
            if (*p == 'm')
                count++;
        }
    }
    return count;
}

/* Renders one item (not %m) at out, whose room counts bytes including the terminating zero;
 * returns the characters rendered (never more than room - 1) or a negative error. */
static int log_format_item(char *out, size_t room, char item, int level, const char *file,
                           int line, const char *function)
{
    switch (item) {
    case '%':
    case 'n':
        if (room == 0)
            return 0;
        if (room == 1) {
            out[0] = '\0';
            return 0;
        }
        out[0] = item == '%' ? '%' : '\n';
        out[1] = '\0';
        return 1;
    case 'v':
    case 'V': {
        if (level < LOG_LEVEL_NONE || level > LOG_LEVEL_DUMP)
            return -EINVAL;
        if (room == 0)
            return 0;
        if (item == 'v') {
            char letter[2] = {level_letters[level], '\0'};
            return clamp_rendered(snprintf(out, room, "%s", letter), room);
        }
        return clamp_rendered(snprintf(out, room, "%s", level_names[level]), room);
    }
    case 'D': {
        struct timeval tv;
        if (gettimeofday(&tv, NULL) != 0)
            return -errno;
        struct tm tm;
        time_t seconds = tv.tv_sec;
        if (localtime_r(&seconds, &tm) == NULL)
            return -EOVERFLOW;
        return clamp_rendered(snprintf(out, room, "%04i.%02i.%02i %02i:%02i:%02i.%03i",
                                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                       tm.tm_min, tm.tm_sec, (int)(tv.tv_usec / 1000)),
                              room);
    }
    case 'P':
        return clamp_rendered(snprintf(out, room, "%u", (unsigned)getpid()), room);
    case 'T':
        return clamp_rendered(snprintf(out, room, "%lx", (unsigned long)pthread_self()), room);
    case 't':
        return clamp_rendered(snprintf(out, room, "%lu", (unsigned long)time(NULL)), room);
    case 'l':
        return clamp_rendered(snprintf(out, room, "%d", line), room);
    case 'f':
        return clamp_rendered(snprintf(out, room, "%.64s", file ? file : ""), room);
    case 'F':
        return clamp_rendered(snprintf(out, room, "%.64s", function ? function : ""), room);
    default:
        return -EINVAL;
    }
}

namespace {

// A bounded output cursor: every write stays below end and leaves a terminating zero.
struct cursor {
    char *pos;
    char *end; // one past the last writable byte

    size_t room() const { return (size_t)(end - pos); }
    void advance(int n)
    {
        if (n > 0)
            pos += n;
    }

    void put(char c)
    {
        if (room() > 1) {
            *pos++ = c;
            *pos = '\0';
        }
    }

    bool message(const char *fmt, va_list ap)
    {
        va_list copy;
        va_copy(copy, ap);
        int n = vsnprintf(pos, room(), fmt, copy);
        va_end(copy);
        n = clamp_rendered(n, room());
        if (n < 0)
            return false;
        advance(n);
        return true;
    }

    void text(const char *s) { advance(clamp_rendered(snprintf(pos, room(), "%s", s), room())); }
};

struct call_site {
    int level;
    const char *file;
    int line;
    const char *function;
};

// Renders format at out. With split NULL every %m renders the message; otherwise the first
// %m ends the prefix with a zero byte and *split points at the suffix that follows it.
int render_format(cursor &out, const char *format, const call_site &site, const char *msgfmt,
                  va_list ap, char **split)
{
    for (const char *p = format; *p; p++) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        char item = *++p;
        if (item == 'm') {
            if (split && *split == NULL) {
                if (out.room() < 2)
                    return -EINVAL; // cannot happen with a correctly sized block
                out.pos++;          // the zero written behind the prefix stays
                *out.pos = '\0';
                *split = out.pos;
            } else if (!out.message(msgfmt, ap)) {
                return -EINVAL;
            }
            continue;
        }
        int n = log_format_item(out.pos, out.room(), item, site.level, site.file, site.line,
                                site.function);
        if (n < 0)
            return -EINVAL;
        out.advance(n);
    }
    return 0;
}

// Length of the message rendered printf-style, or -1 when it cannot be rendered.
long long measure_message(const char *msgfmt, va_list ap)
{
    if (msgfmt == NULL)
        return -1;
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(NULL, 0, msgfmt, copy);
    va_end(copy);
    return n;
}

bool written(const logger *lg, int level) { return lg->format != NULL && level <= lg->level; }

// ---- rate limit of repeated lines (see log.h for the figures) ----

uint64_t rate_now(const logger *lg)
{
    if (lg->rate_clock)
        return lg->rate_clock();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// The site's slot: found by its key, else the free slot or the one seen longest ago.
log_rate_site *rate_site(logger *lg, const call_site &site, uint64_t now)
{
    log_rate_site *oldest = &lg->rate_sites[0];
    for (log_rate_site &s : lg->rate_sites) {
        if (s.used != 0 && s.line == site.line && s.function == site.function &&
            s.file == site.file)
            return &s;
        if (s.used < oldest->used)
            oldest = &s;
    }
    *oldest = log_rate_site{};
    oldest->file = site.file;
    oldest->function = site.function;
    oldest->line = site.line;
    oldest->window_start = now;
    return oldest;
}

// Whether the site may write this line; *report is the count of lines dropped since its
// last one, to be written before it. No allocation, no rendering: a flood costs one lookup.
bool rate_allows(logger *lg, const call_site &site, uint32_t *report)
{
    *report = 0;
    if (site.level > LOG_RATE_LEVEL)
        return true;
    uint64_t now = rate_now(lg);
    log_rate_site *s = rate_site(lg, site, now);
    s->used = ++lg->rate_uses;
    if (now - s->window_start >= LOG_RATE_WINDOW_MS) {
        // A flood that goes on gets no new burst.
        bool flooding = s->dropped && now - s->last_drop < LOG_RATE_WINDOW_MS;
        s->passed = flooding ? LOG_RATE_BURST : 0;
        s->window_start = now;
    }
    if (s->passed < LOG_RATE_BURST) {
        s->passed++;
    } else {
        if (now - s->second_start >= 1000) {
            s->second_start = now;
            s->second_passed = 0;
        }
        if (s->second_passed >= LOG_RATE_PER_SECOND) {
            if (s->suppressed < UINT32_MAX)
                s->suppressed++;
            s->dropped = 1;
            s->last_drop = now;
            return false;
        }
        s->second_passed++;
    }
    *report = s->suppressed;
    s->suppressed = 0;
    return true;
}

// Bytes of a rendered format with every %m but one holding the message: the format text
// share of a line beside the one rendering of the message counted on its own.
bool format_share(const logger *lg, size_t msglen, size_t *share)
{
    size_t count = log_format_messages(lg->format);
    size_t extra;
    if (count < 2) {
        *share = lg->format_size;
        return true;
    }
    return !mul_overflows(count - 1, msglen, &extra) &&
           !add_overflows(lg->format_size, extra, share);
}

// The state of a logger that is off: no format, buffer, level or writer.
void reset_fields(logger *lg)
{
    lg->format = NULL;
    lg->format_size = 0;
    lg->buf = NULL;
    lg->buf_size = 0;
    lg->level = 0;
    lg->writer = NULL;
    lg->writer_ctx = NULL;
    lg->rate_clock = NULL;
    lg->rate_uses = 0;
    memset(lg->rate_sites, 0, sizeof lg->rate_sites);
}

// Runs body under the logger's mutex, leaving errno as the caller had it: 0 or what body
// returns, or the negated error of a lock that failed.
template <typename Body>
int under_lock(logger *lg, Body body)
{
    errno_keeper keep_errno;
    vq::lock_guard guard(&lg->mutex);
    if (guard.error() != 0)
        return -guard.error();
    return body();
}

// Measures the message and the logger's format share beside it: 0, -EINVAL for a message
// that cannot be rendered, -ENOMEM when a size overflows.
int measure_line(const logger *lg, const char *format, va_list ap, size_t *msglen, size_t *share)
{
    long long measured = measure_message(format, ap);
    if (measured < 0)
        return -EINVAL;
    *msglen = (size_t)measured;
    return format_share(lg, *msglen, share) ? 0 : -ENOMEM;
}

// Owns a block from vq_malloc until the end of its scope.
struct heap_block {
    char *ptr;
    ~heap_block() { vq_free(ptr); }
};

// Renders and writes one line, with the logger's mutex held and the line let through.
int render_line(logger *lg, const call_site &site, const char *format, va_list ap)
{
    // One rendering of the message is always reckoned, whether or not the format shows it.
    size_t msglen, share, need;
    int rc = measure_line(lg, format, ap, &msglen, &share);
    if (rc < 0)
        return rc;
    if (add_overflows(share, msglen, &need) || add_overflows(need, 1, &need))
        return -ENOMEM;
    if (lg->buf_size < need) {
        char *buf = static_cast<char *>(vq_realloc(lg->buf, need));
        if (buf == NULL)
            return -ENOMEM;
        lg->buf = buf;
        lg->buf_size = need;
    }

    cursor out{lg->buf, lg->buf + lg->buf_size};
    *out.pos = '\0';
    rc = render_format(out, lg->format, site, format, ap, NULL);
    if (rc < 0)
        return rc;

    if (lg->writer)
        lg->writer(site.level, lg->buf, lg->writer_ctx);
    return 0;
}

int render_linef(logger *lg, const call_site &site, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int render_linef(logger *lg, const call_site &site, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = render_line(lg, site, format, ap);
    va_end(ap);
    return rc;
}

// The rate limit's verdict on a line about to be written; the count of the site's dropped
// lines goes out first.
bool let_through(logger *lg, const call_site &site)
{
    uint32_t dropped;
    if (!rate_allows(lg, site, &dropped))
        return false;
    if (dropped > 0)
        render_linef(lg, site, "%u similar lines suppressed", (unsigned)dropped);
    return true;
}

// The body of __logx, with the logger's mutex held.
int write_line(logger *lg, const call_site &site, const char *format, va_list ap)
{
    if (!written(lg, site.level) || !let_through(lg, site))
        return 0;
    return render_line(lg, site, format, ap);
}

// One line per 16 bytes: prefix, offset, the bytes in hex (a gap after the eighth), the
// printable ones between bars, suffix.
void dump_lines(cursor &out, const unsigned char *bytes, size_t size, const char *prefix,
                const char *rest)
{
    static const char hex_digits[] = "0123456789abcdef";
    for (size_t offset = 0; offset < size; offset += 16) {
        size_t count = size - offset < 16 ? size - offset : 16;
        char offset_text[32];
        snprintf(offset_text, sizeof offset_text, "%08llx  ", (unsigned long long)offset);
        char hex[49];
        char chars[17];
        memset(hex, ' ', 48);
        hex[48] = '\0';
        memset(chars, ' ', 16);
        chars[16] = '\0';
        for (size_t k = 0; k < count; k++) {
            unsigned char b = bytes[offset + k];
            size_t col = 3 * k + (k >= 8 ? 1 : 0);
            hex[col] = hex_digits[b >> 4];
            hex[col + 1] = hex_digits[b & 15];
            chars[k] = isprint(b) ? (char)b : '.';
        }
        out.advance(clamp_rendered(snprintf(out.pos, out.room(), "%s%8.8s  %-48.48s  |%-16.16s|%s",
                                            prefix, offset_text, hex, chars, rest),
                                   out.room()));
    }
}

// The body of __logdump, with the logger's mutex held.
int write_dump(logger *lg, const call_site &site, const void *data, size_t size,
               const char *format, va_list ap)
{
    if (!written(lg, site.level) || lg->writer == NULL || data == NULL || size == 0 ||
        !let_through(lg, site))
        return 0;

    size_t msglen, share;
    int rc = measure_line(lg, format, ap, &msglen, &share);
    if (rc < 0)
        return rc;

    // Each dump line takes at most the rendered format plus its 78-character body, so
    // 100 bytes per line beside the format leave room for the terminator as well.
    size_t lines = size / 16, block_size, text_size, part;
    if (mul_overflows(100, lines + 1, &block_size) || mul_overflows(share, lines + 2, &part) ||
        add_overflows(block_size, part, &block_size) ||
        add_overflows(block_size, msglen, &block_size) || add_overflows(share, 2, &text_size))
        return -ENOMEM;
    heap_block block{static_cast<char *>(vq_malloc(block_size))};
    if (block.ptr == NULL)
        return -ENOMEM;
    heap_block text{static_cast<char *>(vq_malloc(text_size))};
    if (text.ptr == NULL)
        return -ENOMEM;

    // The format is rendered once: prefix, then the suffix after the first %m.
    cursor fmt{text.ptr, text.ptr + text_size};
    *fmt.pos = '\0';
    char *suffix = NULL;
    rc = render_format(fmt, lg->format, site, format, ap, &suffix);
    if (rc < 0)
        return rc;
    const char *prefix = text.ptr;
    const char *rest = suffix ? suffix : "";

    cursor out{block.ptr, block.ptr + block_size};
    *out.pos = '\0';
    out.text(prefix);
    if (!out.message(format, ap))
        return -EINVAL;
    out.text(rest);
    dump_lines(out, static_cast<const unsigned char *>(data), size, prefix, rest);

    lg->writer(site.level, block.ptr, lg->writer_ctx);
    return 0;
}

} // namespace

extern "C" {

int log_init(logger *lg)
{
    vq_assert(lg != NULL);
    int rc = pthread_mutex_init(&lg->mutex, NULL);
    if (rc != 0)
        return -rc;
    reset_fields(lg);
    return 0;
}

void log_deinit(logger *lg)
{
    vq_assert(lg != NULL);
    vq_free(lg->format);
    vq_free(lg->buf);
    reset_fields(lg);
    pthread_mutex_destroy(&lg->mutex);
}

int log_set_format(logger *lg, const char *format)
{
    vq_assert(lg != NULL);
    vq::lock_guard guard(&lg->mutex);
    if (guard.error() != 0)
        return -guard.error();

    if (format == NULL) {
        vq_free(lg->format);
        lg->format = NULL;
        lg->format_size = 0;
        return 0;
    }
    int size = log_format_length(format);
    if (size < 0)
        return size;
    size_t len = strlen(format);
    char *copy = static_cast<char *>(vq_realloc(lg->format, len + 1));
    if (copy == NULL)
        return -ENOMEM;
    memcpy(copy, format, len + 1);
    lg->format = copy;
    lg->format_size = (size_t)size;
    return 0;
}

void log_set_writer(logger *lg, log_writer writer, void *writer_ctx)
{
    vq_assert(lg != NULL);
    vq::lock_guard guard(&lg->mutex);
    if (guard.error() != 0)
        return;
    lg->writer = writer;
    lg->writer_ctx = writer_ctx;
}

void log_set_level(logger *lg, int level)
{
    vq_assert(lg != NULL);
    vq::lock_guard guard(&lg->mutex);
    if (guard.error() != 0)
        return;
    lg->level = level;
}

void log_set_rate_clock(logger *lg, log_clock clock)
{
    vq_assert(lg != NULL);
    vq::lock_guard guard(&lg->mutex);
    if (guard.error() != 0)
        return;
    lg->rate_clock = clock;
}

int __logx(logger *lg, int level, const char *file, int line, const char *function,
           const char *format, ...)
{
    vq_assert(lg != NULL);
    va_list ap;
    va_start(ap, format);
    int rc = under_lock(lg, [&] {
        return write_line(lg, call_site{level, file, line, function}, format, ap);
    });
    va_end(ap);
    return rc;
}

int __logdump(logger *lg, int level, const char *file, int line, const char *function,
              const void *data, size_t size, const char *format, ...)
{
    vq_assert(lg != NULL);
    va_list ap;
    va_start(ap, format);
    int rc = under_lock(lg, [&] {
        return write_dump(lg, call_site{level, file, line, function}, data, size, format, ap);
    });
    va_end(ap);
    return rc;
}

} // extern "C"
