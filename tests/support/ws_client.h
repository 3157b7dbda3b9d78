// The WebSocket client side for tests, soaks and benchmarks, on raw TCP sockets and with no
// test framework. Three layers, each usable alone:
//  - pieces: the upgrade request and answer, client frames (masked with a random key, a
//    chosen key, or not at all, whole or cut), the header of a received frame;
//  - RawWs, blocking with a deadline on every wait: byte-level control of what goes out (an
//    attacker writes half a frame, a text frame or garbage) and vqnl read back packet by packet;
//  - WsPollClient, for one poll loop over many connections: the stream leaves in frames of
//    random sizes, pings are answered, and the server's messages are checked.
//
//   vqtest::RawWs ws;
//   ws.connect(10000) && ws.upgrade("vqnl3") && ws.send_frame(vqtest::OP_BINARY, bytes);
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <random>
#include <string>

namespace vqtest {

using Clock = std::chrono::steady_clock;

// Milliseconds until deadline, 0 once it has passed.
int ms_left(Clock::time_point deadline);
Clock::time_point after_ms(int ms);

// A non-blocking TCP connection to 127.0.0.1:port begun; -1 when no socket could be had.
int tcp_connect_start(uint16_t port);
// A connected non-blocking socket within max_ms (a blocking one if asked), or -1.
int tcp_connect(uint16_t port, int max_ms, bool blocking = false);

// The daemon's fixed port.
constexpr uint16_t WS_DAEMON_PORT = 34543;

// ---- pieces ----

enum Opcode : uint8_t {
    OP_CONT = 0,
    OP_TEXT = 1,
    OP_BINARY = 2,
    OP_CLOSE = 8,
    OP_PING = 9,
    OP_PONG = 10
};

// Appends a client frame: masked with the 4 key bytes, unmasked when key is null.
void ws_put_frame(std::string *out, uint8_t opcode, const char *payload, size_t n, bool fin,
                  const char *key);
// A frame masked with a random key (unless mask is false).
std::string ws_frame(uint8_t opcode, const std::string &payload, bool fin = true,
                     bool mask = true);

// The header of a received frame.
struct WsHeader {
    uint8_t opcode = 0;
    bool fin = false;
    bool masked = false;
    size_t head = 0; // header bytes, the masking key included
    uint64_t len = 0;
};
// Whether the have bytes at p hold the frame's whole header (then *h tells it).
bool ws_parse_header(const uint8_t *p, size_t have, WsHeader *h);

// The key of RFC 6455's example, so the answer can be checked without a SHA-1.
extern const char WS_EXAMPLE_KEY[];
extern const char WS_EXAMPLE_ACCEPT[];
// The upgrade request for subprotocol proto ("" offers none), with extra header lines
// (each ending in CRLF) before the blank line.
std::string upgrade_request(const std::string &proto, const std::string &extra = "",
                            uint16_t port = WS_DAEMON_PORT, const std::string &key = WS_EXAMPLE_KEY);
// Moves the answer's head (its lines, each ending in CRLF) out of *in when the blank line
// has come; what follows stays.
bool take_answer_head(std::string *in, std::string *head);
// Whether the head is a 101 naming proto in its Sec-WebSocket-Protocol field (any case);
// "" asks for no protocol.
bool answer_accepts(const std::string &head, const std::string &proto);

std::string random_bytes(size_t n, uint32_t seed);

// ---- a blocking client ----

class RawWs {
  public:
    RawWs() = default;
    ~RawWs();
    RawWs(const RawWs &) = delete;
    RawWs &operator=(const RawWs &) = delete;

    // Takes a connected socket (a non-blocking one).
    void adopt(int fd) { fd_ = fd; }
    bool connect(int max_ms = 10000, uint16_t port = WS_DAEMON_PORT);
    int fd() const { return fd_; }
    // Closes gracefully, or with a reset (SO_LINGER 0) that drops whatever is unsent.
    void close(bool reset = false);

    // Writes everything within max_ms; false on an error (the daemon closed: EPIPE,
    // ECONNRESET) or time out. *sent counts what went.
    bool send_raw(const std::string &bytes, int max_ms = 10000, size_t *sent = nullptr);
    // The request, then the 101 answer naming proto; what follows the answer is kept.
    bool upgrade(const std::string &proto = "vqnl3", int max_ms = 10000);
    // The head of the upgrade's answer.
    const std::string &answer() const { return answer_; }
    bool send_frame(uint8_t opcode, const std::string &payload, int max_ms = 10000)
    {
        return send_raw(ws_frame(opcode, payload), max_ms);
    }

    // The next frame: true with its opcode and payload (unmasked), false when the connection
    // ended or nothing whole came in time (then closed() tells which).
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
    std::string answer_;
    std::string in_;     // received, not parsed into frames
    std::string stream_; // vqnl stream bytes not yet cut into packets
};

// ---- a client for a poll loop ----

// Server messages are checked (unmasked, binary, with the 8 zero bytes first under
// "vqnl3-zero8") and their stream bytes handed over.
class WsPollClient {
  public:
    WsPollClient() = default;
    ~WsPollClient();
    WsPollClient(const WsPollClient &) = delete;
    WsPollClient &operator=(const WsPollClient &) = delete;

    // Connects to 127.0.0.1:port and queues the upgrade request for the subprotocol; rng
    // draws the keys and the frame sizes.
    bool open(uint16_t port, const std::string &protocol, std::mt19937_64 *rng);
    void close_now(); // drops the TCP connection without a closing handshake
    int fd() const { return fd_; }
    bool upgraded() const { return upgraded_; }
    bool closed_by_server() const { return server_closed_; }
    uint64_t pings() const { return pings_; }

    // Stream bytes to send; they leave in binary messages of 1 to max_frame bytes.
    void send_stream(const std::string &bytes) { pending_ += bytes; }
    // Bytes queued and not yet written.
    size_t backlog() const { return pending_.size() + out_.size() - out_off_; }
    void send_close(uint16_t code); // a close frame after everything queued
    void set_max_frame(size_t n) { max_frame_ = n; }

    bool wants_write() const { return out_off_ < out_.size() || !pending_.empty(); }
    // Writes what the socket takes; false with *error on failure.
    bool on_writable(std::string *error);
    // Reads once; appends received stream bytes to *stream. False with *error on failure
    // or an end of the connection that was not announced by a close frame.
    bool on_readable(std::string *stream, std::string *error);

  private:
    void frame(uint8_t opcode, const char *payload, size_t n);
    bool take_frames(std::string *stream, std::string *error);

    int fd_ = -1;
    std::mt19937_64 *rng_ = nullptr;
    std::string protocol_;
    bool upgraded_ = false;
    bool zero8_ = false;
    bool close_sent_ = false;
    bool server_closed_ = false;
    bool in_message_ = false;
    size_t prefix_left_ = 0; // zero bytes still expected at the start of this message
    uint64_t pings_ = 0;
    size_t max_frame_ = 16384;
    std::string pending_; // stream bytes not yet framed
    std::string out_;     // frames to write
    size_t out_off_ = 0;
    std::string in_;      // bytes read, not yet parsed
};

} // namespace vqtest
