// vqnl packets as the test agent and the probe plug-in see them: builders, accessors and a
// cutter that takes packets off a byte stream. Every field is read and written byte by byte
// (unaligned little-endian), never through a cast pointer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace vqe2e {

using Bytes = std::vector<uint8_t>;

enum PacketType : uint8_t {
    NL_INIT = 0,
    NL_DATA = 1,
    NL_OPEN = 2,
    NL_ACK = 3,
    NL_CLOSE = 4,
    NL_TRANSIT = 10,
};

constexpr size_t NL_HEADER_SIZE = 5;
constexpr uint32_t NL_PROTOCOL_VERSION = 2;
constexpr uint32_t NL_OPTION_TRANSIT = 1;
constexpr uint32_t NL_ACK_OPENED = 0;
constexpr uint32_t NL_ACK_REFUSED = 1;
constexpr uint32_t NL_ACK_ALREADY_OPENED = 2;

inline uint32_t get_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

const char *type_name(uint8_t type);

struct Packet {
    uint8_t type = 0;
    Bytes body; // the `length` bytes after the header

    // u32 at body offset `offset`; 0 when the body is too short for it.
    uint32_t field(size_t offset) const;
    bool has_field(size_t offset) const { return body.size() >= offset + 4; }

    uint32_t version() const { return field(0); }                   // INIT
    bool has_options() const { return has_field(4); }                // INIT
    uint32_t options() const { return field(4); }                    // INIT
    uint32_t app() const { return field(0); }                        // DATA OPEN ACK CLOSE
    uint32_t conn() const { return type == NL_TRANSIT ? field(0) : field(4); }
    uint32_t status() const { return field(8); }                     // ACK
    Bytes payload() const;                                           // DATA: the bytes after app, conn

    size_t wire_size() const { return NL_HEADER_SIZE + body.size(); }
    Bytes encode() const;
    // One line for failure messages and the agent's record, e.g. "ACK 5:1 status 0".
    std::string describe() const;
};

Packet make_init(uint32_t version = NL_PROTOCOL_VERSION,
                 std::optional<uint32_t> options = std::nullopt);
Packet make_data(uint32_t app, uint32_t conn, const Bytes &payload);
Packet make_open(uint32_t app, uint32_t conn);
Packet make_ack(uint32_t app, uint32_t conn, uint32_t status);
Packet make_close(uint32_t app, uint32_t conn);
Packet make_transit(uint32_t conn, const Bytes &embedded);

// Concatenated encodings, for streams of several packets.
Bytes encode_all(const std::vector<Packet> &packets);

// n bytes that differ from any shifted copy of themselves, so lost, doubled or reordered
// pieces of a long transfer never compare equal.
Bytes pattern_bytes(size_t n, uint32_t seed = 0);

// Takes complete packets off an appended byte stream. A packet whose `length` is near 2^32
// is incomplete, never short.
class Cutter {
  public:
    void append(const uint8_t *data, size_t size) { buf_.insert(buf_.end(), data, data + size); }
    void append(const Bytes &b) { append(b.data(), b.size()); }
    std::optional<Packet> next();
    size_t buffered() const { return buf_.size() - begin_; }
    void clear()
    {
        buf_.clear();
        begin_ = 0;
    }

  private:
    Bytes buf_;
    size_t begin_ = 0;
};

} // namespace vqe2e
