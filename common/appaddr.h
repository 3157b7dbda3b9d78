/* Where applications listen: the abstract name "vqnl" + id, the path "/tmp/vqnl/" + id, and
 * for the PCoIP plug-in's server role only "/tmp/vqnl/srv/" + id; configuration sockets are
 * found in "/tmp/vq". Header only, plain C on the C library: the libc-only PCoIP plug-in
 * builds its addresses here as the application directory (apps.h) does. */
#ifndef VQ_COMMON_APPADDR_H
#define VQ_COMMON_APPADDR_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#ifdef __cplusplus
extern "C" {
#endif

#define APP_ABSTRACT_PREFIX "vqnl"
#define APP_SOCKET_DIR "/tmp/vqnl/"
#define AGENT_SOCKET_DIR "/tmp/vqnl/srv/"
#define APP_CONFIG_DIR "/tmp/vq"

/* prefix and id as one name, cut to size; returns what snprintf returns. An abstract name
 * is written without its leading zero byte. */
static inline int appaddr_name(char *name, size_t size, const char *prefix, uint32_t id)
{
    return snprintf(name, size, "%s%u", prefix, id);
}

/* A UNIX address for prefix and id, and its length for connect(): an abstract name (a zero
 * byte, then the name, the length ending at the name) or a path (the whole address). */
static inline socklen_t appaddr_sockaddr(struct sockaddr_un *a, int abstract, const char *prefix,
                                         uint32_t id)
{
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (!abstract) {
        appaddr_name(a->sun_path, sizeof a->sun_path, prefix, id);
        return (socklen_t)sizeof *a;
    }
    int n = appaddr_name(a->sun_path + 1, sizeof a->sun_path - 1, prefix, id);
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)n);
}

#ifdef __cplusplus
}
#endif

#endif
