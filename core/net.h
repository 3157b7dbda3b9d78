/* Non-blocking stream connects with a completion callback, UNIX and TCP listeners. */
#ifndef VQ_CORE_NET_H
#define VQ_CORE_NET_H

#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "evt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* status 0 hands fd over; otherwise fd is already closed. May run before the connect returns. */
typedef void (*net_connect_result_cb)(int status, int fd, void *context);
typedef void (*net_accept_cb)(evt *ev, int error, int fd);

typedef struct net_connect_ctx {
    net_connect_result_cb cb;
    void *context;
} net_connect_ctx;

/* Connects return 0 (done or pending) or a positive errno (no callback then). Listeners and
 * accepts as well treat a socket numbered at or above EVT_FD_LIMIT, which the loop could not
 * watch, as no socket at all: closed at once and reported as EMFILE. */
int net_connect(int family, evt *ev, const struct sockaddr *addr, uint32_t addrlen,
                net_connect_result_cb cb, void *context);
int __net_connect_unix(int abstract, evt *ev, const char *name, net_connect_result_cb cb,
                       void *context);
/* Listeners return the listening descriptor or a negative errno. */
int __net_listen_unix(int abstract, evt *ev, const char *name, mode_t mode, net_accept_cb cb);
int net_listen_tcp(evt *ev, uint16_t port, net_accept_cb cb);
int net_listen_tcp_localhost(evt *ev, uint16_t port, net_accept_cb cb);

/* 0 or a positive errno; log through lg when it is not NULL. */
int socket_set_nonblock(int fd, struct logger *lg);
int socket_set_options_tcp(int fd, struct logger *lg);
int check_connection(int fd, struct logger *lg);

#define net_connect_unix(ev, path, cb, ctx) __net_connect_unix(0, ev, path, cb, ctx)
#define net_connect_abstract(ev, name, cb, ctx) __net_connect_unix(1, ev, name, cb, ctx)
#define net_listen_unix(ev, path, mode, cb) __net_listen_unix(0, ev, path, mode, cb)
#define net_listen_abstract(ev, name, cb) __net_listen_unix(1, ev, name, 0, cb)

#ifdef __cplusplus
}
#endif

#endif
