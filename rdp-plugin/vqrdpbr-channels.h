/* The client-facing side of the RDP plug-in: the static and dynamic virtual channel
 * bindings, on the RDP client's own channel interfaces, plus the few client interfaces that
 * those headers do not describe: the size-and-buffer dynamic data callback of older
 * clients, the plug-in data records of legacy clients and the Blast client's channel
 * definitions. C-compatible.
 *
 * Build switches (0 or 1): DVC_STREAM_API, CHANNEL_ENTRY_EX, LEGACY_PLUGIN_DATA,
 * BLAST_BUILD. */
#ifndef VQ_RDP_PLUGIN_VQRDPBR_CHANNELS_H
#define VQ_RDP_PLUGIN_VQRDPBR_CHANNELS_H

#include <stdint.h>
/* The client's headers use FILE without including its header. */
#include <stdio.h>

#include <freerdp/dvc.h>
#include <freerdp/settings.h>
#include <freerdp/svc.h>
#include <winpr/stream.h>

#include "vqrdpbr.h"

#ifndef DVC_STREAM_API
#define DVC_STREAM_API 0
#endif
#ifndef CHANNEL_ENTRY_EX
#define CHANNEL_ENTRY_EX 0
#endif
#ifndef LEGACY_PLUGIN_DATA
#define LEGACY_PLUGIN_DATA 0
#endif
#ifndef BLAST_BUILD
#define BLAST_BUILD 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- client interfaces not in the client's headers ---- */

/* The dynamic channel callback of clients that hand received data over as size and
 * buffer instead of a stream; otherwise laid out as IWTSVirtualChannelCallback. */
typedef struct dyn_channel_callback_sized {
    UINT (*OnDataReceived)(IWTSVirtualChannelCallback *callback, UINT32 size, BYTE *data);
    UINT (*OnOpen)(IWTSVirtualChannelCallback *callback);
    UINT (*OnClose)(IWTSVirtualChannelCallback *callback);
} dyn_channel_callback_sized;

/* One plug-in option of a legacy client. Records lie back to back: the next one starts
 * `size` bytes further on, and a size of 0 ends the list. Only size and data are read;
 * data is NUL-terminated text or NULL. */
typedef struct plugin_data_record {
    uint16_t size;
    uint8_t reserved[6];
    const char *data;
} plugin_data_record;

/* The Blast client's channel definition: 16 bytes, a 64-bit options word. */
typedef struct blast_channel_def {
    char name[8];
    uint64_t options;
} blast_channel_def;

/* The Blast client's channel registration: the entry-point record's pVirtualChannelInit,
 * taking an array of its own definitions. */
typedef UINT(VCAPITYPE *blast_channel_init_fn)(LPVOID *init_handle, blast_channel_def *channels,
                                               INT channel_count, ULONG version,
                                               PCHANNEL_INIT_EVENT_FN init_cb);

/* ---- static channels ---- */

#define RDP_IN_CHANNEL_NAME "VQNLW3"  /* agent to client: read */
#define RDP_OUT_CHANNEL_NAME "VQNLR3" /* client to agent: written */
#define RDP_CHANNEL_OPTIONS (CHANNEL_OPTION_INITIALIZED | CHANNEL_OPTION_SHOW_PROTOCOL)
#define RDP_OPEN_HANDLE_NONE 0xFFFFFFFFu

BOOL VCAPITYPE VirtualChannelEntry(PCHANNEL_ENTRY_POINTS entry_points);
void VCAPITYPE rdp_channel_open_cb(DWORD open_handle, UINT event, LPVOID data, UINT32 data_length,
                                   UINT32 total_length, UINT32 data_flags);
int io_stat_nl_write(void *packet, uint32_t size, void *user_data);
void rdp_deinit(void);
#if BLAST_BUILD
void VCAPITYPE rdp_channel_init_cb(LPVOID init_handle, UINT event, LPVOID data, UINT data_length);
#else
void VCAPITYPE rdp_in_channel_init_cb(LPVOID init_handle, UINT event, LPVOID data,
                                      UINT data_length);
void VCAPITYPE rdp_out_channel_init_cb(LPVOID init_handle, UINT event, LPVOID data,
                                       UINT data_length);
#endif

#if CHANNEL_ENTRY_EX
BOOL VCAPITYPE VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX entry_points, PVOID init_handle);
void VCAPITYPE rdp_in_channel_init_cb_ex(LPVOID user_param, LPVOID init_handle, UINT event,
                                         LPVOID data, UINT data_length);
void VCAPITYPE rdp_out_channel_init_cb_ex(LPVOID user_param, LPVOID init_handle, UINT event,
                                          LPVOID data, UINT data_length);
void VCAPITYPE rdp_channel_open_cb_ex(LPVOID user_param, DWORD open_handle, UINT event,
                                      LPVOID data, UINT32 data_length, UINT32 total_length,
                                      UINT32 data_flags);
int io_stat_nl_write_ex(void *packet, uint32_t size, void *user_data);
void rdp_deinit_ex(void);
#endif

/* ---- dynamic channels ---- */

#define DYN_PLUGIN_NAME "vqrdpbr"
#define DYN_IN_CHANNEL_NAME "VQNLDYNW3"  /* agent to client: read */
#define DYN_OUT_CHANNEL_NAME "VQNLDYNR3" /* client to agent: written */

#if DVC_STREAM_API
typedef IWTSVirtualChannelCallback dyn_channel_iface;
#else
typedef dyn_channel_callback_sized dyn_channel_iface;
#endif

struct dyn_plugin;

/* One per listener. */
typedef struct dyn_listener_cb {
    IWTSListenerCallback iface;
    IWTSVirtualChannelManager *manager;
    struct dyn_plugin *plugin;
} dyn_listener_cb;

/* One per accepted channel. */
typedef struct dyn_channel_cb {
    dyn_channel_iface iface;
    IWTSVirtualChannelManager *manager;
    IWTSVirtualChannel *channel;
    struct dyn_plugin *plugin;
} dyn_channel_cb;

/* The registered plug-in: what the client calls, then the listeners and the accepted
 * channels (NULL while none). */
typedef struct dyn_plugin {
    IWTSPlugin iface;
    dyn_listener_cb *w_listener;
    dyn_listener_cb *r_listener;
    dyn_channel_cb *w_channel;
    dyn_channel_cb *r_channel;
} dyn_plugin;

/* The plug-in record of the process; NULL before DVCPluginEntry and after Terminated. */
extern dyn_plugin *dyn_ctx;

UINT VCAPITYPE DVCPluginEntry(IDRDYNVC_ENTRY_POINTS *entry_points);
UINT io_dyn_initialize(IWTSPlugin *plugin, IWTSVirtualChannelManager *manager);
UINT io_dyn_terminated(IWTSPlugin *plugin);
UINT io_dyn_connect_cb(IWTSListenerCallback *listener, IWTSVirtualChannel *channel, BYTE *data,
                       BOOL *accept, IWTSVirtualChannelCallback **callback);
#if DVC_STREAM_API
UINT io_dyn_chnl_receive_cb(IWTSVirtualChannelCallback *callback, wStream *data);
#else
UINT io_dyn_chnl_receive_cb(IWTSVirtualChannelCallback *callback, UINT32 size, BYTE *data);
#endif
UINT io_dyn_chnl_open_cb(IWTSVirtualChannelCallback *callback);
UINT io_dyn_chnl_close_cb(IWTSVirtualChannelCallback *callback);
int io_dyn_nl_write(void *packet, uint32_t size, void *user_data);

#ifdef __cplusplus
}
#endif

#endif
