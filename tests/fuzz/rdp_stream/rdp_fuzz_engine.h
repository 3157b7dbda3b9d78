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

#include <poll.h>

#include <functional>
#include <string>
#include <string_view>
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

// The sockets of the current session, in the order they were connected.
class Sockets {
  public:
    Sockets(AppSocket *first, size_t count) : first_(first), count_(count) {}
    AppSocket *begin() const { return first_; }
    AppSocket *end() const { return first_ + count_; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    AppSocket &operator[](size_t i) const { return first_[i]; }
    AppSocket &back() const { return first_[count_ - 1]; }

  private:
    AppSocket *first_;
    size_t count_;
};

struct Written {
    uint8_t type;
    uint32_t app, conn, status;
};

// How many of the bytes an application of the handshake (33000 or 4001) sent belong to the
// handshake once it is complete: the answer to the hello and one option record; npos while it
// is not complete, or when the answer refused it (the engine then connects afresh).
size_t handshake_length(std::string_view sent, uint32_t app);
// What the application of a socket sent that must reach the agent as DATA, in order (those
// written so far must be a prefix): all of it, or after a handshake what follows the
// handshake (nothing while it is not over). A view into s.sent.
std::string_view data_after_handshake(const AppSocket &s);

// The agent's bytes waiting for the parse. Each parse sees exactly the bytes buffered, as an
// exact-size block would show them: under AddressSanitizer the rest of the storage is
// poisoned, and all of it between parses, so a read past the end, or through a pointer the
// engine kept from an earlier parse, is reported. The storage outlives the sessions.
class ParseBuffer {
  public:
    ~ParseBuffer();
    void append(const void *bytes, size_t size);
    // The buffered bytes, addressable until close().
    const uint8_t *open();
    void close();
    void consume(size_t size);
    void clear();
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

  private:
    void poison_all();
    uint8_t *block_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

class Session {
  public:
    // Per input: a fresh loop and context. fail_nth > 0 fails that allocation from now
    // (refuse_packets: the writer refuses that packet instead).
    Session(uint8_t fail_nth, bool refuse_packets);
    // Ends every channel and checks that nothing is left.
    ~Session();

    // The behaviour of connect_application per application id.
    std::function<ConnectKind(uint32_t app)> decide = [](uint32_t) { return CONNECT_NOW; };
    // Called for each chunk an application socket receives (a view valid for the call).
    std::function<void(AppSocket &, std::string_view chunk)> on_receive;

    // Parse through io_process_rdp_data (the exported entry, 32-bit count) instead of
    // io_parse as the I/O thread calls it.
    bool use_rdp_data = false;

    // The agent's bytes as the client hands them over; parsed at the next step.
    void receive(const void *bytes, size_t size) { receive_buf_.append(bytes, size); }
    void receive(std::string_view bytes) { receive(bytes.data(), bytes.size()); }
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
    Sockets sockets() { return Sockets(sockets_.data(), nsockets_); }
    const std::vector<Written> &written() const { return written_; }
    bool send(AppSocket &s, std::string_view bytes);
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
    bool loop_pending() const;
    bool loop_was_ready() const;
    void check_fds();

    io_ctx ctx_{};
    evt *ev_ = nullptr;
    vqfuzz::OutputCheck output_;
    bool refuse_packets_;
    unsigned long refuse_at_ = 0, packets_ = 0;
    unsigned long live_at_start_;
    bool moved_ = false; // something happened during the last step
    size_t nsockets_ = 0;
    int live_sockets_ = 0;
    int fd_high_ = 0; // the highest descriptor number handed out

    // Storage kept from one session to the next (its capacity, that is: every session
    // starts empty), so that an input costs no allocations of the harness's own.
    static ParseBuffer receive_buf_;
    static std::vector<AppSocket> sockets_; // the first nsockets_ are this session's
    static std::vector<Parked> parked_, parked_now_;
    static std::vector<Written> written_;
    static std::vector<uint8_t> completions_, completions_now_; // 12-byte bodies, native order
    static std::vector<pollfd> polled_;
    static std::vector<size_t> polled_index_;
    static std::string chunk_;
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
