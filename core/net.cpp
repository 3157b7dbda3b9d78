/*
 * Opens listening and connecting stream sockets over TCP/IPv4 and UNIX names (file paths or
 * abstract) and ties them to the evt event loop. Every new socket is made non-blocking, and TCP
 * ones also get reuse-address, keep-alive and no-delay. A descriptor at or above EVT_FD_LIMIT is
 * closed at once and reported as EMFILE. A listener registers a read handler whose context carries
 * the caller's net_accept_cb, and each readiness accepts one connection and hands it to that
 * callback. A connect still in progress registers a write handler with a heap record of the result
 * callback and its context, and the handler frees it after reporting.
 */
#include "net.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "fd-helpers.h"
#include "internal.h"

static const char VQ_SRC[] = "net";

namespace {

// Queue length of pending connections passed to listen for every listener, UNIX and TCP alike.
constexpr int LISTEN_BACKLOG = 128;
constexpr size_t PEER_HOST_SIZE = 128;
// Room for a numeric service string: a port has at most five digits, plus the terminating zero.
constexpr size_t PEER_PORT_SIZE = 8;
// Size of sun_path taken from the type alone; sizeof does not evaluate its operand, so the null
// pointer is never dereferenced.
constexpr size_t UNIX_PATH_SIZE = sizeof(((struct sockaddr_un *)nullptr)->sun_path);

// Every caller is already on a failure path or done with fd, so a close error is only logged, not
// returned.
void close_socket(int fd, logger *lg)
{
    int error = vq_close(fd);
    if (error != 0)
        vq_log_error(lg, "close: %d", error);
}

// A new stream socket, or -errno. One the event loop could not watch is closed at once and
// reported as EMFILE, as if the process had run out of descriptors: for this loop it has.
// The failure is logged in the name of function, the caller.
int open_socket(int family, logger *lg, const char *function)
{
    int fd = socket(family, SOCK_STREAM, 0);
    // errno is saved before close_socket on the limit path can overwrite it.
    int e = errno;
    if (fd >= EVT_FD_LIMIT) {
        close_socket(fd, lg);
        fd = -1;
        e = EMFILE;
    }
    if (fd < 0) {
        vq_log_as(lg, LOG_LEVEL_ERROR, function, "socket: %d", e);
        return -e;
    }
    return fd;
}

// Fills addr with a UNIX name of len characters (abstract: a zero byte first) and returns
// the address length, which never counts a terminating zero.
socklen_t unix_address(struct sockaddr_un *addr, int flag, const char *name, size_t len)
{
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // For an abstract name flag is 1, so sun_path[0] keeps the zero from memset; e.g. "ctl" fills
    // bytes 1 to 3 and the length is offsetof(sun_path) + 4.
    memcpy(addr->sun_path + flag, name, len);
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + (size_t)flag + len);
}

// The accept callback rides in the event loop's void * context and is turned back into a function
// pointer in the handlers.
void *accept_context(net_accept_cb cb) { return reinterpret_cast<void *>(cb); }

net_accept_cb accept_callback(void *context) { return reinterpret_cast<net_accept_cb>(context); }

} // namespace

static void net_connect_cb(evt *ev, int fd, unsigned events, void *context)
{
    vq_assert_text(events == EVT_EVENT_WRITE, "events == EVT_EVENT_WRITE");
    net_connect_ctx *rec = static_cast<net_connect_ctx *>(context);
    logger *lg = evt_get_logger(ev);

    // The write event fires once the connect has finished either way, so the registration is
    // removed before reporting.
    evt_del(ev, fd, EVT_EVENT_WRITE);
    // SO_ERROR separates success (0) from a failed asynchronous connect; on failure the descriptor
    // is closed before the callback sees its number.
    int status = check_connection(fd, lg);
    if (status != 0)
        close_socket(fd, lg);
    rec->cb(status, fd, rec->context);
    // The record allocated by net_connect ends here, after its callback has run.
    vq_free(rec);
}

// Accepts one connection into peer (*peer_len bytes, updated): the new descriptor, or -1 with
// *error set. A descriptor the loop could not watch is closed and counts as EMFILE.
static int net_accept(int fd, struct sockaddr *peer, socklen_t *peer_len, int *error, logger *lg)
{
    int nfd = accept(fd, peer, peer_len);
    if (nfd < 0) {
        *error = errno;
        return -1;
    }
    if (nfd >= EVT_FD_LIMIT) {
        close_socket(nfd, lg);
        *error = EMFILE;
        return -1;
    }
    *error = 0;
    return nfd;
}

static void net_listen_unix_cb(evt *ev, int fd, unsigned events, void *context)
{
    vq_assert_text(events == EVT_EVENT_READ, "events == EVT_EVENT_READ");
    logger *lg = evt_get_logger(ev);
    struct sockaddr_un peer;
    socklen_t peer_len = sizeof peer;
    int error;
    int nfd = net_accept(fd, reinterpret_cast<struct sockaddr *>(&peer), &peer_len, &error, lg);
    if (nfd < 0)
        vq_log_error(lg, "accept: %d", error);
    else
        error = socket_set_nonblock(nfd, lg);
    // The callback always runs: with nfd -1 and the accept error, or with the new descriptor and
    // the result of making it non-blocking.
    accept_callback(context)(ev, error, nfd);
}

static void net_listen_tcp_cb(evt *ev, int fd, unsigned events, void *context)
{
    vq_assert_text(events == EVT_EVENT_READ, "events == EVT_EVENT_READ");
    logger *lg = evt_get_logger(ev);
    struct sockaddr_in peer;
    socklen_t peer_len = sizeof peer;
    int error;
    int nfd = net_accept(fd, reinterpret_cast<struct sockaddr *>(&peer), &peer_len, &error, lg);
    if (nfd < 0) {
        vq_log_error(lg, "accept: %d", error);
        accept_callback(context)(ev, error, nfd);
        return;
    }

    const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(&peer);
    char host[PEER_HOST_SIZE];
    char port[PEER_PORT_SIZE];
    // Two lookups: the host with default flags, which may resolve a name, and the port with
    // NI_NUMERICSERV so it stays digits.
    int r = getnameinfo(sa, peer_len, host, sizeof host, NULL, 0, 0);
    if (r != 0) {
        if (r == EAI_OVERFLOW)
            vq_log_warning(lg, "Host name is longer than %d bytes", (int)sizeof host);
        strcpy(host, "unknown");
    }
    r = getnameinfo(sa, peer_len, NULL, 0, port, sizeof port, NI_NUMERICSERV);
    if (r != 0) {
        if (r == EAI_OVERFLOW)
            vq_log_warning(lg, "Port is longer than %d bytes", (int)sizeof port);
        strcpy(port, "unknown");
    }
    vq_log_debug(lg, "Connected peer from %s:%s", host, port);
    // The callback gets the descriptor together with the first setup error, if any.
    error = socket_set_nonblock(nfd, lg);
    if (error == 0)
        error = socket_set_options_tcp(nfd, lg);
    accept_callback(context)(ev, error, nfd);
}

static int net_listen(int family, evt *ev, const struct sockaddr *addr, socklen_t addrlen,
                      net_accept_cb cb)
{
    logger *lg = evt_get_logger(ev);
    int fd = open_socket(family, lg, __func__);
    if (fd < 0)
        return fd;

    int r = socket_set_nonblock(fd, lg);
    if (r == 0 && family == AF_INET)
        r = socket_set_options_tcp(fd, lg);
    // The setup helpers return positive errno values; negating gives this function's convention of
    // a negative error or the listening descriptor.
    r = -r;
    if (r == 0 && bind(fd, addr, addrlen) != 0) {
        r = -errno;
        vq_log_error(lg, "bind: %d", -r);
    }
    if (r == 0 && listen(fd, LISTEN_BACKLOG) != 0) {
        r = -errno;
        vq_log_error(lg, "listen: %d", -r);
    }
    if (r == 0) {
        // The handlers differ only in that the TCP one logs the peer and sets TCP options on each
        // accepted connection.
        evt_cb handler = family == AF_UNIX ? net_listen_unix_cb : net_listen_tcp_cb;
        r = evt_add(ev, fd, EVT_EVENT_READ, handler, accept_context(cb));
    }
    // Any failure after the socket exists closes it, so a caller seeing a negative return has
    // nothing to release.
    if (r != 0) {
        close_socket(fd, lg);
        return r;
    }
    return fd;
}

static int net_listen_inet(evt *ev, uint16_t port, in_addr_t address, net_accept_cb cb)
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // address is in host order, like INADDR_LOOPBACK, so both it and port are converted to network
    // order.
    addr.sin_addr.s_addr = htonl(address);
    return net_listen(AF_INET, ev, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr,
                      cb);
}

extern "C" {

int socket_set_nonblock(int fd, logger *lg)
{
    int e = vq_set_nonblock(fd);
    if (e != 0)
        vq_log_error(lg, "fcntl: %d", e);
    return e;
}

int socket_set_options_tcp(int fd, logger *lg)
{
    static constexpr struct {
        int level;
        int name;
    } options[] = {
        {SOL_SOCKET, SO_REUSEADDR},
        {SOL_SOCKET, SO_KEEPALIVE},
        {IPPROTO_TCP, TCP_NODELAY},
    };
    // Each option is a boolean switched on; SO_REUSEADDR lets a listener bind again while old
    // connections on the port linger in TIME_WAIT.
    const int on = 1;
    for (const auto &o : options) {
        if (setsockopt(fd, o.level, o.name, &on, sizeof on) != 0) {
            int e = errno;
            vq_log_error(lg, "setsockopt: %d", e);
            return e;
        }
    }
    return 0;
}

int check_connection(int fd, logger *lg)
{
    int error = 0;
    socklen_t len = sizeof error;
    // Two error sources: the errno of getsockopt itself, or the pending socket error it reads,
    // where 0 means connected.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        int e = errno;
        vq_log_error(lg, "getsockopt: %d", e);
        return e;
    }
    return error;
}

int net_connect(int family, evt *ev, const struct sockaddr *addr, uint32_t addrlen,
                net_connect_result_cb cb, void *context)
{
    logger *lg = evt_get_logger(ev);
    // Allocated first so a pending connect can hand it to the write handler; every path except a
    // successful registration frees it here.
    net_connect_ctx *rec = static_cast<net_connect_ctx *>(vq_malloc(sizeof *rec));
    if (rec == NULL) {
        int e = errno;
        vq_log_error(lg, "malloc fail");
        return e;
    }
    rec->cb = cb;
    rec->context = context;

    int fd = open_socket(family, lg, __func__);
    if (fd < 0) {
        vq_free(rec);
        // Unlike the listeners, net_connect reports positive errno values, so open_socket's
        // negative result is flipped.
        return -fd;
    }

    int r = socket_set_nonblock(fd, lg);
    if (r == 0 && family == AF_INET)
        r = socket_set_options_tcp(fd, lg);
    if (r == 0) {
        int c;
        bool retried = false;
        while ((c = connect(fd, addr, (socklen_t)addrlen)) != 0 && errno == EINTR)
            retried = true;
        int e = c == 0 ? 0 : errno;
        // After an interrupted attempt the kernel may already be connecting or connected.
        if (retried && e == EALREADY)
            e = EINPROGRESS;
        if (retried && e == EISCONN)
            e = 0;

        // On immediate success cb runs synchronously, before net_connect returns.
        if (e == 0) {
            cb(0, fd, context);
            vq_free(rec);
            return 0;
        }
        if (e == EINPROGRESS) {
            // evt_add's negative result is negated into this function's positive errors.
            r = -evt_add(ev, fd, EVT_EVENT_WRITE, net_connect_cb, rec);
            if (r == 0)
                return 0; // the registration owns the record now
        } else {
            vq_log_info(lg, "connect: %d", e);
            r = e;
        }
    }
    close_socket(fd, lg);
    vq_free(rec);
    return r;
}

int __net_connect_unix(int abstract, evt *ev, const char *name, net_connect_result_cb cb,
                       void *context)
{
    vq_assert(name != NULL);
    int flag = abstract ? 1 : 0;
    size_t len = strlen(name);
    // Here the name plus a terminating zero must fit in sun_path, one character stricter than the
    // listening check.
    if ((size_t)flag + len + 1 > UNIX_PATH_SIZE)
        return ENAMETOOLONG;

    struct sockaddr_un addr;
    socklen_t addrlen = unix_address(&addr, flag, name, len);
    return net_connect(AF_UNIX, ev, reinterpret_cast<const struct sockaddr *>(&addr), addrlen,
                       cb, context);
}

int __net_listen_unix(int abstract, evt *ev, const char *name, mode_t mode, net_accept_cb cb)
{
    vq_assert(name != NULL);
    logger *lg = evt_get_logger(ev);
    int flag = abstract ? 1 : 0;
    size_t len = strlen(name);
    // The listening address carries no terminating zero, so one more character fits.
    if ((size_t)flag + len > UNIX_PATH_SIZE)
        return -ENAMETOOLONG;

    // A socket file left by an earlier listener would make bind fail.
    if (!flag && unlink(name) != 0 && errno != ENOENT) {
        int e = errno;
        vq_log_error(lg, "unlink: %d", e);
        return -e;
    }

    struct sockaddr_un addr;
    socklen_t addrlen = unix_address(&addr, flag, name, len);
    int fd = net_listen(AF_UNIX, ev, reinterpret_cast<const struct sockaddr *>(&addr), addrlen,
                        cb);
    // An abstract name has no file, so neither chmod nor unlink applies.
    if (flag)
        return fd;

    if (fd >= 0 && chmod(name, mode) != 0) {
        // Report failure only with nothing left behind: no registration, socket or file.
        int e = errno;
        vq_log_error(lg, "chmod: %d", e);
        evt_del(ev, fd, EVT_EVENT_READ);
        close_socket(fd, lg);
        fd = -e;
    }
    // Runs after a failed net_listen as well as a failed chmod; ENOENT is ignored because the file
    // may never have been created.
    if (fd < 0 && unlink(name) != 0 && errno != ENOENT)
        vq_log_error(lg, "unlink: %d", errno);
    return fd;
}

int net_listen_tcp(evt *ev, uint16_t port, net_accept_cb cb)
{
    return net_listen_inet(ev, port, INADDR_ANY, cb);
}

int net_listen_tcp_localhost(evt *ev, uint16_t port, net_accept_cb cb)
{
    return net_listen_inet(ev, port, INADDR_LOOPBACK, cb);
}

} // extern "C"
