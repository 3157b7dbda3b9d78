/* Helpers shared by the sources of the RDP plug-in; C++ only. */
#ifndef VQ_RDP_PLUGIN_VQRDPBR_INTERNAL_H
#define VQ_RDP_PLUGIN_VQRDPBR_INTERNAL_H

#include "alloc.h"
#include "assert-log.h"
#include "iobuf-append.h"
#include "vqrdpbr.h"

/* Every source of the plug-in defines VQ_SRC as "vqrdpbr": the plug-in is one source
 * as far as its log lines and assertion reports go. */

#define rdp_log_error(...) vq_log_error(&rdp_logger, __VA_ARGS__)
#define rdp_log_warning(...) vq_log_warning(&rdp_logger, __VA_ARGS__)
#define rdp_log_info(...) vq_log_info(&rdp_logger, __VA_ARGS__)
#define rdp_log_debug(...) vq_log_debug(&rdp_logger, __VA_ARGS__)
#define rdp_log_service(...) vq_log_service(&rdp_logger, __VA_ARGS__)
#define rdp_log_dump(data, size, ...)                                                             \
    __logdump(&rdp_logger, LOG_LEVEL_DUMP, VQ_SRC, __LINE__, __func__, (data), (size), __VA_ARGS__)

/* Shared between the plug-in's sources only; C linkage keeps the archive free of C++
 * symbols. */
extern "C" {

extern evt *io_thread_evt;
extern fdchan *io_thread_control;

/* Application sockets of ended channels, still writing out what the agent sent before the
 * end (its CLOSE, or the application's end of stream). Dropped by every reset:
 * io_clear_connections, and the I/O thread's end. */
extern fdchan_linger_set io_lingering;

/* Hands one packet to the installed writer; without a writer the packet is dropped and the
 * send fails, as a refused write would. A write that fails while an ended session awaits
 * its DISCONNECT returns 0: the packet was that session's and is dropped; `dropped` (may be
 * NULL) tells the caller, whose packet then is not in flight. */
int io_send_packet(uint8_t *packet, uint32_t size, bool *dropped);

/* Parses like io_process_rdp_data, with a 64-bit count and no cap. */
int64_t io_parse(io_ctx *ctx, uint32_t transit_allowed, const uint8_t *data, uint64_t size,
                 uint64_t cap);

/* Application side of a channel. */
void io_channel_refuse(nl_channel *channel);
void io_plain_reconnect(nl_channel *channel);
/* What a failure of the application socket does, by handshake state (the body of
 * io_error_cb). The record may be gone afterwards. */
void io_channel_failed(nl_channel *channel, int where, int error);

/* fdchan_read / fdchan_write on the channel's socket. They return false when the channel
 * reported a failure from inside the call; the caller then runs io_channel_failed (or
 * refuses the channel) and touches the record no more. */
bool io_channel_read(nl_channel *channel, fdchan_read_cb cb);
bool io_channel_write(nl_channel *channel, const void *data, size_t size);

/* Writes a one-byte control command to the I/O thread: 0 or errno, logged. */
int rdp_send_command(uint8_t command);

/* The connection to the agent has ended (static disconnect, or both dynamic channels
 * closed), on a client thread: drops what the receive buffer holds of the ended stream and
 * sends IO_CONTROL_DISCONNECT. 0 or errno of the command (logged). */
int rdp_end_session(void);
/* The two halves of rdp_end_session, for a caller that must count the end in the same
 * critical section as the change that ends the session (the dynamic binding clears its
 * channel slot there): the first with receive_mutex held, the second with no lock held,
 * `counted` telling whether the first ran. */
void rdp_count_session_end_locked(void);
int rdp_send_session_end(bool counted);
/* Whether a session has ended whose end the I/O thread has not handled yet. Every packet
 * the thread writes then belongs to the ended session: a write of it that fails is dropped
 * rather than taken for a failure of the thread. Lock-free; I/O thread. */
bool io_session_ended(void);
/* The I/O thread has dropped the channels of a session that rdp_end_session ended: the
 * receive buffer is parsed again once none is pending. */
void io_session_end_handled(void);

/* Sends the write-complete command for a packet the client has finished with, from a
 * client thread: only DATA packets count against their channel's bytes in flight. 0 when
 * none was due or it was sent, else errno (logged). */
int rdp_report_write_complete(const uint8_t *packet);

/* The same on the I/O thread itself (the dynamic writer): the completion is kept in memory
 * and applied after the thread's current round, since that thread alone drains the pipe
 * and would wait for itself once the pipe is full. 0, or ENOMEM (logged). */
int io_keep_write_complete(const uint8_t *packet);

/* Sends IO_CONTROL_STOP and joins io_thread, once: 0 when this call joined it, 1 when the
 * thread was never started or is already joined (nothing sent then). Client threads. */
int rdp_stop_io_thread(void);

/* Set once a static entry point has run: the static terminate event then owns stopping the
 * I/O thread. Read and written with __atomic builtins. */
extern int rdp_static_entered;

/* Connects the channel's application; false when connect_application failed at once
 * (no callback then; the record is still ours). */
bool io_channel_connect(nl_channel *channel);

} // extern "C"

#endif
