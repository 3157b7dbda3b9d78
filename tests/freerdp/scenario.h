// Conversations the agent holds with a client add-in, shared by the end-to-end tests and the
// vq-agent program. Each returns at its first failure with a sentence saying which step went
// wrong; every wait is bounded by step_timeout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "agent.h"

namespace vqe2e {

struct EchoScenario {
    uint32_t app = 1;
    uint32_t conn = 1;
    // INIT offers the transit option; the first DATA then travels inside two TRANSIT
    // packets of its (already open) connection, split inside its header.
    bool transit = false;
    size_t small = 100;
    // Crosses the 1600-byte channel chunks and the 64 KiB in-flight mark many times over.
    size_t large = 1 << 20;
    // The large transfer goes out in DATA packets of this many bytes. A client buffers a
    // packet whole before it can cut it, and the bridge grows its receive buffer to exactly
    // what it holds, so one 1 MiB packet in 1600-byte chunks means quadratic copying (many
    // seconds under ThreadSanitizer): that edge belongs to the engine's own tests.
    size_t large_piece = 65536;
    milliseconds step_timeout{15000};
};

// n bytes that differ from any shifted copy of themselves, so lost, doubled or reordered
// pieces of a long transfer never compare equal.
std::string pattern_bytes(size_t n, uint32_t seed = 0);

// Checks the client's answer to an INIT that did (or did not) offer transit.
Result check_init_answer(const Packet &answer, bool transit);

// INIT and its answer; OPEN and ACK 0; DATA both ways (small, then large in pieces),
// compared byte for byte; OPEN of the open channel gives ACK 2; CLOSE, then a new OPEN of
// the same channel gives ACK 0 again, so the CLOSE took effect; a last DATA round trip.
// The channel is left open.
Result run_echo(Agent &agent, const EchoScenario &s);

} // namespace vqe2e
