/* The short exchange with applications 33000 and 4001 before their OPEN is answered:
 * hello, the application's answer, option records, one answer record, then ACK 0.
 * I/O thread only. */
#include <string.h>

#include "nlhandshake.h"
#include "vqrdpbr-internal.h"

static const char VQ_SRC[] = "vqrdpbr";


extern "C" char **environ;

static bool io_plugin_write_record(nl_channel *channel, uint32_t type, uint32_t length)
{
    uint8_t header[PLUGIN_OPTION_HEADER_SIZE];
    nlhandshake_put_record(header, type, length);
    return io_channel_write(channel, header, sizeof header);
}

static bool io_plugin_send_device(nl_channel *channel, const char *option)
{
    size_t len = strlen(option);
    return io_plugin_write_record(channel, PLUGIN_OPTION_DEVICE, (uint32_t)(len + 8)) &&
           io_channel_write(channel, option, len);
}

/* The device records for application 33000: every plug-in option that begins with "usb",
 * then the end record with their count. */
static bool io_plugin_send_devices(nl_channel *channel)
{
    uint32_t count = 0;
    const void *options = __atomic_load_n(&plugin_options, __ATOMIC_ACQUIRE);
#if defined(LEGACY_PLUGIN_DATA) && LEGACY_PLUGIN_DATA
    /* The legacy client's records, back to back, each as long as its size field says, up
     * to a size of 0. Fields are copied out: a record size need not keep them aligned. */
    const uint8_t *record = static_cast<const uint8_t *>(options);
    while (record != NULL) {
        uint16_t size;
        memcpy(&size, record, sizeof size);
        if (size == 0)
            break;
        const char *option;
        memcpy(&option, record + 8, sizeof option);
        if (option != NULL && strncmp(option, "usb", 3) == 0) {
            if (!io_plugin_send_device(channel, option))
                return false;
            ++count;
        }
        record += size;
    }
#else
    /* The argument vector the client handed over; its first entry is never looked at. */
    const plugin_argv *args = static_cast<const plugin_argv *>(options);
    if (args != NULL && args->argv != NULL) {
        for (int32_t i = 1; i < args->argc; ++i) {
            const char *option = args->argv[i];
            if (option == NULL || strncmp(option, "usb", 3) != 0)
                continue;
            if (!io_plugin_send_device(channel, option))
                return false;
            ++count;
        }
    }
#endif
    uint8_t body[4];
    nl_put_le32(body, count);
    if (!io_plugin_write_record(channel, PLUGIN_OPTION_END, 12) ||
        !io_channel_write(channel, body, sizeof body))
        return false;
    rdp_log_info("Total: %u", (unsigned)count);
    return true;
}

/* The process environment for application 4001: one string-list record with every
 * string and its zero byte, then an empty end record. The strings are gathered in one
 * pass, so the length sent always matches the bytes sent even if the environment
 * changes meanwhile. */
static bool io_plugin_send_environment(nl_channel *channel)
{
    iobuf *strings = iobuf_create();
    if (strings == NULL)
        return false;
    uint32_t length = 0;
    bool ok = true;
    for (char **env = environ; env != NULL && *env != NULL; ++env) {
        size_t len = strlen(*env) + 1;
        if (iobuf_write(strings, *env, len) != len) {
            ok = false;
            break;
        }
        length += (uint32_t)len;
    }
    ok = ok && io_plugin_write_record(channel, PLUGIN_OPTION_STRING_LIST, length) &&
         io_channel_write(channel, iobuf_rptr(strings), iobuf_size(strings)) &&
         io_plugin_write_record(channel, PLUGIN_OPTION_END, 0);
    iobuf_destroy(strings);
    return ok;
}

/* A failure during the handshake: handled like any socket failure in these states, by
 * a plain reconnect. */
static void io_plugin_failed(nl_channel *channel)
{
    if (channel->api_failed)
        io_channel_failed(channel, channel->api_where, channel->api_error);
    else
        io_channel_failed(channel, FDCHAN_ERROR_API, -1);
}

extern "C" {

void io_plugin_handshake(nl_channel *channel)
{
    uint8_t hello[PLUGIN_HELLO_SIZE];
    nlhandshake_put_hello(hello, VQRDPBR_VERSION);
    if (!io_channel_write(channel, hello, sizeof hello)) {
        io_plugin_failed(channel);
        return;
    }
    rdp_log_debug("Start");
    channel->plugin_state = PLUGIN_STATE_HANDSHAKE;
    if (!io_channel_read(channel, io_plugin_cb))
        io_plugin_failed(channel);
}

int io_plugin_filter(fdchan *ch, int direction, iobuf *src, iobuf *dst, void *filter_context)
{
    (void)direction;
    nl_channel *channel = static_cast<nl_channel *>(filter_context);
    int waiting = NLHANDSHAKE_RELAY;
    if (channel->plugin_state <= PLUGIN_STATE_HANDSHAKE)
        waiting = NLHANDSHAKE_HELLO;
    else if (channel->plugin_state == PLUGIN_STATE_OPTIONS)
        waiting = NLHANDSHAKE_ANSWER;
    return nlhandshake_cut(ch, waiting, channel->app_id, src, dst);
}

void io_plugin_cb(fdchan *ch, const uint8_t *data, size_t size, void *context)
{
    (void)ch;
    (void)size;
    nl_channel *channel = static_cast<nl_channel *>(context);
    switch (channel->plugin_state) {
    case PLUGIN_STATE_HANDSHAKE: {
        char version[PLUGIN_HELLO_VERSION_SIZE + 1];
        if (nlhandshake_get_hello(data, version) != 0) {
            rdp_log_warning("Daemon version %s don't support plugin options", version);
            io_plain_reconnect(channel);
            return;
        }
        rdp_log_debug("Daemon version %s", version);
        bool sent = true;
        if (channel->app_id == APP_ID_USB)
            sent = io_plugin_send_devices(channel);
        else if (channel->app_id == APP_ID_ENVIRONMENT)
            sent = io_plugin_send_environment(channel);
        if (!sent || !io_channel_read(channel, io_plugin_cb)) {
            io_plugin_failed(channel);
            return;
        }
        channel->plugin_state = PLUGIN_STATE_OPTIONS;
        break;
    }
    case PLUGIN_STATE_OPTIONS:
        rdp_log_debug("Plugin options successful");
        channel->plugin_state = PLUGIN_STATE_READY;
        io_channel_start(channel);
        break;
    default:
        rdp_log_error("Unsupported state: %i", (int)channel->plugin_state);
        break;
    }
}

} // extern "C"
