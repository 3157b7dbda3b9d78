/* Logger: configurable line format, pluggable writer, one mutex per logger. */
#ifndef VQ_CORE_LOG_H
#define VQ_CORE_LOG_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_LEVEL_NONE 0
#define LOG_LEVEL_SERVICE 1
#define LOG_LEVEL_ERROR 2
#define LOG_LEVEL_WARNING 3
#define LOG_LEVEL_INFO 4
#define LOG_LEVEL_DEBUG 5
#define LOG_LEVEL_DUMP 6

/* Called with the logger's mutex held; text is valid only during the call. */
typedef void (*log_writer)(int level, const char *text, void *writer_ctx);

/* Rate limit of repeated lines. Lines at LOG_RATE_LEVEL and below (SERVICE, ERROR, WARNING)
 * are counted per call site: the same file and function pointers and the same line number.
 * A site may write LOG_RATE_BURST lines in a window of LOG_RATE_WINDOW_MS, then at most
 * LOG_RATE_PER_SECOND a second; the lines between are dropped before they are rendered, and
 * counted, and the next line that passes is preceded by "<n> similar lines suppressed" from
 * the same site at the same level. A window that starts less than LOG_RATE_WINDOW_MS after
 * the site's last drop has no burst: a lasting flood writes LOG_RATE_PER_SECOND lines and
 * one count a second, and the burst comes back a window after the flood. The first line of
 * a site always passes. The table holds LOG_RATE_SITES sites; a new site takes the place of
 * the one seen longest ago (and a count it had not written yet is lost). INFO, DEBUG and
 * DUMP lines are never limited: who turns them on wants every one. */
#define LOG_RATE_LEVEL LOG_LEVEL_WARNING
#define LOG_RATE_BURST 256
#define LOG_RATE_WINDOW_MS 10000
#define LOG_RATE_PER_SECOND 5
#define LOG_RATE_SITES 64

/* Monotonic milliseconds; the rate limit's clock (tests set their own). */
typedef uint64_t (*log_clock)(void);

typedef struct log_rate_site {
    const char *file;     /* the site's key: pointers as passed, never read */
    const char *function;
    int32_t line;
    uint32_t passed;       /* lines written in this window */
    uint64_t window_start; /* ms */
    uint64_t second_start; /* ms; start of the current one-second slot past the burst */
    uint64_t used;         /* logger's use count at the last line; 0: free slot */
    uint64_t last_drop;    /* ms; valid once dropped is set */
    uint32_t second_passed;
    uint32_t suppressed;   /* dropped since the last line written */
    uint32_t dropped;      /* a line was ever dropped */
} log_rate_site;

typedef struct logger {
    pthread_mutex_t mutex;
    char *format;       /* private copy; NULL: logging off */
    size_t format_size; /* bytes reserved by one rendering of format, without the message */
    char *buf;          /* line buffer of __logx; grows, never shrinks */
    size_t buf_size;
    int32_t level;
    log_writer writer;
    void *writer_ctx;
    log_clock rate_clock; /* NULL: CLOCK_MONOTONIC */
    uint64_t rate_uses;
    log_rate_site rate_sites[LOG_RATE_SITES];
} logger;

/* Context of file_writer: <dir>/<name>-<user>/<prefix>-<pid>.log */
typedef struct file_writer_ctx {
    const char *dir;
    const char *name;
    const char *prefix;
} file_writer_ctx;

int log_init(logger *lg);
void log_deinit(logger *lg);
int log_set_format(logger *lg, const char *format);
void log_set_writer(logger *lg, log_writer writer, void *writer_ctx);
void log_set_level(logger *lg, int level);
/* The rate limit's clock; NULL restores CLOCK_MONOTONIC. For tests. */
void log_set_rate_clock(logger *lg, log_clock clock);

int __logx(logger *lg, int level, const char *file, int line, const char *function,
           const char *format, ...) __attribute__((format(printf, 6, 7)));
int __logdump(logger *lg, int level, const char *file, int line, const char *function,
              const void *data, size_t size, const char *format, ...)
    __attribute__((format(printf, 8, 9)));

void stderr_writer(int level, const char *text, void *writer_ctx);
void syslog_writer(int level, const char *text, void *writer_ctx);
void file_writer(int level, const char *text, void *writer_ctx);

/* Level under the key "log level" of [section] in an INI-style file, or -errno. */
int log_read_level_from_config(const char *path, const char *section);

#ifdef __cplusplus
}
#endif

#endif
