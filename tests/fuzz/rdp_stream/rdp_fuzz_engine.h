// The RDP plug-in's engine driven in memory for the fuzz harnesses (rdp_stream and
// rdp_handshake): the harness plays the I/O thread (its own io_ctx and evt, the receive
// buffer parsed after every pass), the client's packet writer and every application.
//
// The programs link with --wrap=connect_application, so an OPEN gets a socketpair whose other
// end the harness holds, at once, later (parked) or never, as the input decides; and with
// --wrap on the allocator, so that every block the engine and the core library allocate is
// counted and must be back after each input.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "net.h"
#include "vqrdpbr.h"

namespace rdpfuzz {

// What connect_application does for an application id.
enum ConnectKind : uint8_t {
    CONNECT_REFUSED = 0, // fails at once: no callback
    CONNECT_NOW = 1,     // connected: the callback runs inside the call
    CONNECT_PARKED = 2,  // pending: connected at the next step of the harness
    CONNECT_FAILS = 3,   // the callback reports a failure inside the call
};

// The harness's end of one application socket.
struct AppSocket {
    uint32_t app = 0, conn = 0;
    bool handshake = false; // connected for the handshake (application 33000 or 4001)
    int fd = -1;            // -1 once the harness closed it
    bool write_shut = false;
    bool eof = false;        // the engine closed its end
    bool close_sent = false; // the engine wrote CLOSE for this socket's channel
    bool dropped = false;    // the application closed its socket abruptly
    std::string received;    // what the engine wrote to the application
    std::string sent;        // what the application wrote
    std::string data;        // payloads of the DATA the engine sent for this socket
};

struct Written {
    uint8_t type;
    uint32_t app, conn, status;
};

// How many of the bytes an application of the handshake (33000 or 4001) sent belong to the
// handshake once it is complete: the answer to the hello and one option record; npos while it
// is not complete, or when the answer refused it (the engine then connects afresh).
size_t handshake_length(const std::string &sent, uint32_t app);
// What the application of a socket sent that must reach the agent as DATA: all of it, or
// after a handshake what follows the handshake (nothing while it is not over).
std::string data_after_handshake(const AppSocket &s);

class Session {
  public:
    // Per input: a fresh loop and context. fail_nth > 0 fails that allocation from now
    // (refuse_packets: the writer refuses that packet instead).
    Session(uint8_t fail_nth, bool refuse_packets);
    // Ends every channel and checks that nothing is left.
    ~Session();

    // The behaviour of connect_application per application id.
    std::function<ConnectKind(uint32_t app)> decide = [](uint32_t) { return CONNECT_NOW; };
    // Called for each chunk an application socket receives.
    std::function<void(AppSocket &, const std::string &chunk)> on_receive;
    // The bytes a socket must have produced as DATA, in order (those written so far must be
    // a prefix): by default what the application sent after its handshake, if it had one.
    std::function<std::string(const AppSocket &)> expected_data = data_after_handshake;

    // Parse through io_process_rdp_data (the exported entry, 32-bit count) instead of
    // io_parse as the I/O thread calls it.
    bool use_rdp_data = false;

    // The agent's bytes as the client hands them over; parsed at the next step.
    void receive(const std::string &bytes) { receive_buf_ += bytes; }
    // One round of the I/O thread: a pass of the loop, then the parse of the receive buffer,
    // then the applications read. Parked connects complete first. False once the engine
    // stopped (a parse failure or a fatal write failure).
    bool step();
    // Steps until nothing moves any more (bounded).
    void settle();
    // The session's end as the client reports it: buffer dropped, every connection cleared.
    void disconnect();
    // Applies the write completions of every DATA so far, as the client would.
    void complete_writes();

    bool running() const { return ctx_.running != 0; }
    io_ctx &ctx() { return ctx_; }
    std::vector<AppSocket> &sockets() { return sockets_; }
    const std::vector<Written> &written() const { return written_; }
    bool send(AppSocket &s, const std::string &bytes);
    void shut_write(AppSocket &s);
    void close(AppSocket &s);

    // Used by the wrappers.
    static Session *current;
    int connect(uint32_t id, net_connect_result_cb cb, void *context);
    int write_packet(void *packet, uint32_t size);

  private:
    struct Parked {
        net_connect_result_cb cb;
        void *context;
    };
    int make_socket(const nl_channel *channel);
    void complete_parked();
    void pump();
    size_t live_sockets() const;

    io_ctx ctx_{};
    evt *ev_ = nullptr;
    std::string receive_buf_;
    std::vector<AppSocket> sockets_;
    std::vector<Parked> parked_;
    std::vector<Written> written_;
    std::vector<uint8_t> completions_; // 12-byte bodies, native order
    vqfuzz::OutputCheck output_;
    bool refuse_packets_;
    unsigned long refuse_at_ = 0, packets_ = 0;
    unsigned long live_at_start_;
    bool moved_ = false; // something happened during the last step
};

// Once per process: the logger (silent unless VQFUZZ_LOG names a level) and the baseline of
// descriptors.
void initialize();

// A cheap generator for the cuts and actions an input chooses through one seed byte.
struct Rng {
    uint32_t state;
    explicit Rng(uint8_t seed) : state(0x9E3779B9u ^ (uint32_t)seed * 0x01000193u) {}
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

} // namespace rdpfuzz
