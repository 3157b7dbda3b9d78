/* The static virtual channel binding: the entry points that register "VQNLW3" and
 * "VQNLR3", the init events that open, close and stop, the open events that feed the
 * receive buffer and report write completions, and the packet writers on "VQNLR3". */
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <atomic>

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

#define ENTRY_OFFSET_OPTIONS_56 40 /* options pointer of a 56-byte record without magic */
#define ENTRY_OFFSET_MAGIC 40
#define ENTRY_OFFSET_EXTENDED_DATA 48
#define ENTRY_SIZE_56 56

extern "C" {
int rdp_static_entered = 0;
}

/* The copy of the client's entry points that every later call goes through. A repeated
 * entry call makes a new copy; the older ones stay (the I/O thread may be reading one)
 * and are chained so that they remain reachable. */
struct entry_copy {
    CHANNEL_ENTRY_POINTS ep;
    entry_copy *previous;
};
static std::atomic<entry_copy *> entry_points{nullptr};

/* Written by the init handle's owner during pVirtualChannelInit; nothing reads it. */
static LPVOID init_handle = NULL;

/* Open handles, written by the client's threads on connect and read by the writers on the
 * I/O thread. */
static std::atomic<uint32_t> in_open_handle{RDP_OPEN_HANDLE_NONE};
static std::atomic<uint32_t> out_open_handle{RDP_OPEN_HANDLE_NONE};

#if CHANNEL_ENTRY_EX
struct entry_copy_ex {
    CHANNEL_ENTRY_POINTS_EX ep;
    entry_copy_ex *previous;
};
static std::atomic<entry_copy_ex *> entry_points_ex{nullptr};
static std::atomic<LPVOID> init_handle_ex{nullptr};
#endif

/* Reads a field of the client's record at a byte offset (no alignment assumed). */
template <class T> static T entry_field(const void *record, size_t offset)
{
    T value;
    memcpy(&value, static_cast<const uint8_t *>(record) + offset, sizeof value);
    return value;
}

[[maybe_unused]] static bool has_magic(const void *record, uint32_t cb_size)
{
    return cb_size >= ENTRY_SIZE_56 &&
           entry_field<uint32_t>(record, ENTRY_OFFSET_MAGIC) == FREERDP_CHANNEL_MAGIC_NUMBER;
}

[[maybe_unused]] static void set_plugin_options(void *options)
{
    __atomic_store_n(&plugin_options, options, __ATOMIC_RELEASE);
}

static void set_writer(io_nl_write_cb writer)
{
    __atomic_store_n(&io_nl_write, writer, __ATOMIC_RELEASE);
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

/* ---- shared by the plain and the extended form ----
 * Each form is a class with the client calls of its record: open(init handle, &open handle,
 * name), close(init handle, open handle), deinit(). */

/* Opens one channel; false when the client refused (the plug-in is then shut down). */
template <class Form>
static bool open_channel(LPVOID handle, const char *name, std::atomic<uint32_t> &open_handle)
{
    DWORD value = open_handle.load(std::memory_order_relaxed);
    UINT r = Form::open(handle, &value, name);
    open_handle.store(value, std::memory_order_relaxed);
    rdp_log_debug("pVirtualChannelOpen: %d, name: %s, handle: %u", (int)r, name,
                  (unsigned)value);
    if (r != CHANNEL_RC_OK) {
        rdp_log_error("Fail to open channel: %i", (int)r);
        Form::deinit();
        return false;
    }
    return true;
}

template <class Form>
static bool close_channel(LPVOID handle, std::atomic<uint32_t> &open_handle)
{
    UINT r = Form::close(handle, open_handle.load(std::memory_order_relaxed));
    if (r != CHANNEL_RC_OK) {
        rdp_log_error("Fail to close channel: %i", (int)r);
        Form::deinit();
        return false;
    }
    return true;
}

/* Closes both channels (each failure logged), stops the plug-in for good and the thread. */
template <class Form> static void deinit_channels(LPVOID handle)
{
    for (std::atomic<uint32_t> *open_handle : {&in_open_handle, &out_open_handle}) {
        UINT r = Form::close(handle, open_handle->load(std::memory_order_relaxed));
        if (r != CHANNEL_RC_OK)
            rdp_log_error("VirtualChannelClose: %d", (int)r);
    }
    operate_stop(&rdp_logger);
    rdp_send_command(IO_CONTROL_STOP);
}

/* The start of an entry call: starts the plug-in and keeps a copy of the client's record
 * (a repeated entry call keeps the older copies reachable through previous). NULL when
 * either fails. */
template <class Copy, class Record>
static Copy *enter(std::atomic<Copy *> &points, const Record *record)
{
    if (rdp_init() != 0)
        return NULL;
    __atomic_store_n(&rdp_static_entered, 1, __ATOMIC_RELEASE);
    Copy *copy = static_cast<Copy *>(vq_malloc(sizeof(Copy)));
    if (copy == NULL) {
        rdp_log_error("malloc: %d", errno);
        return NULL;
    }
    memcpy(&copy->ep, record, sizeof copy->ep);
    copy->previous = points.load(std::memory_order_relaxed);
    points.store(copy, std::memory_order_release);
    return copy;
}

/* The definitions of "VQNLW3" and "VQNLR3" as both forms register them. */
[[maybe_unused]] static void channel_defs(CHANNEL_DEF *in_def, CHANNEL_DEF *out_def)
{
    memset(in_def, 0, sizeof *in_def);
    memset(out_def, 0, sizeof *out_def);
    strcpy(in_def->name, RDP_IN_CHANNEL_NAME);
    in_def->options = RDP_CHANNEL_OPTIONS;
    strcpy(out_def->name, RDP_OUT_CHANNEL_NAME);
    out_def->options = RDP_CHANNEL_OPTIONS;
}

/* The init events of one channel: CONNECTED opens it, DISCONNECTED closes it, and
 * TERMINATED on "VQNLR3" stops the I/O thread. */
template <class Form>
[[maybe_unused]] static void channel_init_event(LPVOID handle, UINT event, LPVOID data,
                                                UINT length, const char *name,
                                                std::atomic<uint32_t> &open_handle,
                                                bool out_channel)
{
    log_init_event(event, data, length);
    switch (event) {
    case CHANNEL_EVENT_CONNECTED:
        log_connected(data, length);
        open_channel<Form>(handle, name, open_handle);
        break;
    case CHANNEL_EVENT_DISCONNECTED:
        rdp_end_session();
        close_channel<Form>(handle, open_handle);
        break;
    case CHANNEL_EVENT_TERMINATED:
        if (out_channel)
            terminated();
        break;
    default:
        break;
    }
}

/* The open events' common part: logs the event and appends received data while the
 * plug-in runs. Returns whether it runs; function names the client's callback. */
template <class Form>
static bool channel_open_event(const char *function, DWORD open_handle, UINT event, LPVOID data,
                               UINT32 length, UINT32 total_length, UINT32 flags)
{
    vq_log_as(&rdp_logger, LOG_LEVEL_DEBUG, function,
              "handle: %u, event: %u, data size: %u, total size: %u, data flags %u",
              (unsigned)open_handle, (unsigned)event, (unsigned)length, (unsigned)total_length,
              (unsigned)flags);
    bool running = operate_check(&rdp_logger) == 1;
    /* Chunks are appended in arrival order, from either channel: the vqnl headers alone
     * delimit packets. */
    if (event == CHANNEL_EVENT_DATA_RECEIVED && running &&
        io_nl_receive(static_cast<const uint8_t *>(data), length) != 0)
        Form::deinit();
    return running;
}

/* ---- plain form ---- */

struct plain_form {
    static UINT open(LPVOID handle, DWORD *open_handle, const char *name)
    {
        entry_copy *copy = entry_points.load(std::memory_order_acquire);
        return copy->ep.pVirtualChannelOpen(handle, open_handle, const_cast<PCHAR>(name),
                                            rdp_channel_open_cb);
    }
    /* The plain close takes the open handle alone. */
    static UINT close(LPVOID, DWORD open_handle)
    {
        entry_copy *copy = entry_points.load(std::memory_order_acquire);
        return copy->ep.pVirtualChannelClose(open_handle);
    }
    static void deinit(void) { rdp_deinit(); }
};

extern "C" {

BOOL VCAPITYPE VirtualChannelEntry(PCHANNEL_ENTRY_POINTS record)
{
    entry_copy *copy = enter(entry_points, record);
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
        reinterpret_cast<void (*)(void)>(copy->ep.pVirtualChannelInit));
    UINT r = init(&init_handle, defs, 2, VIRTUAL_CHANNEL_VERSION_WIN2000, rdp_channel_init_cb);
    if (r != CHANNEL_RC_OK) {
        rdp_log_error("Fail to initialize channels: %d", (int)r);
        return 0;
    }
#else
    uint32_t cb_size = record->cbSize;
    void *options = NULL;
    if (has_magic(record, cb_size))
        options = entry_field<void *>(record, ENTRY_OFFSET_EXTENDED_DATA);
    else if (cb_size == ENTRY_SIZE_56)
        options = entry_field<void *>(record, ENTRY_OFFSET_OPTIONS_56);
    set_plugin_options(options);
    set_writer(io_stat_nl_write);

    CHANNEL_DEF in_def, out_def;
    channel_defs(&in_def, &out_def);
    /* Both registrations are made whatever the first one returns. */
    UINT r_in = copy->ep.pVirtualChannelInit(&init_handle, &in_def, 1,
                                             VIRTUAL_CHANNEL_VERSION_WIN2000,
                                             rdp_in_channel_init_cb);
    UINT r_out = copy->ep.pVirtualChannelInit(&init_handle, &out_def, 1,
                                              VIRTUAL_CHANNEL_VERSION_WIN2000,
                                              rdp_out_channel_init_cb);
    if (r_in != CHANNEL_RC_OK || r_out != CHANNEL_RC_OK) {
        rdp_log_error("Fail to initialize channels: %d, %d", (int)r_in, (int)r_out);
        return 0;
    }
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
        if (open_channel<plain_form>(handle, RDP_IN_CHANNEL_NAME, in_open_handle))
            open_channel<plain_form>(handle, RDP_OUT_CHANNEL_NAME, out_open_handle);
        break;
    case CHANNEL_EVENT_DISCONNECTED:
        rdp_end_session();
        if (close_channel<plain_form>(handle, in_open_handle))
            close_channel<plain_form>(handle, out_open_handle);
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
    channel_init_event<plain_form>(handle, event, data, length, RDP_IN_CHANNEL_NAME,
                                   in_open_handle, false);
}

void VCAPITYPE rdp_out_channel_init_cb(LPVOID handle, UINT event, LPVOID data, UINT length)
{
    channel_init_event<plain_form>(handle, event, data, length, RDP_OUT_CHANNEL_NAME,
                                   out_open_handle, true);
}
#endif

void VCAPITYPE rdp_channel_open_cb(DWORD open_handle, UINT event, LPVOID data, UINT32 length,
                                   UINT32 total_length, UINT32 flags)
{
    bool running = channel_open_event<plain_form>(__func__, open_handle, event, data, length,
                                                  total_length, flags);
    switch (event) {
    case CHANNEL_EVENT_WRITE_CANCELLED:
    case CHANNEL_EVENT_WRITE_COMPLETE:
        /* The event data is the packet handed to the client: ours to free in every case,
         * also once the plug-in has stopped. */
        if (running) {
            if (event == CHANNEL_EVENT_WRITE_CANCELLED)
                rdp_log_warning("Write cancelled");
            int r = rdp_report_write_complete(static_cast<const uint8_t *>(data));
            vq_free(data);
            if (r != 0)
                rdp_deinit();
            break;
        }
        vq_free(data);
        break;
    default:
        break;
    }
}

int io_stat_nl_write(void *packet, uint32_t size, void *user_data)
{
    entry_copy *copy = entry_points.load(std::memory_order_acquire);
    UINT r = copy->ep.pVirtualChannelWrite(out_open_handle.load(std::memory_order_relaxed),
                                           packet, size, user_data);
    /* Accepted: the client hands the packet back with its completion or cancellation. */
    if (r != CHANNEL_RC_OK)
        vq_free(packet);
    return (int)r;
}

void rdp_deinit(void) { deinit_channels<plain_form>(NULL); }

/* ---- extended form ---- */

#if CHANNEL_ENTRY_EX

/* The extended calls name the init handle the entry call was given. */
struct extended_form {
    static UINT open(LPVOID handle, DWORD *open_handle, const char *name)
    {
        entry_copy_ex *copy = entry_points_ex.load(std::memory_order_acquire);
        return copy->ep.pVirtualChannelOpenEx(handle, open_handle, const_cast<PCHAR>(name),
                                              rdp_channel_open_cb_ex);
    }
    static UINT close(LPVOID handle, DWORD open_handle)
    {
        entry_copy_ex *copy = entry_points_ex.load(std::memory_order_acquire);
        return copy->ep.pVirtualChannelCloseEx(handle, open_handle);
    }
    static void deinit(void) { rdp_deinit_ex(); }
};

BOOL VCAPITYPE VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX record, PVOID handle)
{
    entry_copy_ex *copy = enter(entry_points_ex, record);
    if (copy == NULL)
        return 0;
    init_handle_ex.store(handle, std::memory_order_release);

    /* Options only from a record that carries the magic number. */
    uint32_t cb_size = record->cbSize;
    set_plugin_options(has_magic(record, cb_size)
                           ? entry_field<void *>(record, ENTRY_OFFSET_EXTENDED_DATA)
                           : NULL);
    set_writer(io_stat_nl_write_ex);

    CHANNEL_DEF in_def, out_def;
    channel_defs(&in_def, &out_def);
    UINT r_in = copy->ep.pVirtualChannelInitEx(NULL, NULL, handle, &in_def, 1,
                                               VIRTUAL_CHANNEL_VERSION_WIN2000,
                                               rdp_in_channel_init_cb_ex);
    UINT r_out = copy->ep.pVirtualChannelInitEx(NULL, NULL, handle, &out_def, 1,
                                                VIRTUAL_CHANNEL_VERSION_WIN2000,
                                                rdp_out_channel_init_cb_ex);
    if (r_in != CHANNEL_RC_OK || r_out != CHANNEL_RC_OK) {
        rdp_log_error("Fail to initialize channels: %d, %d", (int)r_in, (int)r_out);
        return 0;
    }
    rdp_log_debug("Virtual channels initialized");
    return 1;
}

void VCAPITYPE rdp_in_channel_init_cb_ex(LPVOID user_param, LPVOID handle, UINT event,
                                         LPVOID data, UINT length)
{
    (void)user_param;
    channel_init_event<extended_form>(handle, event, data, length, RDP_IN_CHANNEL_NAME,
                                      in_open_handle, false);
}

void VCAPITYPE rdp_out_channel_init_cb_ex(LPVOID user_param, LPVOID handle, UINT event,
                                          LPVOID data, UINT length)
{
    (void)user_param;
    channel_init_event<extended_form>(handle, event, data, length, RDP_OUT_CHANNEL_NAME,
                                      out_open_handle, true);
}

void VCAPITYPE rdp_channel_open_cb_ex(LPVOID user_param, DWORD open_handle, UINT event,
                                      LPVOID data, UINT32 length, UINT32 total_length,
                                      UINT32 flags)
{
    (void)user_param;
    bool running = channel_open_event<extended_form>(__func__, open_handle, event, data, length,
                                                     total_length, flags);
    switch (event) {
    case CHANNEL_EVENT_WRITE_CANCELLED:
    case CHANNEL_EVENT_WRITE_COMPLETE: {
        /* The event data is the stream made by the extended writer. */
        wStream *stream = static_cast<wStream *>(data);
        int r = 0;
        if (running) {
            if (event == CHANNEL_EVENT_WRITE_CANCELLED)
                rdp_log_warning("Write cancelled");
            if (stream != NULL)
                r = rdp_report_write_complete(Stream_Buffer(stream));
        }
        if (stream != NULL)
            Stream_Free(stream, TRUE);
        if (r != 0)
            rdp_deinit_ex();
        break;
    }
    default:
        break;
    }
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
    entry_copy_ex *copy = entry_points_ex.load(std::memory_order_acquire);
    UINT r = copy->ep.pVirtualChannelWriteEx(init_handle_ex.load(std::memory_order_acquire),
                                             out_open_handle.load(std::memory_order_relaxed),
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
    deinit_channels<extended_form>(init_handle_ex.load(std::memory_order_acquire));
}

#endif /* CHANNEL_ENTRY_EX */

} // extern "C"
