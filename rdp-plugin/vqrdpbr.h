/* The RDP plug-in's engine: the vqnl client side, its I/O thread and control pipe, the
 * application channels and the handshake with applications 33000 and 4001.
 *
 * The channel bindings (static and dynamic virtual channels) sit on top of this header:
 * they run `rdp_init` first, install a packet writer in `io_nl_write`, point
 * `plugin_options` at what the client handed over, feed every received chunk to
 * `io_nl_receive` while `operate_check` says 1, and send the control commands with
 * `notify_thread` on the write end of `control_pipe`. */
#ifndef VQ_RDP_PLUGIN_VQRDPBR_H
#define VQ_RDP_PLUGIN_VQRDPBR_H

#include <pthread.h>
#include <stdint.h>
#include <sys/queue.h>

#include "evt.h"
#include "fdchan.h"
#include "iobuf.h"
#include "log.h"
#include "nlwire.h"
#include "vq_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VQRDPBR_VERSION VQ_VERSION
/* The line logged at SERVICE level by the start-up; the Blast build names itself. */
#if defined(BLAST_BUILD) && BLAST_BUILD
#define VQRDPBR_VERSION_FORMAT "Version: %s-blast"
#else
#define VQRDPBR_VERSION_FORMAT "Version: %s"
#endif

/* ---- states of the handshake with applications 33000 and 4001 ---- */

#define PLUGIN_STATE_NEW 0u
#define PLUGIN_STATE_HANDSHAKE 1u
#define PLUGIN_STATE_OPTIONS 2u
#define PLUGIN_STATE_READY 3u
#define PLUGIN_STATE_PLAIN 5u

/* The argument-vector form of the plug-in options (the client's ADDIN_ARGV): a signed
 * 32-bit count and the strings. Entry 0 is never looked at. */
typedef struct plugin_argv {
    int32_t argc;
    char **argv;
} plugin_argv;

/* ---- control commands: first byte the type; the 13-byte one in native byte order ---- */

#define IO_CONTROL_NOTIFY 0
#define IO_CONTROL_WRITE_COMPLETE 1
#define IO_CONTROL_STOP 2
#define IO_CONTROL_DISCONNECT 3
#define IO_CONTROL_WRITE_COMPLETE_SIZE 13

/* Reading from an application pauses while this many of its bytes or more are in flight. */
#define IO_INFLIGHT_LIMIT 65536u

/* ---- records ---- */

struct nl_connection;
struct nl_channel;

TAILQ_HEAD(nl_connection_list, nl_connection);
TAILQ_HEAD(nl_channel_list, nl_channel);

/* State of the I/O thread; one instance, on that thread's stack. */
typedef struct io_ctx {
    uint32_t running;
    uint32_t initialized;
    uint32_t transit;
    evt *evt;
    fdchan *control;
} io_ctx;

typedef struct nl_connection {
    TAILQ_ENTRY(nl_connection) entry;
    uint32_t conn_id;
    io_ctx *ctx;
    struct nl_channel_list channels;
    iobuf *transit_data;
    /* Set while a TRANSIT of this connection is being parsed out of transit_data: a packet
     * inside it that drops the connection only unlinks it (released), and the TRANSIT
     * handler frees it once the parse is over, so the buffer being read stays valid. */
    uint32_t parsing;
    uint32_t released;
} nl_connection;

typedef struct nl_channel {
    fdchan *chan;
    uint32_t app_id;
    nl_connection *conn_rec;
    uint64_t in_flight;
    TAILQ_ENTRY(nl_channel) entry;
    uint32_t plugin_state;
    /* Copy of conn_rec->conn_id, still valid once the record has lost its connection. */
    uint32_t conn_id;
    /* A connect holds this record as its callback context. A record destroyed meanwhile is
     * only marked orphaned; the connect callback then closes the socket and frees it. */
    uint32_t connect_pending;
    uint32_t orphaned;
    /* Failures that fdchan reports from inside our own fdchan_read/fdchan_write calls are
     * noted here and handled by the caller once the call has returned. */
    uint32_t in_api;
    uint32_t api_failed;
    int api_where;
    int api_error;
} nl_channel;

/* ---- globals, one set per process ---- */

/* The packet writer: takes the packet (a heap block from vq_malloc) whatever it returns;
 * 0 means accepted. Installed by the channel bindings, always called on the I/O thread. */
typedef int (*io_nl_write_cb)(void *packet, uint32_t size, void *user_data);
extern io_nl_write_cb io_nl_write;

/* What the client handed over as plug-in options; read when application 33000 connects:
 * a plugin_argv, or with LEGACY_PLUGIN_DATA a list of plugin_data_record
 * (vqrdpbr-channels.h). NULL: none. Read and written with __atomic builtins. */
extern void *plugin_options;

extern logger rdp_logger;
extern uint32_t operate;
extern pthread_mutex_t operate_mutex;
extern iobuf *receive_buf;
extern pthread_mutex_t receive_mutex;
extern int control_pipe[2];
extern pthread_t io_thread;
extern struct nl_connection_list connections;

/* ---- start-up, run flag, receive path, control pipe ---- */

int rdp_init(void);
int operate_check(logger *lg);
void operate_stop(logger *lg);
int io_nl_receive(const uint8_t *data, uint64_t size);
int notify_thread(int fd, const void *buf, uint64_t len);
void *io_thread_function(void *argument);
int io_control_filter(fdchan *ch, int direction, iobuf *src, iobuf *dst, void *filter_context);
void io_control_read_cb(fdchan *ch, const uint8_t *data, size_t size, void *context);
void io_control_error_cb(fdchan *ch, int where, int error, void *context);
void io_control_write_complete(io_ctx *ctx, const uint8_t *body);

/* ---- packet engine and tables ---- */

int32_t io_process_rdp_data(io_ctx *ctx, uint32_t transit_allowed, const uint8_t *data,
                            uint64_t size);
int io_process_nl_init(io_ctx *ctx, const uint8_t *packet);
int io_process_nl_data(io_ctx *ctx, const uint8_t *packet);
int io_process_nl_open(io_ctx *ctx, const uint8_t *packet);
int io_process_nl_close(io_ctx *ctx, const uint8_t *packet);
int io_process_nl_transit(io_ctx *ctx, const uint8_t *packet);
int io_nl_ack(io_ctx *ctx, uint32_t app, uint32_t conn, uint32_t status);
int io_nl_close(io_ctx *ctx, uint32_t app, uint32_t conn);
nl_connection *io_find_connection(uint32_t conn);
nl_channel *io_find_channel(uint32_t app, uint32_t conn);
void io_channel_destroy(nl_channel *channel);
void io_clear_connections(io_ctx *ctx);

/* ---- application channels ---- */

void io_connect_cb(int status, int fd, void *context);
void io_channel_start(nl_channel *channel);
void io_read_cb(fdchan *ch, const uint8_t *data, size_t size, void *context);
void io_error_cb(fdchan *ch, int where, int error, void *context);
void io_write_cb(fdchan *ch, void *context);

/* ---- handshake ---- */

void io_plugin_handshake(nl_channel *channel);
int io_plugin_filter(fdchan *ch, int direction, iobuf *src, iobuf *dst, void *filter_context);
void io_plugin_cb(fdchan *ch, const uint8_t *data, size_t size, void *context);

#ifdef __cplusplus
}
#endif

#endif
