// vqnl packets for tests, written and read byte by byte here rather than through the
// production encoders of nlwire.h, so that a wrong encoding there still shows: builders
// (a packet is a byte string, a list of packets their concatenation), a parser for one
// packet and for a stream with an incomplete tail, and a readable form for failure
// messages. Plain C++ with no test framework: the test agent and the probe add-in, which
// FreeRDP loads, use it too.
//
//   std::string in = vqtest::init_packet(2) + vqtest::open_packet(7, 1);
//   vqtest::ParsedStream out = vqtest::parse_stream(bytes);
//   EXPECT_EQ(vqtest::described(out.packets), (std::vector<std::string>{"INIT v2", "ACK 7:1 0"}));
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "nlwire.h"

namespace vqtest {

// ---- building ----

std::string le32(uint32_t v);
// The u32 at offset; throws std::out_of_range when the bytes end before it.
uint32_t get32(const std::string &bytes, size_t offset);
// A bare header, for packets whose body does not match their length.
std::string header(uint8_t type, uint32_t length);
std::string init_packet(uint32_t version = NL_PROTOCOL_VERSION); // length 4
std::string init_packet(uint32_t version, uint32_t options); // length 8
std::string open_packet(uint32_t app, uint32_t conn);
std::string data_packet(uint32_t app, uint32_t conn, const std::string &bytes);
// bytes cut into DATA packets of at most per_packet bytes each (none for no bytes).
std::string data_packets(uint32_t app, uint32_t conn, const std::string &bytes, size_t per_packet);
std::string ack_packet(uint32_t app, uint32_t conn, uint32_t status);
std::string close_packet(uint32_t app, uint32_t conn);
std::string transit_packet(uint32_t conn, const std::string &embedded);

// The short exchange with applications 33000 and 4001 before their bytes are relayed.
// A 40-byte hello, either way: the status, then the text zero-padded (cut at 36 bytes). The
// plug-in's own is app_hello(0, PLUGIN_HELLO_PREFIX "4.0.0.2").
std::string app_hello(uint32_t status, const std::string &text);
// An option record as application app reads it: its length field counts the 8-byte header
// too for application 33000, the body alone for 4001.
std::string option_record(uint32_t app, uint32_t type, const std::string &body);
// The body of a string-list record: each string with its terminating zero.
std::string string_list(const std::vector<std::string> &strings);
// A bare record header, for records whose length field does not match their body.
std::string option_header(uint32_t type, uint32_t length);
// The plug-in's own hello, with the version this build carries.
std::string plugin_hello();
// What application 33000 gets after the hello: a device record for each string, then the
// end record with their count.
std::string device_options(const std::vector<std::string> &devices);
// The size of the option records at the start of in up to and including the end record, in
// application app's length convention; 0 until the end record is whole, and for ever after a
// record of application 33000 shorter than its header.
size_t options_size(const std::string &in, uint32_t app);

// ---- reading ----

// One packet. A field that the body is too short to hold reads 0.
struct Packet {
    uint8_t type = 0xFF;
    uint32_t length = 0;             // the header's length field
    uint32_t version = 0;            // INIT
    std::optional<uint32_t> options; // INIT whose length is 8 or more
    uint32_t app = 0;                // DATA, OPEN, ACK, CLOSE
    uint32_t conn = 0;               // DATA, OPEN, ACK, CLOSE, TRANSIT
    uint32_t status = 0;             // ACK
    std::string payload;             // DATA: application bytes; TRANSIT: embedded bytes
    std::string raw;                 // the packet's bytes as given
    bool short_body = false;         // the body ends before a field of its type

    bool operator==(const Packet &other) const = default;
};

// One packet from a block that should hold exactly one (what a packet writer gets). A block
// whose size is not length + 5 still parses; describe() then says so.
Packet parse(const std::string &raw);

// Cuts whole packets off a byte stream that arrives in pieces. A length near 2^32 means
// "incomplete", never a short packet.
class PacketCutter {
  public:
    void append(const void *data, size_t size);
    void append(const std::string &bytes) { append(bytes.data(), bytes.size()); }
    std::optional<Packet> next();
    size_t buffered() const { return buf_.size() - begin_; }
    std::string tail() const { return buf_.substr(begin_); }
    void clear();

  private:
    std::string buf_;
    size_t begin_ = 0;
};

struct ParsedStream {
    std::vector<Packet> packets;
    std::string tail; // the bytes of an incomplete last packet
};
ParsedStream parse_stream(const std::string &bytes);

// ---- describing ----

const char *type_name(uint8_t type); // "INIT", ..., "TRANSIT"; "type?" for the others
// "INIT v2", "INIT v2 o1", "DATA 7:1 [5]", "OPEN 7:1", "ACK 7:1 0", "CLOSE 7:1",
// "TRANSIT 3 [20]", "type 7 [3]". A body too short for its fields gets " (short)", and
// bytes that disagree with the length field " (14 bytes, length 12)": a malformed packet
// never reads like a well-formed one.
std::string describe(const Packet &p);
std::vector<std::string> described(const std::vector<Packet> &packets);
std::ostream &operator<<(std::ostream &os, const Packet &p);
void PrintTo(const Packet &p, std::ostream *os); // GoogleTest's printer

} // namespace vqtest
