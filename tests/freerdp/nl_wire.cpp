/*
 * Encodes and decodes vqnl packets, each a one-byte type and a little-endian u32 body length (a
 * 5-byte header) followed by a body of u32 words and any trailing bytes. The builders lay the
 * words out through with_words and append a payload or embedded bytes. encode and encode_all turn
 * packets into wire bytes, and Cutter::next reverses that on an appended stream, returning a
 * packet only once its whole body has arrived. describe and type_name render packets for failure
 * messages.
 */
#include "nl_wire.h"

#include <stdio.h>

#include <algorithm>

namespace vqe2e {

const char *type_name(uint8_t type)
{
    switch (type) {
    case NL_INIT:
        return "INIT";
    case NL_DATA:
        return "DATA";
    case NL_OPEN:
        return "OPEN";
    case NL_ACK:
        return "ACK";
    case NL_CLOSE:
        return "CLOSE";
    case NL_TRANSIT:
        return "TRANSIT";
    default:
        return "type?";
    }
}

uint32_t Packet::field(size_t offset) const
{
    // A body too short for the field reads as 0 instead of past its end, so describe() can still
    // print a truncated packet.
    return has_field(offset) ? get_le32(body.data() + offset) : 0;
}

Bytes Packet::payload() const
{
    // A DATA body is app and conn (8 bytes) and then the payload, so a body of 8 bytes or fewer
    // has an empty payload.
    if (body.size() <= 8)
        return {};
    return Bytes(body.begin() + 8, body.end());
}

Bytes Packet::encode() const
{
    Bytes out(NL_HEADER_SIZE + body.size());
    out[0] = type;
    // The length counts the body only: an OPEN with its 8-byte body encodes to 13 bytes.
    put_le32(out.data() + 1, static_cast<uint32_t>(body.size()));
    std::copy(body.begin(), body.end(), out.begin() + NL_HEADER_SIZE);
    return out;
}

std::string Packet::describe() const
{
    char line[160];
    unsigned len = static_cast<unsigned>(body.size());
    switch (type) {
    case NL_INIT:
        if (has_options())
            snprintf(line, sizeof line, "INIT length %u version %u options %u", len, version(),
                     options());
        else
            snprintf(line, sizeof line, "INIT length %u version %u", len, version());
        break;
    case NL_DATA:
        snprintf(line, sizeof line, "DATA %u:%u %zu bytes", app(), conn(), payload().size());
        break;
    case NL_OPEN:
    case NL_CLOSE:
        snprintf(line, sizeof line, "%s %u:%u", type_name(type), app(), conn());
        break;
    case NL_ACK:
        snprintf(line, sizeof line, "ACK %u:%u status %u", app(), conn(), status());
        break;
    case NL_TRANSIT:
        // The TRANSIT body is the conn word and then the embedded bytes; a body shorter than 4
        // prints 0 instead of wrapping the unsigned subtraction.
        snprintf(line, sizeof line, "TRANSIT conn %u %u embedded bytes", conn(),
                 len >= 4 ? len - 4 : 0);
        break;
    default:
        snprintf(line, sizeof line, "type %u length %u", type, len);
        break;
    }
    return line;
}

// Words go in order at offsets 0, 4, 8, so make_ack(5, 1, 0) gives a 12-byte body that reads back
// as app 5, conn 1, status 0.
static Packet with_words(uint8_t type, std::initializer_list<uint32_t> words)
{
    Packet p;
    p.type = type;
    p.body.resize(words.size() * 4);
    size_t off = 0;
    for (uint32_t w : words) {
        put_le32(p.body.data() + off, w);
        off += 4;
    }
    return p;
}

Packet make_init(uint32_t version, std::optional<uint32_t> options)
{
    if (options)
        return with_words(NL_INIT, {version, *options});
    return with_words(NL_INIT, {version});
}

Packet make_data(uint32_t app, uint32_t conn, const Bytes &payload)
{
    Packet p = with_words(NL_DATA, {app, conn});
    p.body.insert(p.body.end(), payload.begin(), payload.end());
    return p;
}

Packet make_open(uint32_t app, uint32_t conn) { return with_words(NL_OPEN, {app, conn}); }

Packet make_ack(uint32_t app, uint32_t conn, uint32_t status)
{
    return with_words(NL_ACK, {app, conn, status});
}

Packet make_close(uint32_t app, uint32_t conn) { return with_words(NL_CLOSE, {app, conn}); }

Packet make_transit(uint32_t conn, const Bytes &embedded)
{
    Packet p = with_words(NL_TRANSIT, {conn});
    p.body.insert(p.body.end(), embedded.begin(), embedded.end());
    return p;
}

Bytes encode_all(const std::vector<Packet> &packets)
{
    Bytes out;
    for (const Packet &p : packets) {
        Bytes e = p.encode();
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

Bytes pattern_bytes(size_t n, uint32_t seed)
{
    // xorshift: cheap, and no period short enough to hide a shifted block.
    Bytes out(n);
    // The added constant keeps x nonzero for seed 0, which matters because xorshift maps 0 to 0
    // forever.
    uint32_t x = seed * 2654435761u + 0x9e3779b9u;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

std::optional<Packet> Cutter::next()
{
    size_t avail = buf_.size() - begin_;
    // Nothing is consumed on an incomplete header or body, so the caller appends more bytes and
    // calls again.
    if (avail < NL_HEADER_SIZE)
        return std::nullopt;
    const uint8_t *p = buf_.data() + begin_;
    uint64_t length = get_le32(p + 1);
    if (avail < NL_HEADER_SIZE + length) // 64-bit: never wraps
        return std::nullopt;
    Packet pkt;
    pkt.type = p[0];
    pkt.body.assign(p + NL_HEADER_SIZE, p + NL_HEADER_SIZE + length);
    // The body is copied out before this step, so the compaction below cannot invalidate the
    // returned packet.
    begin_ += NL_HEADER_SIZE + length;
    // Drop consumed bytes once they dominate, so long streams stay linear.
    if (begin_ == buf_.size()) {
        buf_.clear();
        begin_ = 0;
    } else if (begin_ > 65536 && begin_ > buf_.size() / 2) {
        // For example, begin_ at 70000 in a 100000-byte buffer erases 70000 bytes and keeps the
        // 30000 that are still unread.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(begin_));
        begin_ = 0;
    }
    return pkt;
}

} // namespace vqe2e
