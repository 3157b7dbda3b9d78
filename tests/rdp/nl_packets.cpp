/*
 * Builds vqnl packets as byte strings for the tests to feed the plug-in, and parses and describes
 * what the plug-in wrote. Each packet is one type byte, then a 32-bit little-endian length
 * counting only the bytes after it, then the body.
 */
#include "nl_packets.h"

namespace rdptest {

// Least significant byte first: 0x0102 becomes bytes 02 01 00 00.
std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// Undoes le32 by reading from offset+3 down to offset; at() throws if fewer than four bytes
// remain.
uint32_t get32(const std::string &s, size_t offset)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(s.at(offset + i));
    return v;
}

std::string header(uint8_t type, uint32_t length)
{
    return std::string(1, static_cast<char>(type)) + le32(length);
}

std::string init_packet(uint32_t version) { return header(NL_PACKET_INIT, 4) + le32(version); }

std::string init_packet(uint32_t version, uint32_t options)
{
    return header(NL_PACKET_INIT, 8) + le32(version) + le32(options);
}

std::string open_packet(uint32_t app, uint32_t conn)
{
    return header(NL_PACKET_OPEN, 8) + le32(app) + le32(conn);
}

// The length counts app and conn (8 bytes) plus the payload, so "hello world" gives 19.
std::string data_packet(uint32_t app, uint32_t conn, const std::string &bytes)
{
    return header(NL_PACKET_DATA, static_cast<uint32_t>(bytes.size() + 8)) + le32(app) +
           le32(conn) + bytes;
}

std::string close_packet(uint32_t app, uint32_t conn)
{
    return header(NL_PACKET_CLOSE, 8) + le32(app) + le32(conn);
}

std::string ack_packet(uint32_t app, uint32_t conn, uint32_t status)
{
    return header(NL_PACKET_ACK, 12) + le32(app) + le32(conn) + le32(status);
}

std::string transit_packet(uint32_t conn, const std::string &embedded)
{
    return header(NL_PACKET_TRANSIT, static_cast<uint32_t>(embedded.size() + 4)) + le32(conn) +
           embedded;
}

// Each field is read only if raw reaches it; otherwise it keeps its default, so a short packet
// keeps type 0xFF. A DATA payload is everything from byte 13 on, not checked against length.
Packet parse(const std::string &raw)
{
    Packet p;
    p.raw = raw;
    if (raw.size() < NL_HEADER_SIZE)
        return p;
    p.type = static_cast<uint8_t>(raw[0]);
    p.length = get32(raw, 1);
    if (raw.size() >= 9)
        p.app = get32(raw, 5);
    if (raw.size() >= 13)
        p.conn = get32(raw, 9);
    if (p.type == NL_PACKET_ACK && raw.size() >= 17)
        p.status = get32(raw, 13);
    if (p.type == NL_PACKET_DATA && raw.size() >= 13)
        p.payload = raw.substr(13);
    return p;
}

std::string describe(const Packet &p)
{
    std::string where = std::to_string(p.app) + ":" + std::to_string(p.conn);
    switch (p.type) {
    case NL_PACKET_INIT:
        // INIT's version and options land in the app and conn slots; options show only when the
        // length is at least 8, so init_packet(2, 1) gives "INIT v2 o1".
        return "INIT v" + std::to_string(p.app) +
               (p.length >= 8 ? " o" + std::to_string(p.conn) : std::string());
    case NL_PACKET_DATA:
        return "DATA " + where + " [" + std::to_string(p.payload.size()) + "]";
    case NL_PACKET_ACK:
        return "ACK " + where + " " + std::to_string(p.status);
    case NL_PACKET_CLOSE:
        return "CLOSE " + where;
    default:
        // OPEN and TRANSIT end up here and are shown by their number.
        return "type " + std::to_string(p.type);
    }
}

std::vector<std::string> described(const std::vector<Packet> &packets)
{
    std::vector<std::string> out;
    for (const auto &p : packets)
        out.push_back(describe(p));
    return out;
}

} // namespace rdptest
