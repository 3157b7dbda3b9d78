// A compact WebSocket client for one poll loop: the upgrade, masked binary frames cut from a
// byte stream at sizes of our choosing, pongs for pings, the closing handshake. Server
// messages are checked (unmasked, binary, with the 8 zero bytes first under "vqnl3-zero8")
// and their stream bytes handed over.
#pragma once

#include <stdint.h>

#include <random>
#include <string>

namespace soakws {

class WsClient {
  public:
    WsClient() = default;
    ~WsClient();
    WsClient(const WsClient &) = delete;
    WsClient &operator=(const WsClient &) = delete;

    // Connects to 127.0.0.1:port and queues the upgrade request for the subprotocol.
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

} // namespace soakws
