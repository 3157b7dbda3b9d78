/* The dynamic virtual channel binding: the plug-in "vqrdpbr" with its listeners
 * "VQNLDYNW3" (read) and "VQNLDYNR3" (written), one accepted channel on each, and the
 * packet writer on the "VQNLDYNR3" channel.
 *
 * The plug-in record and its channel slots are set and freed by the client's threads and
 * read by the writer on the I/O thread: `dyn_mutex` guards them. The writer holds it only
 * around reading the slot and the channel's Write, so a close or Terminated never frees
 * what a write is using. Lock order: `receive_mutex` (held by the I/O thread around its
 * parse, writes included, and by a close around its slot change) before `dyn_mutex`; no
 * client thread takes `receive_mutex` or writes the control pipe while holding
 * `dyn_mutex`. */
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include "lock-guard.h"
#include "vqrdpbr-channels.h"
#include "vqrdpbr-internal.h"

static const char VQ_SRC[] = "vqrdpbr";

extern "C" {
dyn_plugin *dyn_ctx = NULL;
}

static pthread_mutex_t dyn_mutex = PTHREAD_MUTEX_INITIALIZER;

/* Whether the callback is the accepted "VQNLDYNW3" channel's. */
static bool is_in_channel(IWTSVirtualChannelCallback *callback)
{
    vq::lock_guard lock(&dyn_mutex);
    return dyn_ctx != NULL && callback != NULL &&
           dyn_ctx->w_channel == reinterpret_cast<dyn_channel_cb *>(callback);
}

static UINT receive(IWTSVirtualChannelCallback *callback, const uint8_t *data, uint32_t size)
{
    if (!is_in_channel(callback)) {
        rdp_log_warning("Write to out channel");
        return (UINT)-EIO;
    }
    rdp_log_debug("Received %u bytes", (unsigned)size);
    /* Outside dyn_mutex: this takes receive_mutex and writes the control pipe. */
    return (UINT)io_nl_receive(data, size);
}

static int create_listener(dyn_plugin *plugin, IWTSVirtualChannelManager *manager,
                           const char *name, dyn_listener_cb **slot)
{
    dyn_listener_cb *listener;
    {
        vq::lock_guard lock(&dyn_mutex);
        listener = *slot;
        if (listener != NULL) {
            /* Initialized again: the callback that the client may still hold stays valid
             * and serves the new manager too. */
            listener->manager = manager;
        }
    }
    if (listener == NULL) {
        listener = static_cast<dyn_listener_cb *>(vq_calloc(1, sizeof *listener));
        if (listener == NULL)
            return -ENOMEM;
        listener->iface.OnNewChannelConnection = io_dyn_connect_cb;
        listener->manager = manager;
        listener->plugin = plugin;
        vq::lock_guard lock(&dyn_mutex);
        *slot = listener;
    }
    UINT r = manager->CreateListener(manager, name, 0, &listener->iface, NULL);
    rdp_log_debug("Channel create: %d", (int)r);
    return (int)r;
}

extern "C" {

UINT VCAPITYPE DVCPluginEntry(IDRDYNVC_ENTRY_POINTS *entry_points)
{
    IWTSPlugin *registered = entry_points->GetPlugin(entry_points, DYN_PLUGIN_NAME);
    if (registered != NULL) {
        vq::lock_guard lock(&dyn_mutex);
        dyn_ctx = reinterpret_cast<dyn_plugin *>(registered);
        return 0;
    }
    int r = rdp_init();
    if (r != 0)
        return (UINT)r;

    dyn_plugin *plugin = static_cast<dyn_plugin *>(vq_calloc(1, sizeof *plugin));
    if (plugin == NULL) {
        rdp_log_debug("Not enough memory");
        return (UINT)-ENOMEM;
    }
    plugin->iface.Initialize = io_dyn_initialize;
    plugin->iface.Terminated = io_dyn_terminated;
    {
        vq::lock_guard lock(&dyn_mutex);
        dyn_ctx = plugin;
    }
    UINT registered_result = entry_points->RegisterPlugin(entry_points, DYN_PLUGIN_NAME,
                                                          &plugin->iface);
    if (registered_result != 0) {
        /* Never initialised nor terminated by the client: nothing else will free it. */
        {
            vq::lock_guard lock(&dyn_mutex);
            if (dyn_ctx == plugin)
                dyn_ctx = NULL;
        }
        vq_free(plugin);
    }
    /* Installed whatever the registration returned: the last entry point called wins. */
    __atomic_store_n(&io_nl_write, &io_dyn_nl_write, __ATOMIC_RELEASE);
#if LEGACY_PLUGIN_DATA
    __atomic_store_n(&plugin_options, (void *)NULL, __ATOMIC_RELEASE);
#else
    void *options = NULL;
    if (entry_points->GetPluginData != NULL)
        options = entry_points->GetPluginData(entry_points);
    __atomic_store_n(&plugin_options, options, __ATOMIC_RELEASE);
#endif
    return registered_result;
}

UINT io_dyn_initialize(IWTSPlugin *iface, IWTSVirtualChannelManager *manager)
{
    rdp_log_debug("%s", "");
    dyn_plugin *plugin = reinterpret_cast<dyn_plugin *>(iface);
    int r = create_listener(plugin, manager, DYN_IN_CHANNEL_NAME, &plugin->w_listener);
    if (r != 0)
        return (UINT)r;
    return (UINT)create_listener(plugin, manager, DYN_OUT_CHANNEL_NAME, &plugin->r_listener);
}

UINT io_dyn_terminated(IWTSPlugin *iface)
{
    rdp_log_debug("Terminated");
    dyn_plugin *plugin = reinterpret_cast<dyn_plugin *>(iface);
    {
        /* From here on no write reaches the record or its channels. */
        vq::lock_guard lock(&dyn_mutex);
        if (dyn_ctx == plugin)
            dyn_ctx = NULL;
    }
    /* With no static channel to stop it, the I/O thread ends here, so that the client may
     * unload the library without a thread running in it. */
    if (!__atomic_load_n(&rdp_static_entered, __ATOMIC_ACQUIRE))
        rdp_stop_io_thread();
    if (plugin != NULL) {
        /* The client has dropped its listeners and closed its channels by now. */
        vq_free(plugin->w_listener);
        vq_free(plugin->r_listener);
        vq_free(plugin->w_channel);
        vq_free(plugin->r_channel);
        vq_free(plugin);
    }
    return 0;
}

UINT io_dyn_connect_cb(IWTSListenerCallback *listener, IWTSVirtualChannel *channel, BYTE *data,
                       BOOL *accept, IWTSVirtualChannelCallback **callback)
{
    (void)data;
    (void)accept;
    rdp_log_debug("%s", "");
    vq::lock_guard lock(&dyn_mutex);
    dyn_plugin *plugin = dyn_ctx;
    dyn_listener_cb *lcb = reinterpret_cast<dyn_listener_cb *>(listener);
    dyn_channel_cb **slot;
    if (plugin != NULL && lcb != NULL && lcb == plugin->w_listener) {
        slot = &plugin->w_channel;
    } else if (plugin != NULL && lcb != NULL && lcb == plugin->r_listener) {
        slot = &plugin->r_channel;
    } else {
        rdp_log_warning("Unknown channel");
        return (UINT)-EIO;
    }
    if (*slot != NULL) {
        rdp_log_warning("Already connected");
        return (UINT)-EBUSY;
    }
    dyn_channel_cb *cb = static_cast<dyn_channel_cb *>(vq_calloc(1, sizeof *cb));
    if (cb == NULL)
        return (UINT)-ENOMEM;
    cb->iface.OnDataReceived = io_dyn_chnl_receive_cb;
    cb->iface.OnOpen = io_dyn_chnl_open_cb;
    cb->iface.OnClose = io_dyn_chnl_close_cb;
    cb->manager = lcb->manager;
    cb->channel = channel;
    cb->plugin = plugin;
    *slot = cb;
    *callback = reinterpret_cast<IWTSVirtualChannelCallback *>(cb);
    return 0;
}

#if DVC_STREAM_API
UINT io_dyn_chnl_receive_cb(IWTSVirtualChannelCallback *callback, wStream *data)
{
    /* Once the plug-in has stopped the bytes are dropped, as on the static channels, and
     * the client is not told: an error would end its whole session. */
    if (operate_check(&rdp_logger) != 1)
        return 0;
    /* The stream's position is left where it is. */
    return receive(callback, Stream_Pointer(data), (uint32_t)Stream_GetRemainingLength(data));
}
#else
UINT io_dyn_chnl_receive_cb(IWTSVirtualChannelCallback *callback, UINT32 size, BYTE *data)
{
    if (operate_check(&rdp_logger) != 1)
        return 0;
    return receive(callback, data, size);
}
#endif

UINT io_dyn_chnl_open_cb(IWTSVirtualChannelCallback *callback)
{
    (void)callback;
    return 0;
}

UINT io_dyn_chnl_close_cb(IWTSVirtualChannelCallback *callback)
{
    rdp_log_debug("%s", "");
    dyn_channel_cb *cb = reinterpret_cast<dyn_channel_cb *>(callback);
    bool both_closed;
    {
        /* The end is counted in the critical section that empties the last slot: a write
         * the writer then refuses ("Channel is not connected") always finds the session
         * ended, and the I/O thread drops the packet instead of stopping. */
        vq::lock_guard receive_lock(&receive_mutex);
        vq::lock_guard lock(&dyn_mutex);
        dyn_plugin *plugin = dyn_ctx;
        dyn_channel_cb **slot;
        if (plugin != NULL && cb != NULL && cb == plugin->w_channel) {
            slot = &plugin->w_channel;
        } else if (plugin != NULL && cb != NULL && cb == plugin->r_channel) {
            slot = &plugin->r_channel;
        } else {
            rdp_log_warning("Unknown channel");
            return (UINT)-EIO;
        }
        both_closed = (slot == &plugin->w_channel ? plugin->r_channel : plugin->w_channel) ==
                      NULL;
        if (both_closed)
            rdp_count_session_end_locked();
        *slot = NULL;
    }
    if (both_closed)
        rdp_send_session_end(true);
    /* No write uses it any more: the writer reads the slot under dyn_mutex. */
    vq_free(cb);
    return 0;
}

int io_dyn_nl_write(void *packet, uint32_t size, void *user_data)
{
    (void)user_data;
    uint8_t *bytes = static_cast<uint8_t *>(packet);
    UINT w;
    {
        vq::lock_guard lock(&dyn_mutex);
        IWTSVirtualChannel *channel =
            dyn_ctx != NULL && dyn_ctx->r_channel != NULL ? dyn_ctx->r_channel->channel : NULL;
        if (channel == NULL) {
            rdp_log_error("Channel is not connected");
            vq_free(packet);
            return -EIO;
        }
        w = channel->Write(channel, size, bytes, NULL);
    }
    /* A DATA packet counts as complete once written: its bytes leave the in-flight count
     * after the I/O thread's current round. A refused one never counted. */
    int r = w == 0 ? io_keep_write_complete(bytes) : (int)w;
    vq_free(packet);
    return r;
}

} // extern "C"
