// A WebSocket client on a raw TCP socket, with byte-level control of what it sends: an
// attacker can write half a frame, a text frame or garbage, a well-behaved client speaks
// vqnl over "vqnl3". Every wait is bounded; nothing here throws.
#pragma once

#include <stdint.h>

#include <chrono>
#include <string>

namespace vqattack {

using Clock = std::chrono::steady_clock;

// Milliseconds until deadline, 0 once it has passed.
int ms_left(Clock::time_point deadline);
Clock::time_point after_ms(int ms);

// A non-blocking TCP connection to 127.0.0.1:port begun; -1 when no socket could be had.
int tcp_connect_start(uint16_t port);
// A connected non-blocking socket within max_ms, or -1.
int tcp_connect(uint16_t port, int max_ms);

// Frames as a client sends them: masked with a random key (unless mask is false).
enum Opcode : uint8_t {
    OP_CONT = 0,
    OP_TEXT = 1,
    OP_BINARY = 2,
    OP_CLOSE = 8,
    OP_PING = 9,
    OP_PONG = 10
};
std::string ws_frame(uint8_t opcode, const std::string &payload, bool fin = true,
                     bool mask = true);
// The upgrade request for subprotocol proto ("" offers none), with extra header lines
// (each ending in CRLF) before the blank line.
std::string upgrade_request(const std::string &proto, const std::string &extra = "");

std::string random_bytes(size_t n, uint32_t seed);

class RawWs {
  public:
    RawWs() = default;
    ~RawWs();
    RawWs(const RawWs &) = delete;
    RawWs &operator=(const RawWs &) = delete;

    // Takes a connected socket (a non-blocking one).
    void adopt(int fd) { fd_ = fd; }
    bool connect(int max_ms = 10000);
    int fd() const { return fd_; }
    // Closes gracefully, or with a reset (SO_LINGER 0) that drops whatever is unsent.
    void close(bool reset = false);

    // Writes everything within max_ms; false on an error (the daemon closed: EPIPE,
    // ECONNRESET) or time out. *sent counts what went.
    bool send_raw(const std::string &bytes, int max_ms = 10000, size_t *sent = nullptr);
    // The request, then the 101 answer naming proto; what follows the answer is kept.
    bool upgrade(const std::string &proto = "vqnl3", int max_ms = 10000);
    bool send_frame(uint8_t opcode, const std::string &payload, int max_ms = 10000)
    {
        return send_raw(ws_frame(opcode, payload), max_ms);
    }

    // The next frame: true with its opcode and payload, false when the connection ended or
    // nothing whole came in time (then closed() tells which).
    bool next_frame(uint8_t *opcode, std::string *payload, int max_ms = 10000);
    // The next vqnl packet of the binary stream (pings and pongs skipped): type and body.
    bool next_packet(uint8_t *type, std::string *body, int max_ms = 10000);
    // Reads and drops everything until the peer ends the connection: whether it did within
    // max_ms.
    bool wait_closed(int max_ms);
    bool closed() const { return closed_; }
    // Bytes received so far and not parsed (the start of the answer to a bad request).
    const std::string &pending() const { return in_; }

    uint64_t pongs = 0; // pongs skipped by next_packet

  private:
    // One read (waiting at most max_ms): false when nothing came or the connection ended.
    bool fill(int max_ms);

    int fd_ = -1;
    bool closed_ = false;
    std::string in_;     // received, not parsed into frames
    std::string stream_; // vqnl stream bytes not yet cut into packets
};

// vqnl packets as the agent writes them.
std::string init_packet();
std::string open_packet(uint32_t app, uint32_t conn);
std::string close_packet(uint32_t app, uint32_t conn);
std::string data_packet(uint32_t app, uint32_t conn, const std::string &payload);

// A full session on a fresh connection, as a real client runs it: upgrade, INIT answered,
// OPEN of application `app` (an echo) acknowledged, `size` bytes through it and back, CLOSE.
// "" on success, else what failed.
std::string serve_one(uint32_t app, uint32_t conn, size_t size, int max_ms);
// The same on an upgraded connection: INIT, OPEN, echo, and CLOSE unless keep_channel; the
// connection stays open.
std::string session_on(RawWs &ws, uint32_t app, uint32_t conn, size_t size, int max_ms,
                       bool keep_channel = false);

} // namespace vqattack
