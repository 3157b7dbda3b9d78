#include "scenario.h"

#include <stdint.h>

#include <algorithm>

namespace vqe2e {

namespace {

Result step(const char *what, Result r)
{
    if (!r)
        r.error = std::string(what) + ": " + r.error;
    return r;
}

// Sends payload as DATA packets of at most piece bytes and collects the echo.
Result echo_round(Agent &agent, uint32_t app, uint32_t conn, const Bytes &payload,
                  milliseconds timeout, size_t piece = SIZE_MAX)
{
    size_t off = 0;
    do {
        size_t n = std::min(piece, payload.size() - off);
        Result sent = agent.send(make_data(
            app, conn, Bytes(payload.begin() + static_cast<ptrdiff_t>(off),
                             payload.begin() + static_cast<ptrdiff_t>(off + n))));
        if (!sent)
            return sent;
        off += n;
    } while (off < payload.size());
    Bytes echoed;
    Result r = agent.collect_data(app, conn, payload.size(), &echoed, timeout);
    if (!r)
        return r;
    if (echoed != payload) {
        size_t i = 0;
        while (i < payload.size() && echoed[i] == payload[i])
            i++;
        return Result::failure("echo of " + std::to_string(payload.size()) +
                               " bytes differs from byte " + std::to_string(i) + " on");
    }
    return Result::success();
}

} // namespace

Result check_init_answer(const Packet &answer, bool transit)
{
    if (answer.type != NL_INIT)
        return Result::failure("not an INIT: " + answer.describe());
    if (answer.version() != NL_PROTOCOL_VERSION)
        return Result::failure("answer of version " + std::to_string(answer.version()));
    if (transit) {
        if (answer.body.size() != 8 || answer.options() != NL_OPTION_TRANSIT)
            return Result::failure("transit offered, answer was " + answer.describe());
    } else if (answer.body.size() != 4) {
        return Result::failure("transit not offered, answer was " + answer.describe() +
                               " (9 bytes expected)");
    }
    return Result::success();
}

Result run_echo(Agent &agent, const EchoScenario &s)
{
    const milliseconds t = s.step_timeout;
    const uint32_t app = s.app;
    const uint32_t conn = s.conn;

    Result r = agent.send(s.transit ? make_init(NL_PROTOCOL_VERSION, NL_OPTION_TRANSIT)
                                    : make_init());
    if (!r)
        return step("INIT", r);
    PacketResult answer = agent.expect(NL_INIT, t);
    if (!answer)
        return Result::failure("INIT answer: " + answer.error);
    if (!(r = check_init_answer(answer.packet(), s.transit)))
        return step("INIT answer", r);

    if (!(r = agent.send(make_open(app, conn))))
        return step("OPEN", r);
    if (!(r = agent.expect_ack(app, conn, NL_ACK_OPENED, t)))
        return step("ACK of OPEN", r);

    if (s.transit) {
        // A TRANSIT of an existing connection (the client drops one for an absent
        // connection), its DATA split inside the header over two TRANSITs: the first leaves
        // a partial packet in the transit buffer that the second completes.
        Packet data = make_data(app, conn, pattern_bytes(s.small, 1));
        Bytes wire = data.encode();
        if (!(r = agent.send(make_transit(conn, Bytes(wire.begin(), wire.begin() + 3)))) ||
            !(r = agent.send(make_transit(conn, Bytes(wire.begin() + 3, wire.end())))))
            return step("TRANSIT DATA", r);
        Bytes echoed;
        if (!(r = agent.collect_data(app, conn, s.small, &echoed, t)))
            return step("echo of DATA sent in TRANSIT", r);
        if (echoed != data.payload())
            return Result::failure("echo of DATA sent in TRANSIT differs");
    } else if (!(r = echo_round(agent, app, conn, pattern_bytes(s.small, 1), t))) {
        return step("small DATA", r);
    }
    if (!(r = echo_round(agent, app, conn, pattern_bytes(s.large, 2), t, s.large_piece)))
        return step("large DATA", r);

    if (!(r = agent.send(make_open(app, conn))))
        return step("second OPEN", r);
    if (!(r = agent.expect_ack(app, conn, NL_ACK_ALREADY_OPENED, t)))
        return step("ACK of the second OPEN", r);

    if (!(r = agent.send(make_close(app, conn))) || !(r = agent.send(make_open(app, conn))))
        return step("CLOSE and OPEN", r);
    if (!(r = agent.expect_ack(app, conn, NL_ACK_OPENED, t)))
        return step("ACK of the OPEN after CLOSE", r);
    if (!(r = echo_round(agent, app, conn, pattern_bytes(s.small, 3), t)))
        return step("DATA after reopening", r);
    return Result::success();
}

} // namespace vqe2e
