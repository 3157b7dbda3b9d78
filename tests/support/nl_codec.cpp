/*
 * Builds vqnl packets and plug-in exchange records as byte strings with explicit little-endian
 * fields, and reads them back. The packet builders go through packet(), so each length field is
 * computed in one place. parse decodes one block into a Packet and marks fields its body cannot
 * hold. PacketCutter buffers a stream and cuts whole packets off by their length field, and
 * parse_stream runs it over one string. describe turns a Packet into a short text that also flags
 * short bodies and size mismatches.
 */
#include "nl_codec.h"

#include <algorithm>
#include <stdexcept>

#include "vq_version.h"

namespace vqtest {

std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    nl_put_le32(s.data(), v);
    return s;
}

uint32_t get32(const std::string &bytes, size_t offset)
{
    // Written as two comparisons so that offset + 4 cannot wrap: offset 2 in a 5-byte string
    // leaves 3 bytes, and it throws.
    if (offset > bytes.size() || bytes.size() - offset < 4)
        throw std::out_of_range("get32 past the end");
    return nl_get_le32(bytes.data() + offset);
}

std::string header(uint8_t type, uint32_t length)
{
    // Byte 0 holds the type and the next four hold the length; no body is appended, whatever the
    // length says.
    std::string s(NL_HEADER_SIZE, '\0');
    s[0] = static_cast<char>(type);
    nl_put_le32(s.data() + 1, length);
    return s;
}

// A header whose length is exactly what follows it: the words, then the bytes. Appended
// piece by piece (GCC 12 at -O3 sees false overlaps in chains of string additions).
static std::string packet(uint8_t type, std::initializer_list<uint32_t> words,
                          const std::string &bytes = std::string())
{
    // The length counts only the body: two words and 5 bytes give 13, as the DATA test expects.
    std::string s = header(type, static_cast<uint32_t>(4 * words.size() + bytes.size()));
    for (uint32_t w : words)
        s += le32(w);
    s += bytes;
    return s;
}

std::string init_packet(uint32_t version) { return packet(NL_PACKET_INIT, {version}); }

std::string init_packet(uint32_t version, uint32_t options)
{
    return packet(NL_PACKET_INIT, {version, options});
}

std::string open_packet(uint32_t app, uint32_t conn) { return packet(NL_PACKET_OPEN, {app, conn}); }

std::string data_packet(uint32_t app, uint32_t conn, const std::string &bytes)
{
    return packet(NL_PACKET_DATA, {app, conn}, bytes);
}

std::string data_packets(uint32_t app, uint32_t conn, const std::string &bytes, size_t per_packet)
{
    std::string s;
    // The last piece takes what is left: 250 bytes at 100 per packet give 100, 100 and 50.
    // per_packet must be above zero, or at never advances.
    for (size_t at = 0; at < bytes.size(); at += per_packet)
        s += data_packet(app, conn, bytes.substr(at, per_packet));
    return s;
}

std::string ack_packet(uint32_t app, uint32_t conn, uint32_t status)
{
    return packet(NL_PACKET_ACK, {app, conn, status});
}

std::string close_packet(uint32_t app, uint32_t conn)
{
    return packet(NL_PACKET_CLOSE, {app, conn});
}

std::string transit_packet(uint32_t conn, const std::string &embedded)
{
    return packet(NL_PACKET_TRANSIT, {conn}, embedded);
}

std::string app_hello(uint32_t status, const std::string &text)
{
    std::string s = le32(status);
    // Text past PLUGIN_HELLO_VERSION_SIZE is dropped, then zeros fill up to PLUGIN_HELLO_SIZE; the
    // test's 40-byte text keeps 36.
    s += text.substr(0, PLUGIN_HELLO_VERSION_SIZE);
    s.resize(PLUGIN_HELLO_SIZE, '\0');
    return s;
}

std::string option_record(uint32_t app, uint32_t type, const std::string &body)
{
    // For APP_ID_USB the length includes the header, so a 6-byte body gives 14; for any other app
    // it is the body size alone.
    size_t length = body.size() + (app == APP_ID_USB ? PLUGIN_OPTION_HEADER_SIZE : 0);
    std::string s = le32(type);
    s += le32(static_cast<uint32_t>(length));
    s += body;
    return s;
}

std::string string_list(const std::vector<std::string> &strings)
{
    // An empty string still adds its zero, so {"A=1", "", "B"} makes 7 bytes.
    std::string s;
    for (const std::string &each : strings) {
        s += each;
        s += '\0';
    }
    return s;
}

std::string option_header(uint32_t type, uint32_t length) { return le32(type) + le32(length); }

std::string plugin_hello() { return app_hello(0, PLUGIN_HELLO_PREFIX VQ_VERSION); }

std::string device_options(const std::vector<std::string> &devices)
{
    std::string s;
    for (const std::string &each : devices)
        s += option_record(APP_ID_USB, PLUGIN_OPTION_DEVICE, each);
    // The end record follows every device record, and its body is their count as a u32.
    return s + option_record(APP_ID_USB, PLUGIN_OPTION_END,
                             le32(static_cast<uint32_t>(devices.size())));
}

size_t options_size(const std::string &in, uint32_t app)
{
    size_t off = 0;
    // Runs while a whole record header remains; fewer bytes fall through to 0, meaning incomplete.
    while (in.size() >= off + PLUGIN_OPTION_HEADER_SIZE) {
        uint32_t type = get32(in, off);
        // Held in 64 bits so that header size plus a length near 2^32 cannot wrap.
        uint64_t length = get32(in, off + 4);
        if (app == APP_ID_USB && length < PLUGIN_OPTION_HEADER_SIZE)
            return 0; // it could never end
        // A USB record with length 14 spans 14 bytes; an environment record with length 7 spans 8
        // + 7 = 15.
        uint64_t size = app == APP_ID_USB ? length : PLUGIN_OPTION_HEADER_SIZE + length;
        // A record running past the bytes held means more must arrive.
        if (in.size() - off < size)
            return 0;
        off += static_cast<size_t>(size);
        // The end record's own bytes are counted; anything after it is not.
        if (type == PLUGIN_OPTION_END)
            return off;
    }
    return 0;
}

// The u32 at offset; 0, and the packet marked short, when its body ends before it.
static uint32_t field(Packet &p, size_t offset)
{
    // Both the length field and the bytes held must reach offset + 4. If either falls short, the
    // packet is marked short and the field reads 0, so bytes past the stated body never fill a
    // field.
    if (uint64_t{p.length} + NL_HEADER_SIZE < offset + 4 || p.raw.size() < offset + 4) {
        p.short_body = true;
        return 0;
    }
    return nl_get_le32(p.raw.data() + offset);
}

// Bytes from offset up to the end of the body (as far as they are there).
static std::string body_from(const std::string &raw, uint32_t length, size_t offset)
{
    // The body ends at the smaller of the bytes held and length + header, so a payload takes
    // neither trailing extra bytes nor bytes that are missing.
    uint64_t end = std::min<uint64_t>(raw.size(), uint64_t{length} + NL_HEADER_SIZE);
    return offset < end ? raw.substr(offset, static_cast<size_t>(end - offset)) : std::string();
}

Packet parse(const std::string &raw)
{
    Packet p;
    p.raw = raw;
    // Too few bytes for a header: type stays 0xFF, and describe reports a short header from the
    // raw size.
    if (raw.size() < NL_HEADER_SIZE) {
        p.short_body = true;
        return p;
    }
    p.type = static_cast<uint8_t>(raw[0]);
    p.length = nl_get_le32(raw.data() + 1);
    switch (p.type) {
    case NL_PACKET_INIT:
        p.version = field(p, 5);
        // options is set only when the length says a second word is there; if its bytes are
        // missing, field still marks the packet short.
        if (p.length >= 8)
            p.options = field(p, 9);
        break;
    case NL_PACKET_DATA:
        p.app = field(p, 5);
        p.conn = field(p, 9);
        p.payload = body_from(raw, p.length, 13);
        break;
    case NL_PACKET_OPEN:
    case NL_PACKET_CLOSE:
        p.app = field(p, 5);
        p.conn = field(p, 9);
        break;
    case NL_PACKET_ACK:
        p.app = field(p, 5);
        p.conn = field(p, 9);
        p.status = field(p, 13);
        break;
    case NL_PACKET_TRANSIT:
        p.conn = field(p, 5);
        p.payload = body_from(raw, p.length, 9);
        break;
    // Unknown types keep only type and length, which describe prints.
    default:
        break;
    }
    return p;
}

void PacketCutter::append(const void *data, size_t size)
{
    buf_.append(static_cast<const char *>(data), size);
}

std::optional<Packet> PacketCutter::next()
{
    if (buffered() < NL_HEADER_SIZE)
        return std::nullopt;
    // Computed in 64 bits: a length of 0xFFFFFFFF gives 2^32 + 4 and waits, where 32 bits would
    // wrap to 4 and cut a short packet.
    uint64_t size = uint64_t{nl_get_le32(buf_.data() + begin_ + 1)} + NL_HEADER_SIZE;
    if (buffered() < size)
        return std::nullopt;
    Packet p = parse(buf_.substr(begin_, static_cast<size_t>(size)));
    begin_ += static_cast<size_t>(size);
    // Drop what was taken once it dominates, so that long streams stay linear.
    if (begin_ == buf_.size()) {
        clear();
    } else if (begin_ > 65536 && begin_ > buf_.size() / 2) {
        buf_.erase(0, begin_);
        begin_ = 0;
    }
    return p;
}

void PacketCutter::clear()
{
    buf_.clear();
    begin_ = 0;
}

ParsedStream parse_stream(const std::string &bytes)
{
    PacketCutter cutter;
    cutter.append(bytes);
    ParsedStream out;
    // Stops at the first incomplete packet, whose bytes remain as the tail.
    while (std::optional<Packet> p = cutter.next())
        out.packets.push_back(std::move(*p));
    out.tail = cutter.tail();
    return out;
}

const char *type_name(uint8_t type)
{
    switch (type) {
    case NL_PACKET_INIT:
        return "INIT";
    case NL_PACKET_DATA:
        return "DATA";
    case NL_PACKET_OPEN:
        return "OPEN";
    case NL_PACKET_ACK:
        return "ACK";
    case NL_PACKET_CLOSE:
        return "CLOSE";
    case NL_PACKET_TRANSIT:
        return "TRANSIT";
    default:
        return "type?";
    }
}

std::string describe(const Packet &p)
{
    // Decided by the raw size rather than short_body, so a block with no whole header never prints
    // zeroed fields.
    if (p.raw.size() < NL_HEADER_SIZE)
        return "short header [" + std::to_string(p.raw.size()) + "]";
    std::string where = std::to_string(p.app) + ":" + std::to_string(p.conn);
    std::string s;
    switch (p.type) {
    case NL_PACKET_INIT:
        s = "INIT v" + std::to_string(p.version);
        // Only the absence of options is tested, so an options value of 0 still prints as o0.
        if (p.options)
            s += " o" + std::to_string(*p.options);
        break;
    case NL_PACKET_DATA:
        s = "DATA " + where + " [" + std::to_string(p.payload.size()) + "]";
        break;
    case NL_PACKET_OPEN:
    case NL_PACKET_CLOSE:
        s = std::string(type_name(p.type)) + " " + where;
        break;
    case NL_PACKET_ACK:
        s = "ACK " + where + " " + std::to_string(p.status);
        break;
    case NL_PACKET_TRANSIT:
        s = "TRANSIT " + std::to_string(p.conn) + " [" + std::to_string(p.payload.size()) + "]";
        break;
    default:
        s = "type " + std::to_string(p.type) + " [" + std::to_string(p.length) + "]";
        break;
    }
    if (p.short_body)
        s += " (short)";
    // Flags a block longer or shorter than length + header, in addition to any short mark, so both
    // faults can show at once.
    if (p.raw.size() != uint64_t{p.length} + NL_HEADER_SIZE)
        s += " (" + std::to_string(p.raw.size()) + " bytes, length " + std::to_string(p.length) +
             ")";
    return s;
}

std::vector<std::string> described(const std::vector<Packet> &packets)
{
    std::vector<std::string> out;
    for (const Packet &p : packets)
        out.push_back(describe(p));
    return out;
}

std::ostream &operator<<(std::ostream &os, const Packet &p) { return os << describe(p); }

// Lets GoogleTest print a Packet in failure messages as its describe text.
void PrintTo(const Packet &p, std::ostream *os) { *os << describe(p); }

} // namespace vqtest
