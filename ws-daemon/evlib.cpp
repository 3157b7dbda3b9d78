// The custom event library handed to libwebsockets: it reports which of its descriptors it
// wants watched, we register them on the core event loop, and readiness goes back to it
// through lws_service_fd. So WebSocket sockets, application sockets and close timers share
// the daemon's one select loop.
#include <poll.h>
#include <stdint.h>

#include "assert-log.h"
#include "vqrdpws.h"

static const char VQ_SRC[] = "evlib";

namespace {

unsigned directions_of(int pollbits)
{
    unsigned dirs = 0;
    if (pollbits & POLLIN)
        dirs |= EVT_EVENT_READ;
    if (pollbits & POLLOUT)
        dirs |= EVT_EVENT_WRITE;
    return dirs;
}

short pollbits_of(unsigned dirs)
{
    short bits = 0;
    if (dirs & EVT_EVENT_READ)
        bits |= POLLIN;
    if (dirs & EVT_EVENT_WRITE)
        bits |= POLLOUT;
    return bits;
}

// The registration's context is its own direction set, not a pointer: the library finds its
// connection from the descriptor.
void *context_of(unsigned dirs)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(dirs));
}

} // namespace

// Readiness of one registration: handed back to the library with the directions that
// registration asked for.
static void fdchan_ws_cb(evt *, int fd, unsigned fired, void *context)
{
    // The library's hang-up handling tests revents against events: both must be real.
    struct lws_pollfd pfd;
    pfd.fd = fd;
    pfd.events = pollbits_of(static_cast<unsigned>(reinterpret_cast<uintptr_t>(context)));
    pfd.revents = pollbits_of(fired);
    if (lws_service_fd(ws_context, &pfd) < 0)
        vq_log_debug(&daemon_logger, "skipping internal error");
}

static int fdchan_ws_add_fd(int fd, int pollbits)
{
    unsigned dirs = directions_of(pollbits);
    int rc = evt_add(NULL, fd, dirs, fdchan_ws_cb, context_of(dirs));
    if (rc != 0) {
        // Descriptors at or above FD_SETSIZE end here: the library then drops the connection.
        vq_log_error(&daemon_logger, "unable to add an event: %i", rc);
        if (fd >= EVT_FD_LIMIT) {
            // The library chose the number, so no retry: lingering sockets give lower ones
            // back for the next client.
            unsigned freed = nlwksbr_reclaim_lingering(EVT_FD_LIMIT / 32);
            vq_log_warning(&daemon_logger,
                           "connection refused: descriptor %d is past the loop's limit, %u "
                           "lingering sockets closed", fd, freed);
        }
        return 1;
    }
    return 0;
}

static int fdchan_ws_del_fd(int fd)
{
    evt_del(NULL, fd, EVT_EVENT_READ | EVT_EVENT_WRITE);
    return 0;
}

static int fdchan_ws_change_fd(int fd, int add, int remove)
{
    unsigned del_dirs = directions_of(remove);
    if (del_dirs != 0)
        evt_del(NULL, fd, del_dirs);
    unsigned add_dirs = directions_of(add);
    int rc = evt_add(NULL, fd, add_dirs, fdchan_ws_cb, context_of(add_dirs));
    if (rc != 0) {
        vq_log_error(&daemon_logger, "unable to add an event: %i", rc);
        return 1;
    }
    return 0;
}

static int fdchan_ws_accept(struct lws *wsi)
{
    int fd = lws_get_socket_fd(wsi);
    nlwksbr_budget_descriptor(fd);
    return fdchan_ws_add_fd(fd, POLLIN);
}

static void fdchan_ws_io(struct lws *wsi, unsigned int flags)
{
    int bits = 0;
    if (flags & LWS_EV_READ)
        bits |= POLLIN;
    if (flags & LWS_EV_WRITE)
        bits |= POLLOUT;
    if (flags & LWS_EV_START)
        (void)fdchan_ws_change_fd(lws_get_socket_fd(wsi), bits, 0);
    else
        (void)fdchan_ws_change_fd(lws_get_socket_fd(wsi), 0, bits);
}

// 0: the library completes the close at once; anything else would leave the connection
// waiting for a close that never finishes.
static int fdchan_ws_close(struct lws *wsi)
{
    return fdchan_ws_del_fd(lws_get_socket_fd(wsi));
}

static const struct lws_event_loop_ops fdchan_ws_ops = {
    /* name */ "fdchan",
    /* init_context */ NULL,
    /* destroy_context1 */ NULL,
    /* destroy_context2 */ NULL,
    /* init_vhost_listen_wsi */ fdchan_ws_accept,
    /* init_pt */ NULL,
    /* wsi_logical_close */ fdchan_ws_close,
    /* check_client_connect_ok */ NULL,
    /* close_handle_manually */ NULL,
    /* sock_accept */ fdchan_ws_accept,
    /* io */ fdchan_ws_io,
    /* run_pt */ NULL,
    /* destroy_pt */ NULL,
    /* destroy_wsi */ NULL,
    /* foreign_thread */ NULL,
    /* flags: not a poll library, nothing to destroy last */ 0,
    /* evlib_size_ctx */ 0,
    /* evlib_size_pt */ 0,
    /* evlib_size_vh */ 0,
    /* evlib_size_wsi */ 0,
};

// The library does not compare the build text of an event library handed over in the
// creation record (only of plug-ins it loads from disk), so this text is informative.
extern "C" const lws_plugin_evlib_t fdchan_ws_evlib = {
    /* hdr */ {"fdchan event loop", "lws_evlib_plugin", "v4.3.2", LWS_PLUGIN_API_MAGIC},
    /* ops */ &fdchan_ws_ops,
};
