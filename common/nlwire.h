/* The vqnl wire format, shared by every endpoint: packet types, field offsets, the smallest
 * body each type may carry, the ACK statuses, the constants of the handshake with
 * applications 33000 and 4001, unaligned little-endian field access and encoders for the
 * fixed packets. Header only, plain C: the plug-ins and the daemon include it as it is. */
#ifndef VQ_COMMON_NLWIRE_H
#define VQ_COMMON_NLWIRE_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- packets: a 5-byte header {u8 type, u32 length}, then length body bytes ---- */

#define NL_HEADER_SIZE 5
#define NL_PACKET_INIT 0
#define NL_PACKET_DATA 1
#define NL_PACKET_OPEN 2
#define NL_PACKET_ACK 3
#define NL_PACKET_CLOSE 4
#define NL_PACKET_TRANSIT 10

/* Offsets from the first byte of the packet. */
#define NL_OFFSET_TYPE 0
#define NL_OFFSET_LENGTH 1
#define NL_OFFSET_APP 5      /* DATA, OPEN, ACK, CLOSE */
#define NL_OFFSET_CONN 9     /* DATA, OPEN, ACK, CLOSE */
#define NL_OFFSET_PAYLOAD 13 /* DATA bytes */
#define NL_OFFSET_STATUS 13  /* ACK */
#define NL_OFFSET_VERSION 5  /* INIT */
#define NL_OFFSET_OPTIONS 9  /* INIT, when length >= 8 */
#define NL_OFFSET_TRANSIT_CONN 5
#define NL_OFFSET_TRANSIT_BYTES 9

/* Whole sizes of the fixed packets as this system sends them. */
#define NL_INIT_SIZE 9           /* no options word */
#define NL_INIT_OPTIONS_SIZE 13  /* with the options word */
#define NL_CHANNEL_PACKET_SIZE 13 /* OPEN, CLOSE, and a DATA header */
#define NL_ACK_SIZE 17
#define NL_TRANSIT_HEADER_SIZE 9

/* Smallest body length accepted per type; exact lengths for what the fixed packets carry. */
#define NL_MIN_INIT 4
#define NL_MIN_DATA 8
#define NL_MIN_OPEN 8
#define NL_MIN_ACK 12
#define NL_MIN_CLOSE 8
#define NL_MIN_TRANSIT 4

#define NL_PROTOCOL_VERSION 2
#define NL_OPTION_TRANSIT 1u

#define NL_ACK_OPENED 0
#define NL_ACK_REFUSED 1
#define NL_ACK_ALREADY_OPENED 2

/* ---- handshake with applications 33000 and 4001 ---- */

#define APP_ID_USB 33000u
#define APP_ID_ENVIRONMENT 4001u

/* The hello, both ways: u32 status at 0, then the version text, zero-padded. */
#define PLUGIN_HELLO_SIZE 40
#define PLUGIN_HELLO_OFFSET_STATUS 0
#define PLUGIN_HELLO_OFFSET_VERSION 4
#define PLUGIN_HELLO_VERSION_SIZE 36
#define PLUGIN_HELLO_PREFIX "VQPLUGIN_v"

/* An option record: u32 type at 0, u32 length at 4, then its body. */
#define PLUGIN_OPTION_HEADER_SIZE 8
#define PLUGIN_OPTION_OFFSET_TYPE 0
#define PLUGIN_OPTION_OFFSET_LENGTH 4

#define PLUGIN_OPTION_END 0xFFFF0000u
#define PLUGIN_OPTION_DEVICE 0xFFFF0001u
#define PLUGIN_OPTION_STRING_LIST 0xFFFF0002u

/* ---- unaligned little-endian fields: byte copies, never a cast pointer ---- */

static inline uint32_t nl_get_le32(const void *p)
{
    uint8_t b[4];
    memcpy(b, p, 4);
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

static inline void nl_put_le32(void *p, uint32_t v)
{
    const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    memcpy(p, b, 4);
}

/* ---- reading a header ---- */

static inline uint8_t nl_packet_type(const uint8_t *packet) { return packet[NL_OFFSET_TYPE]; }

static inline uint32_t nl_packet_length(const uint8_t *packet)
{
    return nl_get_le32(packet + NL_OFFSET_LENGTH);
}

/* The whole packet's size in 64 bits: a length near 2^32 never wraps to a small size. */
static inline uint64_t nl_packet_size(const uint8_t *packet)
{
    return (uint64_t)nl_packet_length(packet) + NL_HEADER_SIZE;
}

/* Smallest body a packet of this type may carry; 0 for the undefined types, which are
 * skipped unread. */
static inline uint32_t nl_min_length(uint8_t type)
{
    /* INIT, DATA, OPEN, ACK, CLOSE, types 5 to 9 (undefined), TRANSIT. */
    static const uint8_t min_length[NL_PACKET_TRANSIT + 1] = {
        NL_MIN_INIT, NL_MIN_DATA, NL_MIN_OPEN, NL_MIN_ACK, NL_MIN_CLOSE, 0, 0, 0, 0, 0,
        NL_MIN_TRANSIT,
    };
    return type <= NL_PACKET_TRANSIT ? min_length[type] : 0;
}

/* ---- encoders: each writes a whole header (and fields) into out and returns its size ---- */

static inline uint32_t nl_put_header(uint8_t *out, uint8_t type, uint32_t length)
{
    out[NL_OFFSET_TYPE] = type;
    nl_put_le32(out + NL_OFFSET_LENGTH, length);
    return NL_HEADER_SIZE;
}

/* The answer to an agent's INIT: version 2, and the options word only when the transit
 * option is on (9 or 13 bytes). with_options forces the word even when transit is off. */
static inline uint32_t nl_put_init(uint8_t *out, uint32_t transit, int with_options)
{
    if (!transit && !with_options) {
        nl_put_header(out, NL_PACKET_INIT, NL_MIN_INIT);
        nl_put_le32(out + NL_OFFSET_VERSION, NL_PROTOCOL_VERSION);
        return NL_INIT_SIZE;
    }
    nl_put_header(out, NL_PACKET_INIT, 8);
    nl_put_le32(out + NL_OFFSET_VERSION, NL_PROTOCOL_VERSION);
    nl_put_le32(out + NL_OFFSET_OPTIONS, transit ? NL_OPTION_TRANSIT : 0);
    return NL_INIT_OPTIONS_SIZE;
}

/* OPEN, CLOSE, or the header of a DATA packet that carries data_size bytes after it
 * (13 bytes each). */
static inline uint32_t nl_put_channel_packet(uint8_t *out, uint8_t type, uint32_t app,
                                             uint32_t conn, uint32_t data_size)
{
    nl_put_header(out, type, 8 + data_size);
    nl_put_le32(out + NL_OFFSET_APP, app);
    nl_put_le32(out + NL_OFFSET_CONN, conn);
    return NL_CHANNEL_PACKET_SIZE;
}

static inline uint32_t nl_put_open(uint8_t *out, uint32_t app, uint32_t conn)
{
    return nl_put_channel_packet(out, NL_PACKET_OPEN, app, conn, 0);
}

static inline uint32_t nl_put_close(uint8_t *out, uint32_t app, uint32_t conn)
{
    return nl_put_channel_packet(out, NL_PACKET_CLOSE, app, conn, 0);
}

static inline uint32_t nl_put_data_header(uint8_t *out, uint32_t app, uint32_t conn,
                                          uint32_t data_size)
{
    return nl_put_channel_packet(out, NL_PACKET_DATA, app, conn, data_size);
}

static inline uint32_t nl_put_ack(uint8_t *out, uint32_t app, uint32_t conn, uint32_t status)
{
    nl_put_header(out, NL_PACKET_ACK, NL_MIN_ACK);
    nl_put_le32(out + NL_OFFSET_APP, app);
    nl_put_le32(out + NL_OFFSET_CONN, conn);
    nl_put_le32(out + NL_OFFSET_STATUS, status);
    return NL_ACK_SIZE;
}

/* The header of a TRANSIT that carries embedded_size bytes of an embedded stream. */
static inline uint32_t nl_put_transit_header(uint8_t *out, uint32_t conn, uint32_t embedded_size)
{
    nl_put_header(out, NL_PACKET_TRANSIT, 4 + embedded_size);
    nl_put_le32(out + NL_OFFSET_TRANSIT_CONN, conn);
    return NL_TRANSIT_HEADER_SIZE;
}

#ifdef __cplusplus
}
#endif

#endif
