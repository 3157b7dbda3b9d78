/* Buffered, filtered channel over one non-blocking descriptor on an evt. */
#ifndef VQ_CORE_FDCHAN_H
#define VQ_CORE_FDCHAN_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "evt.h"
#include "iobuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FDCHAN_DIRECTION_READ 0
#define FDCHAN_DIRECTION_WRITE 1

#define FDCHAN_ERROR_API 0
#define FDCHAN_ERROR_IO 1
#define FDCHAN_ERROR_FILTER 2

typedef struct fdchan fdchan;

/* 1: bytes read / raw drained, 0: nothing now / bytes remain, -1: failure or end of stream. */
typedef int (*fdchan_io_cb)(fdchan *ch, int direction, iobuf *raw, void *io_context);
/* 1: one unit moved, 0: nothing yet, -1: failure (error set by the filter). */
typedef int (*fdchan_filter_cb)(fdchan *ch, int direction, iobuf *src, iobuf *dst,
                                void *filter_context);
/* data/size cover the cooked read buffer, consumed when the callback returns. */
typedef void (*fdchan_read_cb)(fdchan *ch, const uint8_t *data, size_t size, void *context);
typedef void (*fdchan_write_cb)(fdchan *ch, void *context);
/* Runs from evt_dispatch (I/O and filter failures of a pass), and also inside fdchan_read
 * (FDCHAN_ERROR_API) and fdchan_write (FDCHAN_ERROR_API, FDCHAN_ERROR_FILTER), on the caller's
 * stack. No other call of this module reports. So an error callback that frees the user's
 * own record can pull it from under a caller still using it; mark it and free it later:
 *
 *     struct conn { fdchan *ch; int failed; evt_close_req close_req; ... };
 *
 *     static void conn_free(void *context)       // start of the next pass
 *     {
 *         struct conn *c = context;
 *         fdchan_destroy(c->ch);
 *         free(c);
 *     }
 *     static void conn_error(fdchan *ch, int where, int error, void *context)
 *     {
 *         struct conn *c = context;
 *         c->failed = 1;                         // callers look at this after the call
 *         evt_close_later(fdchan_get_evt(ch), &c->close_req, conn_free, c);
 *     }
 */
typedef void (*fdchan_error_cb)(fdchan *ch, int where, int error, void *context);

typedef struct fdchan_direction {
    iobuf *raw;
    fdchan_filter_cb filter;
    void *filter_context;
    iobuf *cooked;
} fdchan_direction;

struct fdchan {
    int fd;
    struct evt *evt;
    int status;  /* -1 once a failure has been reported */
    int closing; /* 1 after fdchan_destroy */
    int error;
    void *context;
    fdchan_error_cb error_cb;
    fdchan_io_cb io;
    void *io_context;
    fdchan_direction read_dir;
    fdchan_direction write_dir;
    fdchan_read_cb read_cb;
    fdchan_write_cb write_cb;
    int unit_pending;
    time_t last_activity;
};

/* NULL also for a descriptor the loop cannot watch (>= EVT_FD_LIMIT); on NULL the descriptor
 * stays open and the caller's. */
fdchan *fdchan_create(int fd, evt *ev, void *context);
void fdchan_destroy(fdchan *ch);
void fdchan_set_io(fdchan *ch, fdchan_io_cb cb, void *io_context);
void fdchan_set_filter(fdchan *ch, int direction, fdchan_filter_cb cb, void *filter_context);
void fdchan_read(fdchan *ch, fdchan_read_cb read_cb);
void fdchan_write(fdchan *ch, const void *data, size_t size, fdchan_write_cb write_cb);
void fdchan_set_error_cb(fdchan *ch, fdchan_error_cb error_cb);
void fdchan_set_context(fdchan *ch, void *context);
void *fdchan_get_context(fdchan *ch);
int fdchan_get_error(fdchan *ch);
void fdchan_set_error(fdchan *ch, int error);
void fdchan_set_last_activity(fdchan *ch, time_t when);
time_t fdchan_get_last_activity(fdchan *ch);
evt *fdchan_get_evt(fdchan *ch);
void fdchan_set_evt(fdchan *ch, evt *ev);
int fdchan_get_fd(fdchan *ch);
int fdchan_status(fdchan *ch);

/* Pluggable parts: read(2)/write(2), recv(2)/send(2), and the pass-through filter. */
int fdchan_io_fd(fdchan *ch, int direction, iobuf *raw, void *io_context);
int fdchan_io_socket(fdchan *ch, int direction, iobuf *raw, void *io_context);
int filter_copy(fdchan *ch, int direction, iobuf *src, iobuf *dst, void *filter_context);

#ifdef __cplusplus
}
#endif

#endif
