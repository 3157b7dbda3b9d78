// The daemon's bridge as a byte-stream engine on the default event loop, with cheap real
// applications: the program links with --wrap=connect_application (ws_harness.cpp), and a
// connect to an application the input made exist hands the bridge one end of a socketpair
// at once, as a UNIX connect completes, while the harness holds the other end. Shared by the
// bridge harnesses.
#pragma once

#include <poll.h>
#include <stdint.h>
#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "log.h"
#include "nlwks.h"

namespace wsfuzz {

// The harness's end of one application socket.
struct AppEnd {
    uint32_t app, conn;
    int fd;
    int peer;             // the bridge's end (its number may be reused once closed)
    bool exchange;        // connected for the options exchange (the bridge writes a hello)
    std::string written;  // what the application wrote
    size_t delivered = 0; // of which this much came back to the client as DATA
    std::string received; // what the bridge wrote to the application
    bool eof = false;     // the bridge closed its end
};

struct World {
    // Whether an application id has a socket: decided per input.
    bool (*exists)(uint32_t app) = nullptr;
    bool refuse_all = false; // every connect refused (the end of an input)
    std::vector<AppEnd> ends;
    std::vector<int> made; // every descriptor of the application sockets
    unsigned connects = 0;
    // A socket was made since the ends were last read.
    bool connected = false;
    // Nothing changed since a pass was found idle: the next one is idle too.
    bool quiet = false;
    // The bridge's end of the socket an application last wrote to since the last pass.
    int wrote_to = -1;
    // The allocation the input makes fail, as an absolute count of the allocator (0: none).
    unsigned long fail_at = 0;
    std::vector<pollfd> polls; // reused by every poll of an input
    char buf[4096];

    void clear();
    // The nth allocation from now fails (0: none).
    void fail_nth(unsigned long n);
    // Whether the armed allocation has been attempted (and so failed).
    bool failed() const;
    // The channel's latest application socket, or null.
    AppEnd *current(uint32_t app, uint32_t conn);
    // Something outside a pass may have changed the loop or a socket.
    void touched() { quiet = false; }
    // Reads what the bridge wrote to every application: one poll, a read only where it
    // shows something.
    void read_apps();
    bool read_polled(size_t first);
    void poll_ends();
    // Polls the loop's descriptors and the application ends at once.
    size_t poll_loop(bool *busy);
    // One pass of the default loop without waiting, unless it would do nothing, then the
    // applications read if the pass can have given them anything.
    void pass();
    // The application writes; what the socket does not take is dropped (nothing is
    // counted that was not written).
    void app_write(AppEnd &e, const uint8_t *data, size_t size);
    void app_close(AppEnd &e);
    void close_all();
    // How many descriptors of the application sockets are still open: one poll, which
    // marks the closed ones invalid.
    size_t open_count();
    // Both ends of every application socket are closed.
    void check_closed(const char *when);
};

extern World world;

// The bridge's logger and the world's hook, once per process. Lines go nowhere;
// WS_FUZZ_LOG=1 shows them, to read a finding (and renders them in every input).
void init_harness(logger *lg, bool (*app_exists)(uint32_t));

// Whether this input's lines are rendered, as a bit of the input says: rendering costs about
// as much as the rest of an input, and only lines that print outside text (the version of an
// application's reply) are worth it; every argument is evaluated either way.
void render_log(logger *lg, bool on);

inline void pass() { world.pass(); }

// After the bridge's free: records and sockets go at the start of the next pass; a few
// passes at most, so a socket never closed shows in the check that follows.
void settle();

// A packet the bridge wrote to the client, as the harness saw it.
struct Packet {
    uint8_t type;
    std::string_view body; // after the header: fields at 0 (app), 4 (conn), 8 (status)
    uint32_t field(size_t offset) const;
};

// The bridge's output taken as the transport takes it: messages of at most
// NLWKS_MESSAGE_MAX stream bytes behind the protocol's prefix, checked as one stream.
struct Client {
    vqfuzz::OutputCheck check;
    bool keep = false; // the stream is kept for packets() (else only checked)
    std::string kept;
    std::vector<Packet> cut;
    unsigned protocol = NLWKS_PROTOCOL_PLAIN;

    void reset();
    void stream(const uint8_t *data, size_t size);
    // The whole packets of the stream kept so far (valid until the next stream()).
    const std::vector<Packet> &packets();
    // Takes up to `messages` messages (0: all); `batch` builds them at growing offsets and
    // consumes them together, as the daemon's writer does.
    void take(nlwksbr *bridge, unsigned messages, bool batch);
};

} // namespace wsfuzz
