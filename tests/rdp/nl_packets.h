// vqnl packets as strings, for the RDP plug-in's tests: builders, and a parser for what the
// plug-in sent. Needs only the engine's header (its constants), no engine code.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "vqrdpbr.h"

namespace rdptest {

// ---- packets ----

std::string le32(uint32_t v);
uint32_t get32(const std::string &s, size_t offset);
std::string header(uint8_t type, uint32_t length);
std::string init_packet(uint32_t version);                   // length 4
std::string init_packet(uint32_t version, uint32_t options); // length 8
std::string open_packet(uint32_t app, uint32_t conn);
std::string data_packet(uint32_t app, uint32_t conn, const std::string &bytes);
std::string close_packet(uint32_t app, uint32_t conn);
std::string ack_packet(uint32_t app, uint32_t conn, uint32_t status);
std::string transit_packet(uint32_t conn, const std::string &embedded);

// One packet as the plug-in sent it.
struct Packet {
    uint8_t type = 0xFF;
    uint32_t length = 0;
    uint32_t app = 0;     // DATA, ACK, CLOSE; INIT: version
    uint32_t conn = 0;    // DATA, ACK, CLOSE; INIT: options (when length is 8)
    uint32_t status = 0;  // ACK
    std::string payload;  // DATA
    std::string raw;
};
Packet parse(const std::string &raw);
std::string describe(const Packet &p); // "ACK 7:1 0", "DATA 7:1 [3]", "INIT v2 o1" ...
std::vector<std::string> described(const std::vector<Packet> &packets); // each, in order

} // namespace rdptest
