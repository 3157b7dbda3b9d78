/*
 * Carries out the agent's side of the echo conversation with a client add-in. run_echo walks one
 * Agent through INIT and its answer (checked by check_init_answer), OPEN and its ACK, DATA round
 * trips through echo_round, a repeated OPEN, and CLOSE followed by a new OPEN. Each step that
 * fails returns at once, its message prefixed with the step's name by step. The data of each round
 * comes from pattern_bytes with its own seed.
 */
#include "scenario.h"

#include <stdint.h>

#include <algorithm>

namespace vqe2e {

namespace {

// Leaves a success untouched; a failure "timeout" at step "OPEN" becomes "OPEN: timeout".
Result step(const char *what, Result r)
{
    if (!r)
        r.error = std::string(what) + ": " + r.error;
    return r;
}

// Sends payload as DATA packets of at most piece bytes and collects the echo.
Result echo_round(Agent &agent, uint32_t app, uint32_t conn, const std::string &payload,
                  milliseconds timeout, size_t piece = SIZE_MAX)
{
    size_t off = 0;
    do {
        // The default piece sends the whole payload in one DATA; 1 MiB with piece 65536 goes out
        // as 16 packets, and an empty payload still goes out as one empty DATA.
        size_t n = std::min(piece, payload.size() - off);
        Result sent = agent.send(data_packet(app, conn, payload.substr(off, n)));
        if (!sent)
            return sent;
        off += n;
    } while (off < payload.size());
    std::string echoed;
    Result r = agent.collect_data(app, conn, payload.size(), &echoed, timeout);
    if (!r)
        return r;
    if (echoed != payload) {
        // Reports the index of the first differing byte, so a lost or doubled piece shows where
        // the stream went off.
        size_t i = 0;
        while (i < payload.size() && echoed[i] == payload[i])
            i++;
        return Result::failure("echo of " + std::to_string(payload.size()) +
                               " bytes differs from byte " + std::to_string(i) + " on");
    }
    return Result::success();
}

} // namespace

std::string pattern_bytes(size_t n, uint32_t seed)
{
    // xorshift: cheap, and no period short enough to hide a shifted block.
    std::string out(n, '\0');
    // The seed sets the starting state; each step then emits the low byte of the xorshift state.
    uint32_t x = seed * 2654435761u + 0x9e3779b9u;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

Result check_init_answer(const Packet &answer, bool transit)
{
    if (answer.type != NL_PACKET_INIT)
        return Result::failure("not an INIT: " + describe(answer));
    if (answer.version != NL_PROTOCOL_VERSION)
        return Result::failure("answer of version " + std::to_string(answer.version));
    if (transit) {
        // length counts the body alone: 4 bytes for the version, 8 with the options word, which
        // must be exactly the transit flag.
        if (answer.length != 8 || answer.options != NL_OPTION_TRANSIT)
            return Result::failure("transit offered, answer was " + describe(answer));
    } else if (answer.length != 4) {
        return Result::failure("transit not offered, answer was " + describe(answer) +
                               " (9 bytes expected)");
    }
    return Result::success();
}

Result run_echo(Agent &agent, const EchoScenario &s)
{
    const milliseconds t = s.step_timeout;
    const uint32_t app = s.app;
    const uint32_t conn = s.conn;

    Result r = agent.send(s.transit ? init_packet(NL_PROTOCOL_VERSION, NL_OPTION_TRANSIT)
                                    : init_packet(NL_PROTOCOL_VERSION));
    if (!r)
        return step("INIT", r);
    PacketResult answer = agent.expect(NL_PACKET_INIT, t);
    if (!answer)
        return Result::failure("INIT answer: " + answer.error);
    if (!(r = check_init_answer(answer.packet(), s.transit)))
        return step("INIT answer", r);

    if (!(r = agent.send(open_packet(app, conn))))
        return step("OPEN", r);
    if (!(r = agent.expect_ack(app, conn, NL_ACK_OPENED, t)))
        return step("ACK of OPEN", r);

    if (s.transit) {
        // A TRANSIT of an existing connection (the client drops one for an absent
        // connection), its DATA split inside the header over two TRANSITs: the first leaves
        // a partial packet in the transit buffer that the second completes.
        std::string payload = pattern_bytes(s.small, 1);
        std::string wire = data_packet(app, conn, payload);
        // The first TRANSIT carries 3 wire bytes, fewer than the 5-byte header of type and length,
        // so the client must buffer them until the second arrives.
        if (!(r = agent.send(transit_packet(conn, wire.substr(0, 3)))) ||
            !(r = agent.send(transit_packet(conn, wire.substr(3)))))
            return step("TRANSIT DATA", r);
        std::string echoed;
        if (!(r = agent.collect_data(app, conn, s.small, &echoed, t)))
            return step("echo of DATA sent in TRANSIT", r);
        if (echoed != payload)
            return Result::failure("echo of DATA sent in TRANSIT differs");
    } else if (!(r = echo_round(agent, app, conn, pattern_bytes(s.small, 1), t))) {
        return step("small DATA", r);
    }
    if (!(r = echo_round(agent, app, conn, pattern_bytes(s.large, 2), t, s.large_piece)))
        return step("large DATA", r);

    // The channel is still open here, so a repeated OPEN must be answered ALREADY_OPENED.
    if (!(r = agent.send(open_packet(app, conn))))
        return step("second OPEN", r);
    if (!(r = agent.expect_ack(app, conn, NL_ACK_ALREADY_OPENED, t)))
        return step("ACK of the second OPEN", r);

    // No answer to CLOSE is awaited; an OPENED rather than ALREADY_OPENED ack for the following
    // OPEN shows the CLOSE was applied first.
    if (!(r = agent.send(close_packet(app, conn))) || !(r = agent.send(open_packet(app, conn))))
        return step("CLOSE and OPEN", r);
    if (!(r = agent.expect_ack(app, conn, NL_ACK_OPENED, t)))
        return step("ACK of the OPEN after CLOSE", r);
    if (!(r = echo_round(agent, app, conn, pattern_bytes(s.small, 3), t)))
        return step("DATA after reopening", r);
    return Result::success();
}

} // namespace vqe2e
