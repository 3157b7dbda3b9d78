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

typedef struct logger {
    pthread_mutex_t mutex;
    char *format;       /* private copy; NULL: logging off */
    size_t format_size; /* bytes reserved by one rendering of format, without the message */
    char *buf;          /* line buffer of __logx; grows, never shrinks */
    size_t buf_size;
    int32_t level;
    log_writer writer;
    void *writer_ctx;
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
