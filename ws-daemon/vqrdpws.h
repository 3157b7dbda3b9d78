/* The WebSocket bridge daemon: libwebsockets driven by the core event loop on one thread, one
 * bridge per WebSocket connection. */
#ifndef VQ_WS_DAEMON_VQRDPWS_H
#define VQ_WS_DAEMON_VQRDPWS_H

#include <signal.h>
#include <stddef.h>

#include <libwebsockets.h>

#include "evt.h"
#include "log.h"
#include "nlwks.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VQRDPWS_PORT 34543
/* A bridge outlives its closed connection this long while others stay open. */
#define WS_CLOSE_DELAY_SEC 6

/* The one logger of the process. */
extern logger daemon_logger;
/* Set by the stop signals, read at the top of every pass of the main loop. */
extern volatile sig_atomic_t stop_requested;
extern struct lws_context *ws_context;
/* Open connections as the protocol callback counts them. */
extern int ws_connections;

/* Event-loop plug-in: the library's descriptors on the core event loop (default instance). */
extern const lws_plugin_evlib_t fdchan_ws_evlib;

/* WebSocket connections. */
extern const struct lws_protocols ws_protocols[];
int ws_cb(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);
void ws_output_cb(nlwksbr *bridge, void *output_ctx);
/* Run after every pass of the main loop: asks for the writeable notice of each connection
 * whose held output stopped growing (or waited long enough). 1 while output is still held:
 * then the next pass must not wait. */
int ws_release_held(void);
int deferred_close(nlwksbr *bridge);
void deferred_close_cb(evt *ev, int fd, unsigned events, void *bridge);

/* Start-up and main loop. */
void print_usage(const char *program);
int parse_log_level(const char *word);
void sigint_handler(int signal);
void fdchan_ws_run(void);

#ifdef __cplusplus
}
#endif

#endif
