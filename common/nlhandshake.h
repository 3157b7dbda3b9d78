/* The short exchange with applications 33000 and 4001, as both the RDP plug-in and the
 * daemon's bridge speak it: the 40-byte hello, option-record headers, and where the
 * application's answer units end. Header only, plain C on the C library, in the manner of
 * nlwire.h; nlhandshake_cut (vqapps) moves the units of an fdchan's read filter. */
#ifndef VQ_COMMON_NLHANDSHAKE_H
#define VQ_COMMON_NLHANDSHAKE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "nlwire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The hello: status 0, then PLUGIN_HELLO_PREFIX and version, cut to 30 characters and
 * zero-padded, as applications have always been sent it. */
static inline void nlhandshake_put_hello(uint8_t hello[PLUGIN_HELLO_SIZE], const char *version)
{
    const size_t sent = 30;
    const size_t prefix = sizeof PLUGIN_HELLO_PREFIX - 1;
    memset(hello, 0, PLUGIN_HELLO_SIZE);
    nl_put_le32(hello + PLUGIN_HELLO_OFFSET_STATUS, 0);
    memcpy(hello + PLUGIN_HELLO_OFFSET_VERSION, PLUGIN_HELLO_PREFIX, prefix);
    memcpy(hello + PLUGIN_HELLO_OFFSET_VERSION + prefix, version, strnlen(version, sent - prefix));
}

/* The application's hello: its status (0: options welcome), and its version text in
 * version, terminated there: the text need not be, so at most its 36 bytes are shown. */
static inline uint32_t nlhandshake_get_hello(const uint8_t hello[PLUGIN_HELLO_SIZE],
                                             char version[PLUGIN_HELLO_VERSION_SIZE + 1])
{
    memcpy(version, hello + PLUGIN_HELLO_OFFSET_VERSION, PLUGIN_HELLO_VERSION_SIZE);
    version[PLUGIN_HELLO_VERSION_SIZE] = '\0';
    return nl_get_le32(hello + PLUGIN_HELLO_OFFSET_STATUS);
}

/* An option record's 8-byte header. */
static inline void nlhandshake_put_record(uint8_t header[PLUGIN_OPTION_HEADER_SIZE], uint32_t type,
                                          uint32_t length)
{
    nl_put_le32(header + PLUGIN_OPTION_OFFSET_TYPE, type);
    nl_put_le32(header + PLUGIN_OPTION_OFFSET_LENGTH, length);
}

/* What the application's side of the exchange is waiting for. */
#define NLHANDSHAKE_HELLO 0   /* its 40-byte hello */
#define NLHANDSHAKE_ANSWER 1  /* its answer record */
#define NLHANDSHAKE_RELAY 2   /* nothing: plain relay, every byte as it comes */

/* How many of the held bytes make the next unit: that many (0 while not all are held, or
 * while the unit's size is not known yet), or -1 when app has no answer record. Application
 * 33000's record length counts its header; application 4001's counts its body only. 64 bits:
 * a length near 2^32 must not wrap to a small record. */
static inline int64_t nlhandshake_unit(int waiting, uint32_t app, const uint8_t *held, size_t size)
{
    uint64_t unit;
    if (waiting == NLHANDSHAKE_HELLO) {
        unit = PLUGIN_HELLO_SIZE;
    } else if (waiting == NLHANDSHAKE_ANSWER) {
        if (size < PLUGIN_OPTION_HEADER_SIZE)
            return 0;
        uint32_t length = nl_get_le32(held + PLUGIN_OPTION_OFFSET_LENGTH);
        if (app == APP_ID_USB)
            unit = length;
        else if (app == APP_ID_ENVIRONMENT)
            unit = (uint64_t)PLUGIN_OPTION_HEADER_SIZE + length;
        else
            return -1;
    } else {
        unit = size;
    }
    return unit <= size ? (int64_t)unit : 0;
}

struct fdchan;
struct iobuf;

/* The body of a read filter cutting the application's side of the exchange: moves the next
 * whole unit from src to dst (1), waits for more (0), or sets the channel's error (-1) when
 * app has no answer record or dst cannot take the unit. In vqapps: it needs the core. */
int nlhandshake_cut(struct fdchan *ch, int waiting, uint32_t app, struct iobuf *src,
                    struct iobuf *dst);

#ifdef __cplusplus
}
#endif

#endif
