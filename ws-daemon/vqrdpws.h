/* The WebSocket bridge daemon: libwebsockets driven by the core event loop on one thread, one
 * bridge per WebSocket connection. */
#ifndef VQ_WS_DAEMON_VQRDPWS_H
#define VQ_WS_DAEMON_VQRDPWS_H

#include <stddef.h>

#include <libwebsockets.h>

#include "evt.h"
#include "log.h"
#include "nlwks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the files of the daemon share; everything else is private to its file. */

/* The one logger of the process. */
extern logger daemon_logger;
extern struct lws_context *ws_context;

/* Event-loop plug-in: the library's descriptors on the core event loop (default instance). */
extern const lws_plugin_evlib_t fdchan_ws_evlib;

/* WebSocket connections. */
extern const struct lws_protocols ws_protocols[];
/* Run after every pass of the main loop: asks for the writeable notice of each connection
 * whose held output stopped growing (or waited long enough). 1 while output is still held:
 * then the next pass must not wait. */
int ws_release_held(void);

#ifdef __cplusplus
}
#endif

#endif
