/* Start-up, the run flag, the receive buffer that the client's threads fill, the control
 * pipe that carries their commands, and the I/O thread that does all vqnl work. */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "fd-helpers.h"
#include "lock-guard.h"
#include "vqrdpbr-internal.h"

static const char VQ_SRC[] = "vqrdpbr";

extern "C" {

logger rdp_logger;
uint32_t operate = 1;
pthread_mutex_t operate_mutex;
iobuf *receive_buf = NULL;
pthread_mutex_t receive_mutex;
int control_pipe[2] = {-1, -1};
pthread_t io_thread;

} // extern "C"

/* The I/O thread's loop and control channel, kept here as well as on that thread's stack so
 * that they and what hangs on them stay reachable after the thread has ended: the thread
 * releases nothing. */
evt *io_thread_evt = NULL;
fdchan *io_thread_control = NULL;

/* Write completions that the I/O thread reports to itself (the dynamic writer runs on it):
 * 12-byte bodies of IO_CONTROL_WRITE_COMPLETE, applied after the round. The thread must
 * never write them into the control pipe: it alone drains the pipe, so once the pipe is full
 * it would wait for itself for ever. Touched by the I/O thread only; made on first use. */
static iobuf *own_completions = NULL;

/* A process that calls two entry points (a static and the dynamic one) runs the start-up
 * once: later calls get the first one's result. */
static pthread_mutex_t rdp_init_mutex = PTHREAD_MUTEX_INITIALIZER;
static int rdp_init_done = 0;
static int rdp_init_result = 0;
/* Sessions ended by rdp_end_session whose DISCONNECT the I/O thread has not handled yet.
 * The next session's bytes may reach receive_buf before the thread gets to that command:
 * they wait until the ended session's channels are gone, or the late command would undo the
 * new session's INIT and drop its channels. Changed under receive_mutex only; __atomic so
 * that the I/O thread may read it without the lock after a failed write (io_session_ended),
 * which it may meet while holding that lock. */
static uint32_t ends_pending = 0;
/* Whether io_thread was started and not yet joined: the terminate events of both bindings
 * may come, and a thread is joined once at most. */
static int io_thread_joinable = 0;

extern "C" {

int rdp_init(void)
{
    vq::lock_guard lock(&rdp_init_mutex);
    if (rdp_init_done) {
        rdp_log_debug("Already started: %d", rdp_init_result);
        return rdp_init_result;
    }
    rdp_init_done = 1;
    /* Every result is kept for later calls. A failure leaves what was made in place. */
    int &r = rdp_init_result;

    r = log_init(&rdp_logger);
    if (r == 0)
        r = log_set_format(&rdp_logger, "%v: %F:%l: %m%n");
    if (r != 0) {
        static const char message[] = "VQNL_RDP: Fail to set logger format\n";
        fwrite(message, 1, sizeof message - 1, stderr);
        return r;
    }
    log_set_writer(&rdp_logger, stderr_writer, NULL);
    log_set_level(&rdp_logger, LOG_LEVEL_ERROR);
    rdp_log_service(VQRDPBR_VERSION_FORMAT, VQRDPBR_VERSION);

    r = pthread_mutex_init(&operate_mutex, NULL);
    if (r != 0) {
        rdp_log_error("pthread_mutex_init: %d", r);
        return r;
    }
    receive_buf = iobuf_create();
    if (receive_buf == NULL) {
        rdp_log_error("Fail to create iobuf");
        return r = -1;
    }
    r = pthread_mutex_init(&receive_mutex, NULL);
    if (r != 0) {
        rdp_log_error("pthread_mutex_init: %d", r);
        return r;
    }
    if (pipe(control_pipe) != 0) {
        rdp_log_error("pipe: %d", errno);
        return r = -1;
    }
    /* The I/O thread must never block on the pipe: its read end is non-blocking. The write
     * end stays blocking as pipe() made it, so that a sender waits rather than drop a
     * command. */
    int e = vq_set_nonblock(control_pipe[0]);
    if (e != 0) {
        rdp_log_error("fcntl: %d", e);
        return r = -1;
    }

    r = pthread_create(&io_thread, NULL, io_thread_function, NULL);
    if (r != 0) {
        rdp_log_error("pthread_create: %d", r);
        return r;
    }
    io_thread_joinable = 1;
    rdp_log_debug("I/O thread started");
    return r;
}

int rdp_stop_io_thread(void)
{
    {
        vq::lock_guard lock(&rdp_init_mutex);
        if (!io_thread_joinable)
            return 1;
        io_thread_joinable = 0;
    }
    rdp_send_command(IO_CONTROL_STOP);
    int r = pthread_join(io_thread, NULL);
    if (r != 0)
        rdp_log_error("pthread_join: %d", r);
    return 0;
}

int operate_check(logger *lg)
{
    int r = pthread_mutex_lock(&operate_mutex);
    if (r != 0) {
        vq_log_error(lg, "pthread_mutex_lock: %d", r);
        return -1;
    }
    int value = (int)operate;
    r = pthread_mutex_unlock(&operate_mutex);
    if (r != 0) {
        vq_log_error(lg, "pthread_mutex_unlock: %d", r);
        return -1;
    }
    return value;
}

void operate_stop(logger *lg)
{
    int r = pthread_mutex_lock(&operate_mutex);
    if (r != 0) {
        vq_log_error(lg, "pthread_mutex_lock: %d", r);
        return;
    }
    operate = 0;
    r = pthread_mutex_unlock(&operate_mutex);
    if (r != 0)
        vq_log_error(lg, "pthread_mutex_unlock: %d", r);
}

int notify_thread(int fd, const void *buf, uint64_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, p, (size_t)len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        p += n;
        len -= (uint64_t)n;
    }
    return 0;
}

int rdp_send_command(uint8_t command)
{
    int r = notify_thread(control_pipe[1], &command, 1);
    if (r != 0)
        rdp_log_error("notify_thread: %d", r);
    return r;
}

void rdp_count_session_end_locked(void)
{
    /* The agent's stream has ended: bytes of a packet it never finished must not be read as
     * the start of the next session's stream. */
    size_t dropped = iobuf_size(receive_buf);
    iobuf_mark_read(receive_buf, dropped);
    __atomic_add_fetch(&ends_pending, 1, __ATOMIC_RELEASE);
    if (dropped != 0)
        rdp_log_debug("Dropped %u bytes of the ended session", (unsigned)dropped);
}

int rdp_send_session_end(bool counted)
{
    /* Never with a lock held: the write end blocks while the pipe is full. */
    int sent = rdp_send_command(IO_CONTROL_DISCONNECT);
    if (sent != 0 && counted)
        io_session_end_handled(); /* no command will come for it */
    return sent;
}

int rdp_end_session(void)
{
    bool counted = false;
    int r = pthread_mutex_lock(&receive_mutex);
    if (r != 0) {
        rdp_log_error("pthread_mutex_lock: %d", r);
    } else {
        rdp_count_session_end_locked();
        counted = true;
        r = pthread_mutex_unlock(&receive_mutex);
        if (r != 0)
            rdp_log_error("pthread_mutex_unlock: %d", r);
    }
    return rdp_send_session_end(counted);
}

void io_session_end_handled(void)
{
    int r = pthread_mutex_lock(&receive_mutex);
    if (r != 0) {
        rdp_log_error("pthread_mutex_lock: %d", r);
        return;
    }
    if (__atomic_load_n(&ends_pending, __ATOMIC_RELAXED) != 0)
        __atomic_sub_fetch(&ends_pending, 1, __ATOMIC_RELEASE);
    r = pthread_mutex_unlock(&receive_mutex);
    if (r != 0)
        rdp_log_error("pthread_mutex_unlock: %d", r);
}

bool io_session_ended(void)
{
    return __atomic_load_n(&ends_pending, __ATOMIC_ACQUIRE) != 0;
}

/* The write-complete command for a packet: false when the packet is not DATA (only DATA
 * counts against its channel's bytes in flight). */
static bool write_complete_command(const uint8_t *packet,
                                   uint8_t command[IO_CONTROL_WRITE_COMPLETE_SIZE])
{
    if (packet == NULL || packet[NL_OFFSET_TYPE] != NL_PACKET_DATA)
        return false;
    /* Native byte order: the command never leaves the process. */
    uint32_t app = nl_get_le32(packet + NL_OFFSET_APP);
    uint32_t conn = nl_get_le32(packet + NL_OFFSET_CONN);
    uint32_t size = nl_get_le32(packet + NL_OFFSET_LENGTH) - 8;
    command[0] = IO_CONTROL_WRITE_COMPLETE;
    memcpy(command + 1, &app, 4);
    memcpy(command + 5, &conn, 4);
    memcpy(command + 9, &size, 4);
    return true;
}

int rdp_report_write_complete(const uint8_t *packet)
{
    uint8_t command[IO_CONTROL_WRITE_COMPLETE_SIZE];
    if (!write_complete_command(packet, command))
        return 0;
    int r = notify_thread(control_pipe[1], command, sizeof command);
    if (r != 0)
        rdp_log_error("notify_thread: %d", r);
    return r;
}

int io_keep_write_complete(const uint8_t *packet)
{
    uint8_t command[IO_CONTROL_WRITE_COMPLETE_SIZE];
    if (!write_complete_command(packet, command))
        return 0;
    const size_t body = IO_CONTROL_WRITE_COMPLETE_SIZE - 1;
    if (own_completions == NULL)
        own_completions = iobuf_create();
    if (own_completions == NULL || vq::iobuf_append(own_completions, command + 1, body) != body) {
        rdp_log_error("malloc: %d", ENOMEM);
        return ENOMEM;
    }
    return 0;
}

/* Applies the completions the I/O thread reported to itself during the round, in order, as
 * if they had come through the pipe. */
static void apply_own_completions(io_ctx *ctx)
{
    const size_t body = IO_CONTROL_WRITE_COMPLETE_SIZE - 1;
    while (own_completions != NULL && iobuf_size(own_completions) >= body) {
        /* Copied out first: what a completion sets off may report more. */
        uint8_t command[IO_CONTROL_WRITE_COMPLETE_SIZE - 1];
        memcpy(command, iobuf_rptr(own_completions), body);
        iobuf_mark_read(own_completions, body);
        io_control_write_complete(ctx, command);
    }
}

int io_nl_receive(const uint8_t *data, uint64_t size)
{
    int r = pthread_mutex_lock(&receive_mutex);
    if (r != 0) {
        rdp_log_error("pthread_mutex_lock: %d", r);
        return r;
    }
    /* The I/O thread may lag behind a client that delivers faster than it parses. */
    size_t written = vq::iobuf_append(receive_buf, data, (size_t)size);
    if (written != size) {
        rdp_log_error("Fail to write to iobuf: %d", (int)written);
        pthread_mutex_unlock(&receive_mutex);
        return (int)written;
    }
    r = pthread_mutex_unlock(&receive_mutex);
    if (r != 0)
        rdp_log_error("pthread_mutex_unlock: %d", r);
    rdp_log_debug("write %u bytes", (unsigned)size);

    /* Never with a lock held: the write end blocks while the pipe is full. */
    return rdp_send_command(IO_CONTROL_NOTIFY);
}

void *io_thread_function(void *argument)
{
    (void)argument;
    io_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.running = 1;

    ctx.evt = evt_create();
    if (ctx.evt == NULL) {
        rdp_log_error("evt_create failed");
    } else {
        io_thread_evt = ctx.evt;
        evt_set_logger(ctx.evt, &rdp_logger);
        ctx.control = fdchan_create(control_pipe[0], ctx.evt, NULL);
        io_thread_control = ctx.control;
        if (ctx.control == NULL) {
            rdp_log_error("malloc: %d", errno);
        } else {
            fdchan_set_context(ctx.control, &ctx);
            fdchan_set_error_cb(ctx.control, io_control_error_cb);
            fdchan_set_filter(ctx.control, FDCHAN_DIRECTION_READ, io_control_filter, NULL);
            fdchan_read(ctx.control, io_control_read_cb);

            while (ctx.running) {
                if (evt_dispatch(ctx.evt) != 0) {
                    rdp_log_error("evt_dispatch: %d", errno);
                    break;
                }
                int r = pthread_mutex_lock(&receive_mutex);
                if (r != 0) {
                    rdp_log_error("pthread_mutex_lock: %d", r);
                    break;
                }
                /* Parsed after every round, whatever woke the thread, and once more after
                 * the round that cleared running; not while an ended session still has to be
                 * dropped. */
                int64_t consumed = 0;
                if (__atomic_load_n(&ends_pending, __ATOMIC_RELAXED) == 0)
                    consumed = io_parse(&ctx, ctx.transit & NL_OPTION_TRANSIT,
                                        iobuf_rptr(receive_buf), iobuf_size(receive_buf),
                                        UINT64_MAX);
                if (consumed >= 0)
                    iobuf_mark_read(receive_buf, (size_t)consumed);
                else
                    ctx.running = 0;
                r = pthread_mutex_unlock(&receive_mutex);
                if (r != 0) {
                    rdp_log_error("pthread_mutex_unlock: %d", r);
                    break;
                }
                /* Before the thread waits again: a channel paused by its bytes in flight
                 * resumes here. */
                if (ctx.running)
                    apply_own_completions(&ctx);
            }
        }
    }
    /* The thread keeps its channels, but nobody would ever write out or close the sockets
     * that linger after a CLOSE: they go now. */
    fdchan_linger_drop(&io_lingering);
    operate_stop(&rdp_logger);
    rdp_log_debug("finished: %i", 0);
    return NULL;
}

int io_control_filter(fdchan *ch, int direction, iobuf *src, iobuf *dst, void *filter_context)
{
    (void)direction;
    (void)filter_context;
    size_t buffered = iobuf_size(src);
    if (buffered == 0)
        return 0;
    size_t unit;
    switch (iobuf_rptr(src)[0]) {
    case IO_CONTROL_WRITE_COMPLETE:
        unit = IO_CONTROL_WRITE_COMPLETE_SIZE;
        break;
    case IO_CONTROL_NOTIFY:
    case IO_CONTROL_STOP:
    case IO_CONTROL_DISCONNECT:
        unit = 1;
        break;
    default:
        fdchan_set_error(ch, -1);
        return -1;
    }
    if (buffered < unit)
        return 0;
    if (iobuf_write(dst, iobuf_rptr(src), unit) != unit) {
        fdchan_set_error(ch, -1);
        return -1;
    }
    iobuf_mark_read(src, unit);
    return 1;
}

void io_control_read_cb(fdchan *ch, const uint8_t *data, size_t size, void *context)
{
    (void)size;
    io_ctx *ctx = static_cast<io_ctx *>(context);
    switch (data[0]) {
    case IO_CONTROL_NOTIFY:
        break;
    case IO_CONTROL_WRITE_COMPLETE:
        io_control_write_complete(ctx, data + 1);
        break;
    case IO_CONTROL_STOP:
        rdp_log_debug("Received stop command");
        ctx->running = 0;
        return;
    case IO_CONTROL_DISCONNECT:
        io_clear_connections(ctx);
        io_session_end_handled();
        break;
    }
    fdchan_read(ch, io_control_read_cb);
}

void io_control_error_cb(fdchan *ch, int where, int error, void *context)
{
    (void)ch;
    io_ctx *ctx = static_cast<io_ctx *>(context);
    if (where == FDCHAN_ERROR_IO && error == 0)
        rdp_log_debug("Control channel for I/O closed");
    else
        rdp_log_error("Error occured in control channel for I/O in %d, code %d", where, error);
    ctx->running = 0;
}

void io_control_write_complete(io_ctx *ctx, const uint8_t *body)
{
    (void)ctx;
    /* Native byte order, unaligned: the command never leaves the process. */
    uint32_t app, conn, size;
    memcpy(&app, body, 4);
    memcpy(&conn, body + 4, 4);
    memcpy(&size, body + 8, 4);
    rdp_log_debug("Write complete for channel %d:%d, size %d", (int)app, (int)conn, (int)size);

    nl_channel *channel = io_find_channel(app, conn);
    if (channel == NULL) {
        rdp_log_warning("Message for absent channel %d:%d", (int)app, (int)conn);
        return;
    }
    uint64_t before = channel->in_flight;
    /* A completion for an earlier channel of the same app:conn may meet a reopened one:
     * never wrap below zero, or its reading would stay paused for good. */
    channel->in_flight = size <= before ? before - size : 0;
    if (before >= IO_INFLIGHT_LIMIT && channel->in_flight < IO_INFLIGHT_LIMIT &&
        channel->chan != NULL)
        fdchan_read(channel->chan, io_read_cb);
}

} // extern "C"
