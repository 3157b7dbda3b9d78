// The test agent: a small RDP server on FreeRDP 2 (libfreerdp-server2) that speaks vqnl as
// the server side of the session, for end-to-end tests of channel plug-ins inside a real
// FreeRDP client.
//
// The server runs on a thread of its own: it accepts one client at a time on 127.0.0.1
// (TLS with the given certificate, NLA off), opens the static channels "VQNLW3" (agent to
// client) and "VQNLR3" (client to agent) at activation or, in the dynamic mode, the dynamic
// channels "VQNLDYNW3"/"VQNLDYNR3" once the client's drdynvc is ready, and cuts vqnl
// packets off whatever arrives. Tests drive it from their own thread: send packets, wait
// (always bounded) for what came back, end the session, wait for the next client.
//
//   vqe2e::Agent agent({.port = 3389, .cert_file = c, .key_file = k});
//   ASSERT_TRUE(agent.start());
//   ... start a client ...
//   ASSERT_TRUE(agent.wait_session_ready(1, 10s));
//   agent.send(vqtest::init_packet(NL_PROTOCOL_VERSION));
//   auto init = agent.expect(NL_PACKET_INIT, 5s);
//   ASSERT_TRUE(init) << init.error;
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nl_codec.h"

namespace vqe2e {

using std::chrono::milliseconds;

// The vqnl test codec (tests/support/nl_codec.h).
using vqtest::ack_packet;
using vqtest::close_packet;
using vqtest::data_packet;
using vqtest::describe;
using vqtest::init_packet;
using vqtest::open_packet;
using vqtest::Packet;
using vqtest::PacketCutter;
using vqtest::transit_packet;
using vqtest::type_name;

enum class Transport { Static, Dynamic };

const char *transport_name(Transport t);

struct AgentOptions {
    std::string bind_address = "127.0.0.1";
    uint16_t port = 3389;
    std::string cert_file; // PEM certificate and RSA key for TLS
    std::string key_file;
    Transport transport = Transport::Static;
    // When not empty, every event and received packet is also appended to this file, one
    // line each (for the command-line agent and for post-mortems).
    std::string record_file;
};

// Outcome of a bounded wait: true, or false with a sentence saying what went wrong.
struct Result {
    bool ok = false;
    std::string error;
    explicit operator bool() const { return ok; }
    static Result success() { return {true, {}}; }
    static Result failure(std::string why) { return {false, std::move(why)}; }
};

// A packet the agent received, with where and when it came.
struct Received {
    int session = 0;     // 1 for the first client, 2 for the second, ...
    std::string channel; // "VQNLR3", "VQNLW3", "VQNLDYNR3", "VQNLDYNW3"
    Packet packet;
};

struct PacketResult {
    bool ok = false;
    std::string error;
    Received received;
    explicit operator bool() const { return ok; }
    const Packet &packet() const { return received.packet; }
};

class Agent {
  public:
    explicit Agent(AgentOptions options);
    ~Agent(); // stops the server thread; a session still open is dropped
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;

    // Opens the listening socket and starts the server thread.
    Result start();
    void stop();
    const AgentOptions &options() const { return options_; }

    // Waits until session n (1-based) has its channels open: the client can take data.
    // Fails at once when they cannot open (the client did not load the add-in, or refused
    // a dynamic channel) or the session ended first.
    Result wait_session_ready(int n, milliseconds timeout);
    // Waits until session n has ended (either side closed it).
    Result wait_session_ended(int n, milliseconds timeout);
    // Makes wait_session_ready fail at once when fd becomes readable: a client process's
    // pidfd, so a client that dies or gives up before its session is ready is reported at
    // once. The agent keeps a duplicate of fd; a later call replaces the watch.
    void watch_client(int fd);
    int sessions_ready() const;
    int sessions_ended() const;

    // Queues bytes for the agent-to-client channel of the current session; the server thread
    // writes them in order. Fails when no session is ready.
    Result send(std::string bytes);
    // Ends the current session from the server side (the client sees a log-off).
    Result disconnect();

    // The next received packet of the current (or last) session, which must be of `type`.
    // Consumes it either way. Fails on timeout, on another type, or when the session ended
    // with nothing left to take.
    PacketResult expect(uint8_t type, milliseconds timeout);
    // The next received packet whatever its type.
    PacketResult next(milliseconds timeout);
    // expect(ACK) and check its channel and status.
    Result expect_ack(uint32_t app, uint32_t conn, uint32_t status, milliseconds timeout);
    // Takes DATA packets of app:conn (leaving every other packet queued) until `size` bytes
    // have arrived; out gets their payloads in order. More bytes than `size` is a failure.
    Result collect_data(uint32_t app, uint32_t conn, size_t size, std::string *out,
                        milliseconds timeout);
    // Packets received and not yet taken.
    size_t pending() const;

    // Everything received so far, in order, taken or not.
    std::vector<Received> received() const;
    // Lifecycle lines: "listening 127.0.0.1:3389", "session 1 accepted", "session 1 ready",
    // "session 1 ended", "rejected a second client", errors of the server thread.
    std::vector<std::string> events() const;

    struct Server; // the FreeRDP side, on the server thread

  private:
    friend struct Server;

    void note(const std::string &line);   // an event, also recorded
    void record(const std::string &line); // the record file only
    void on_session_ready(int session);
    void on_session_ended(int session);
    void on_session_failed(int session, const std::string &why); // channels cannot open
    void on_packet(int session, const std::string &channel, Packet p);
    bool take_outgoing(std::deque<std::string> *out, bool *disconnect);
    int take_watch(unsigned *generation); // a new watched descriptor for the server, or -1
    void on_watch_fired(unsigned generation);
    bool wait_for(std::unique_lock<std::mutex> &lock, milliseconds timeout,
                  const std::function<bool()> &cond);

    AgentOptions options_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::unique_ptr<Server> server_;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int ready_ = 0;
    int ended_ = 0;
    int current_ = 0; // session whose channels are open, 0 between sessions
    int failed_ = 0;  // last session whose channels could not be opened
    int watch_fd_ = -1;          // handed to the server thread by take_watch
    unsigned watch_gen_ = 0;     // of the latest watch_client
    unsigned watch_fired_ = 0;   // generation whose descriptor became readable
    std::string failure_;
    std::deque<Received> queue_;
    std::vector<Received> all_;
    std::vector<std::string> events_;
    std::deque<std::string> outgoing_;
    bool disconnect_requested_ = false;
};

} // namespace vqe2e
