/* Library-internal helpers: assertions that stay on in release builds, logging with the
 * call site, and wire-safe byte access. Every source defines VQ_SRC, its file name as it
 * appears in log lines and assertion reports, before using them. */
#ifndef VQ_CORE_INTERNAL_H
#define VQ_CORE_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "alloc.h"
#include "iobuf.h"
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

/* Wire fields are unaligned little-endian: byte copies only, never a cast pointer. */
namespace vq {
inline uint32_t get_le32(const void *p)
{
    uint8_t b[4];
    memcpy(b, p, 4);
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
inline void put_le32(void *p, uint32_t v)
{
    const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    memcpy(p, b, 4);
}

/* Appends to a buffer whose reader may lag behind. Exact growth would copy the whole backlog
 * on every append that does not fit; reserving as much again as the buffer holds keeps those
 * copies linear. When that much memory cannot be had, the append asks for just what it needs. */
inline size_t iobuf_append(iobuf *buf, const void *src, size_t size)
{
    size_t held = iobuf_size(buf);
    if (iobuf_available(buf) < size && held > size)
        (void)iobuf_expand(buf, held);
    return iobuf_write(buf, src, size);
}
} // namespace vq

#endif
