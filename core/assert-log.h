/* Assertions that stay on in release builds and log calls that carry their call site, for
 * every module built on the core (C++ only). A source defines VQ_SRC, its name as it appears
 * in log lines and assertion reports, before using them. */
#ifndef VQ_CORE_ASSERT_LOG_H
#define VQ_CORE_ASSERT_LOG_H

#include "log.h"

extern "C" [[noreturn]] void vq_assert_fail(const char *expr, const char *file, int line,
                                            const char *function);

/* Reports "file:line: function: Assertion `text' failed." and aborts. */
#define vq_assert_text(cond, text)                                                                \
    do {                                                                                          \
        if (__builtin_expect(!(cond), 0))                                                         \
            vq_assert_fail(text, VQ_SRC, __LINE__, __func__);                                     \
    } while (0)
#define vq_assert(cond) vq_assert_text(cond, #cond)

/* Logs only when a logger is present (an evt without logger stays silent). vq_log_as names
 * the given function in place of the caller's: for a shared step logging for its caller. */
#define vq_log_as(lg, level, function, ...)                                                       \
    do {                                                                                          \
        logger *vq_lg_ = (lg);                                                                    \
        if (vq_lg_)                                                                               \
            __logx(vq_lg_, (level), VQ_SRC, __LINE__, (function), __VA_ARGS__);                   \
    } while (0)
#define vq_log(lg, level, ...) vq_log_as(lg, level, __func__, __VA_ARGS__)
#define vq_log_error(lg, ...) vq_log(lg, LOG_LEVEL_ERROR, __VA_ARGS__)
#define vq_log_warning(lg, ...) vq_log(lg, LOG_LEVEL_WARNING, __VA_ARGS__)
#define vq_log_info(lg, ...) vq_log(lg, LOG_LEVEL_INFO, __VA_ARGS__)
#define vq_log_debug(lg, ...) vq_log(lg, LOG_LEVEL_DEBUG, __VA_ARGS__)
#define vq_log_service(lg, ...) vq_log(lg, LOG_LEVEL_SERVICE, __VA_ARGS__)

#endif
