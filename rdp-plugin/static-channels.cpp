/* The static virtual channel binding: the entry points that register "VQNLW3" and
 * "VQNLR3", the init events that open, close and stop, the open events that feed the
 * receive buffer and report write completions, and the packet writers on "VQNLR3".
 *
 * Every function of the plain form has an extended twin (`_ex`, with CHANNEL_ENTRY_EX) that
 * differs only in the client calls it makes. Both are thin wrappers around the steps below,
 * which take a flag `ex` that picks the client's record. */
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "vqrdpbr-channels.h"
#include "vqrdpbr-internal.h"

static const char VQ_SRC[] = "vqrdpbr";

/* The client records as this file reads them (64-bit clients). */
static_assert(sizeof(CHANNEL_ENTRY_POINTS) == 40, "entry-point record");
static_assert(sizeof(CHANNEL_ENTRY_POINTS_EX) == 40, "extended entry-point record");
static_assert(offsetof(CHANNEL_ENTRY_POINTS_FREERDP, MagicNumber) == 40, "magic number");
static_assert(offsetof(CHANNEL_ENTRY_POINTS_FREERDP, pExtendedData) == 48, "extended data");
static_assert(offsetof(CHANNEL_ENTRY_POINTS_FREERDP_EX, pExtendedData) == 48, "extended data");
static_assert(sizeof(CHANNEL_DEF) == 12, "channel definition");
static_assert(sizeof(blast_channel_def) == 16, "Blast channel definition");

#if BLAST_BUILD && CHANNEL_ENTRY_EX
#error "the Blast build has no extended entry point"
#endif

#define ENTRY_OFFSET_OPTIONS_56 40 /* options pointer of a 56-byte record without magic */
#define ENTRY_OFFSET_MAGIC 40
#define ENTRY_OFFSET_EXTENDED_DATA 48
#define ENTRY_SIZE_56 56

extern "C" {
int rdp_static_entered = 0;
}

/* ---- state: written by the client's threads, read by the writers on the I/O thread;
 * every shared word goes through __atomic builtins ---- */

/* The copy of the client's entry points (the first 40 bytes of its record) that every later
 * call goes through. A repeated entry call makes a new copy; the older ones stay (the I/O
 * thread may be reading one) and are chained so that they remain reachable. */
struct entry_copy {
    union {
        CHANNEL_ENTRY_POINTS plain;
        CHANNEL_ENTRY_POINTS_EX ex;
    } ep;
    entry_copy *previous;
};
static_assert(sizeof(CHANNEL_ENTRY_POINTS) == sizeof(CHANNEL_ENTRY_POINTS_EX), "one copy size");
static entry_copy *entry_points = NULL;
#if CHANNEL_ENTRY_EX
static entry_copy *entry_points_ex = NULL;
/* The handle the client passed to VirtualChannelEntryEx. */
static LPVOID init_handle_ex = NULL;
#endif

/* Written by the client during pVirtualChannelInit; nothing reads it. */
static LPVOID init_handle = NULL;

/* One static channel: its name and the open handle the client gave it (none until the
 * first successful open; kept after a close). */
struct static_channel {
    const char *name;
    uint32_t open_handle;
};
static static_channel in_channel = {RDP_IN_CHANNEL_NAME, RDP_OPEN_HANDLE_NONE};
static static_channel out_channel = {RDP_OUT_CHANNEL_NAME, RDP_OPEN_HANDLE_NONE};

static entry_copy *current_entry_points(bool ex)
{
#if CHANNEL_ENTRY_EX
    if (ex)
        return __atomic_load_n(&entry_points_ex, __ATOMIC_ACQUIRE);
#endif
    (void)ex;
    return __atomic_load_n(&entry_points, __ATOMIC_ACQUIRE);
}

static uint32_t open_handle_of(const static_channel *channel)
{
    return __atomic_load_n(&channel->open_handle, __ATOMIC_RELAXED);
}

static void set_writer(io_nl_write_cb writer)
{
    __atomic_store_n(&io_nl_write, writer, __ATOMIC_RELEASE);
}

/* ---- the client's calls, in the form that `ex` names ---- */

static UINT client_open(bool ex, LPVOID handle, DWORD *open_handle, const char *name)
{
    entry_copy *copy = current_entry_points(ex);
#if CHANNEL_ENTRY_EX
    if (ex)
        return copy->ep.ex.pVirtualChannelOpenEx(handle, open_handle, const_cast<PCHAR>(name),
                                                 rdp_channel_open_cb_ex);
#endif
    return copy->ep.plain.pVirtualChannelOpen(handle, open_handle, const_cast<PCHAR>(name),
                                              rdp_channel_open_cb);
}

/* The plain close takes the open handle alone; the extended one names the init handle. */
static UINT client_close(bool ex, LPVOID handle, DWORD open_handle)
{
    entry_copy *copy = current_entry_points(ex);
#if CHANNEL_ENTRY_EX
    if (ex)
        return copy->ep.ex.pVirtualChannelCloseEx(handle, open_handle);
#endif
    (void)handle;
    return copy->ep.plain.pVirtualChannelClose(open_handle);
}

static void client_deinit(bool ex)
{
#if CHANNEL_ENTRY_EX
    if (ex) {
        rdp_deinit_ex();
        return;
    }
#endif
    (void)ex;
    rdp_deinit();
}

/* ---- steps of both forms ---- */

/* The start of an entry call: starts the plug-in and keeps a copy of the client's record in
 * *points. NULL when either fails. */
static entry_copy *enter(entry_copy **points, const void *record)
{
    if (rdp_init() != 0)
        return NULL;
    __atomic_store_n(&rdp_static_entered, 1, __ATOMIC_RELEASE);
    entry_copy *copy = static_cast<entry_copy *>(vq_malloc(sizeof *copy));
    if (copy == NULL) {
        rdp_log_error("malloc: %d", errno);
        return NULL;
    }
    memcpy(&copy->ep, record, sizeof copy->ep);
    copy->previous = __atomic_load_n(points, __ATOMIC_RELAXED);
    __atomic_store_n(points, copy, __ATOMIC_RELEASE);
    return copy;
}

/* The event data of CHANNEL_EVENT_CONNECTED as text: the client need not terminate it. */
static void log_connected(const void *data, UINT length)
{
    char server[256];
    size_t n = 0;
    if (data != NULL) {
        const char *text = static_cast<const char *>(data);
        while (n < length && n < sizeof server - 1 && text[n] != '\0') {
            server[n] = text[n];
            ++n;
        }
    }
    server[n] = '\0';
    rdp_log_info("Connected to server %s", server);
}

static void log_init_event(UINT event, const void *data, UINT length)
{
    rdp_log_debug("event: %u, data size: %u", (unsigned)event, (unsigned)length);
    if (length != 0 && data != NULL)
        rdp_log_dump(data, length, "Data on init");
}

static void terminated(void)
{
    /* IO_CONTROL_STOP and the join; a thread already joined is not waited for again. */
    rdp_stop_io_thread();
    rdp_log_debug("terminated");
}

/* Opens one channel; false when the client refused (the plug-in is then shut down). */
static bool open_channel(bool ex, LPVOID handle, static_channel *channel)
{
    DWORD value = open_handle_of(channel);
    UINT r = client_open(ex, handle, &value, channel->name);
    __atomic_store_n(&channel->open_handle, (uint32_t)value, __ATOMIC_RELAXED);
    rdp_log_debug("pVirtualChannelOpen: %d, name: %s, handle: %u", (int)r, channel->name,
                  (unsigned)value);
    if (r != CHANNEL_RC_OK) {
        rdp_log_error("Fail to open channel: %i", (int)r);
        client_deinit(ex);
        return false;
    }
    return true;
}

static bool close_channel(bool ex, LPVOID handle, const static_channel *channel)
{
    UINT r = client_close(ex, handle, open_handle_of(channel));
    if (r != CHANNEL_RC_OK) {
        rdp_log_error("Fail to close channel: %i", (int)r);
        client_deinit(ex);
        return false;
    }
    return true;
}

/* Closes both channels (each failure logged), stops the plug-in for good and the thread. */
static void deinit_channels(bool ex, LPVOID handle)
{
    const static_channel *const both[] = {&in_channel, &out_channel};
    for (const static_channel *channel : both) {
        UINT r = client_close(ex, handle, open_handle_of(channel));
        if (r != CHANNEL_RC_OK)
            rdp_log_error("VirtualChannelClose: %d", (int)r);
    }
    operate_stop(&rdp_logger);
    rdp_send_command(IO_CONTROL_STOP);
}

#if !BLAST_BUILD
/* ---- each channel on its own: the registration and init events of the RDP builds (the
 * Blast build registers both channels at once, under one callback) ---- */

/* Where the client's record keeps the plug-in options: with the magic number at 48, else
 * (plain entry only) a 56-byte record at 40; NULL otherwise. */
static void *entry_options(const void *record, uint32_t cb_size, bool ex)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(record);
    void *options = NULL;
    uint32_t magic = 0;
    if (cb_size >= ENTRY_SIZE_56)
        memcpy(&magic, bytes + ENTRY_OFFSET_MAGIC, sizeof magic);
    if (magic == FREERDP_CHANNEL_MAGIC_NUMBER)
        memcpy(&options, bytes + ENTRY_OFFSET_EXTENDED_DATA, sizeof options);
    else if (!ex && cb_size == ENTRY_SIZE_56)
        memcpy(&options, bytes + ENTRY_OFFSET_OPTIONS_56, sizeof options);
    return options;
}

/* The registration of "VQNLW3" and "VQNLR3", one call each, whatever the first returns:
 * true when both were accepted. `function` names the entry point in the log. */
static bool register_channels(bool ex, const char *function, entry_copy *copy, LPVOID handle)
{
    CHANNEL_DEF in_def, out_def;
    memset(&in_def, 0, sizeof in_def);
    memset(&out_def, 0, sizeof out_def);
    strcpy(in_def.name, RDP_IN_CHANNEL_NAME);
    in_def.options = RDP_CHANNEL_OPTIONS;
    strcpy(out_def.name, RDP_OUT_CHANNEL_NAME);
    out_def.options = RDP_CHANNEL_OPTIONS;
    UINT r_in, r_out;
#if CHANNEL_ENTRY_EX
    if (ex) {
        r_in = copy->ep.ex.pVirtualChannelInitEx(NULL, NULL, handle, &in_def, 1,
                                                 VIRTUAL_CHANNEL_VERSION_WIN2000,
                                                 rdp_in_channel_init_cb_ex);
        r_out = copy->ep.ex.pVirtualChannelInitEx(NULL, NULL, handle, &out_def, 1,
                                                  VIRTUAL_CHANNEL_VERSION_WIN2000,
                                                  rdp_out_channel_init_cb_ex);
    } else
#endif
    {
        (void)ex;
        (void)handle;
        r_in = copy->ep.plain.pVirtualChannelInit(&init_handle, &in_def, 1,
                                                  VIRTUAL_CHANNEL_VERSION_WIN2000,
                                                  rdp_in_channel_init_cb);
        r_out = copy->ep.plain.pVirtualChannelInit(&init_handle, &out_def, 1,
                                                   VIRTUAL_CHANNEL_VERSION_WIN2000,
                                                   rdp_out_channel_init_cb);
    }
    if (r_in != CHANNEL_RC_OK || r_out != CHANNEL_RC_OK) {
        vq_log_as(&rdp_logger, LOG_LEVEL_ERROR, function, "Fail to initialize channels: %d, %d",
                  (int)r_in, (int)r_out);
        return false;
    }
    return true;
}

/* The init events of one channel: CONNECTED opens it, DISCONNECTED closes it, and
 * TERMINATED on "VQNLR3" stops the I/O thread. */
static void channel_init_event(bool ex, LPVOID handle, UINT event, LPVOID data, UINT length,
                               static_channel *channel)
{
    log_init_event(event, data, length);
    switch (event) {
    case CHANNEL_EVENT_CONNECTED:
        log_connected(data, length);
        open_channel(ex, handle, channel);
        break;
    case CHANNEL_EVENT_DISCONNECTED:
        rdp_end_session();
        close_channel(ex, handle, channel);
        break;
    case CHANNEL_EVENT_TERMINATED:
        if (channel == &out_channel)
            terminated();
        break;
    default:
        break;
    }
}
#endif

/* The user data of a completed or cancelled write: the packet itself, or in the extended
 * form the stream that its writer made. Ours to free in every case, also once the plug-in
 * has stopped. */
static const uint8_t *written_packet(bool ex, void *user_data)
{
#if CHANNEL_ENTRY_EX
    if (ex)
        return Stream_Buffer(static_cast<wStream *>(user_data));
#endif
    (void)ex;
    return static_cast<const uint8_t *>(user_data);
}

static void free_written(bool ex, void *user_data)
{
#if CHANNEL_ENTRY_EX
    if (ex) {
        Stream_Free(static_cast<wStream *>(user_data), TRUE);
        return;
    }
#endif
    (void)ex;
    vq_free(user_data);
}

/* The open events of both channels; `function` names the client's callback in the log. */
static void channel_open_event(bool ex, const char *function, DWORD open_handle, UINT event,
                               LPVOID data, UINT32 length, UINT32 total_length, UINT32 flags)
{
    vq_log_as(&rdp_logger, LOG_LEVEL_DEBUG, function,
              "handle: %u, event: %u, data size: %u, total size: %u, data flags %u",
              (unsigned)open_handle, (unsigned)event, (unsigned)length, (unsigned)total_length,
              (unsigned)flags);
    bool running = operate_check(&rdp_logger) == 1;
    switch (event) {
    case CHANNEL_EVENT_DATA_RECEIVED:
        /* Chunks are appended in arrival order, from either channel: the vqnl headers alone
         * delimit packets. */
        if (running && io_nl_receive(static_cast<const uint8_t *>(data), length) != 0)
            client_deinit(ex);
        break;
    case CHANNEL_EVENT_WRITE_CANCELLED:
    case CHANNEL_EVENT_WRITE_COMPLETE: {
        int r = 0;
        if (running) {
            if (event == CHANNEL_EVENT_WRITE_CANCELLED)
                rdp_log_warning("Write cancelled");
            if (data != NULL)
                r = rdp_report_write_complete(written_packet(ex, data));
        }
        if (data != NULL)
            free_written(ex, data);
        if (r != 0)
            client_deinit(ex);
        break;
    }
    default:
        break;
    }
}

/* ---- plain form ---- */

extern "C" {

BOOL VCAPITYPE VirtualChannelEntry(PCHANNEL_ENTRY_POINTS record)
{
    entry_copy *copy = enter(&entry_points, record);
    if (copy == NULL)
        return 0;

#if BLAST_BUILD
    /* The Blast client hands over no plug-in options: plugin_options stays as it is. */
    set_writer(io_stat_nl_write);
    blast_channel_def defs[2];
    memset(defs, 0, sizeof defs);
    strcpy(defs[0].name, RDP_IN_CHANNEL_NAME);
    defs[0].options = RDP_CHANNEL_OPTIONS;
    strcpy(defs[1].name, RDP_OUT_CHANNEL_NAME);
    defs[1].options = RDP_CHANNEL_OPTIONS;
    blast_channel_init_fn init = reinterpret_cast<blast_channel_init_fn>(
        reinterpret_cast<void (*)(void)>(copy->ep.plain.pVirtualChannelInit));
    UINT r = init(&init_handle, defs, 2, VIRTUAL_CHANNEL_VERSION_WIN2000, rdp_channel_init_cb);
    if (r != CHANNEL_RC_OK) {
        rdp_log_error("Fail to initialize channels: %d", (int)r);
        return 0;
    }
#else
    __atomic_store_n(&plugin_options, entry_options(record, record->cbSize, false),
                     __ATOMIC_RELEASE);
    set_writer(io_stat_nl_write);
    if (!register_channels(false, __func__, copy, NULL))
        return 0;
#endif
    rdp_log_debug("Virtual channels initialized");
    return 1;
}

#if BLAST_BUILD
void VCAPITYPE rdp_channel_init_cb(LPVOID handle, UINT event, LPVOID data, UINT length)
{
    log_init_event(event, data, length);
    switch (event) {
    case CHANNEL_EVENT_CONNECTED:
        log_connected(data, length);
        /* "VQNLR3" is not opened once "VQNLW3" failed. */
        if (open_channel(false, handle, &in_channel))
            open_channel(false, handle, &out_channel);
        break;
    case CHANNEL_EVENT_DISCONNECTED:
        rdp_end_session();
        if (close_channel(false, handle, &in_channel))
            close_channel(false, handle, &out_channel);
        break;
    case CHANNEL_EVENT_TERMINATED:
        terminated();
        break;
    default:
        break;
    }
}
#else
void VCAPITYPE rdp_in_channel_init_cb(LPVOID handle, UINT event, LPVOID data, UINT length)
{
    channel_init_event(false, handle, event, data, length, &in_channel);
}

void VCAPITYPE rdp_out_channel_init_cb(LPVOID handle, UINT event, LPVOID data, UINT length)
{
    channel_init_event(false, handle, event, data, length, &out_channel);
}
#endif

void VCAPITYPE rdp_channel_open_cb(DWORD open_handle, UINT event, LPVOID data, UINT32 length,
                                   UINT32 total_length, UINT32 flags)
{
    channel_open_event(false, __func__, open_handle, event, data, length, total_length, flags);
}

int io_stat_nl_write(void *packet, uint32_t size, void *user_data)
{
    entry_copy *copy = current_entry_points(false);
    UINT r = copy->ep.plain.pVirtualChannelWrite(open_handle_of(&out_channel), packet, size,
                                                 user_data);
    /* Accepted: the client hands the packet back with its completion or cancellation. */
    if (r != CHANNEL_RC_OK)
        vq_free(packet);
    return (int)r;
}

void rdp_deinit(void) { deinit_channels(false, NULL); }

} // extern "C"

/* ---- extended form ---- */

#if CHANNEL_ENTRY_EX

extern "C" {

BOOL VCAPITYPE VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX record, PVOID handle)
{
    entry_copy *copy = enter(&entry_points_ex, record);
    if (copy == NULL)
        return 0;
    __atomic_store_n(&init_handle_ex, handle, __ATOMIC_RELEASE);
    __atomic_store_n(&plugin_options, entry_options(record, record->cbSize, true),
                     __ATOMIC_RELEASE);
    set_writer(io_stat_nl_write_ex);
    if (!register_channels(true, __func__, copy, handle))
        return 0;
    rdp_log_debug("Virtual channels initialized");
    return 1;
}

void VCAPITYPE rdp_in_channel_init_cb_ex(LPVOID user_param, LPVOID handle, UINT event,
                                         LPVOID data, UINT length)
{
    (void)user_param;
    channel_init_event(true, handle, event, data, length, &in_channel);
}

void VCAPITYPE rdp_out_channel_init_cb_ex(LPVOID user_param, LPVOID handle, UINT event,
                                          LPVOID data, UINT length)
{
    (void)user_param;
    channel_init_event(true, handle, event, data, length, &out_channel);
}

void VCAPITYPE rdp_channel_open_cb_ex(LPVOID user_param, DWORD open_handle, UINT event,
                                      LPVOID data, UINT32 length, UINT32 total_length,
                                      UINT32 flags)
{
    (void)user_param;
    channel_open_event(true, __func__, open_handle, event, data, length, total_length, flags);
}

int io_stat_nl_write_ex(void *packet, uint32_t size, void *user_data)
{
    (void)user_data;
    wStream *stream = Stream_New(NULL, size);
    if (stream == NULL) {
        rdp_log_error("unable to create stream");
        vq_free(packet);
        return CHANNEL_RC_NO_MEMORY;
    }
    Stream_Write(stream, packet, size);
    entry_copy *copy = current_entry_points(true);
    UINT r = copy->ep.ex.pVirtualChannelWriteEx(__atomic_load_n(&init_handle_ex, __ATOMIC_ACQUIRE),
                                                open_handle_of(&out_channel),
                                                Stream_Buffer(stream),
                                                (ULONG)Stream_GetPosition(stream), stream);
    if (r != CHANNEL_RC_OK) {
        Stream_Free(stream, TRUE);
        rdp_log_error("unable to write: %u", (unsigned)r);
    }
    /* Its bytes live in the stream now. */
    vq_free(packet);
    return (int)r;
}

void rdp_deinit_ex(void)
{
    deinit_channels(true, __atomic_load_n(&init_handle_ex, __ATOMIC_ACQUIRE));
}

} // extern "C"

#endif /* CHANNEL_ENTRY_EX */
