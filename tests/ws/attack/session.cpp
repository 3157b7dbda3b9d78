/*
 * Runs a well-behaved vqnl session over a vqtest::RawWs connection: INIT, OPEN of an echo
 * application, seeded bytes through it and back, then CLOSE unless the channel is kept. Each step
 * returns a short failure text, or "" on success. serve_one first connects and upgrades a fresh
 * connection, under one deadline shared by every step.
 */
#include "session.h"

#include "nlwire.h"

namespace vqattack {

using namespace vqtest;

std::string session_on(vqtest::RawWs &ws, uint32_t app, uint32_t conn, size_t size, int max_ms,
                       bool keep_channel)
{
    auto deadline = after_ms(max_ms);
    uint8_t type;
    std::string body;
    // Every wait takes what is left of the single deadline, so the whole session is bounded by
    // max_ms.
    if (!ws.send_frame(OP_BINARY, init_packet(), ms_left(deadline)))
        return "INIT not sent";
    if (!ws.next_packet(&type, &body, ms_left(deadline)))
        return ws.closed() ? "closed instead of answering INIT" : "INIT not answered";
    if (type != NL_PACKET_INIT || body.size() < 4 ||
        nl_get_le32(body.data()) != NL_PROTOCOL_VERSION)
        return "INIT answered by packet type " + std::to_string(type);
    if (!ws.send_frame(OP_BINARY, open_packet(app, conn), ms_left(deadline)))
        return "OPEN not sent";
    if (!ws.next_packet(&type, &body, ms_left(deadline)))
        return "OPEN not answered";
    if (type != NL_PACKET_ACK || body.size() < 12 || nl_get_le32(body.data()) != app ||
        nl_get_le32(body.data() + 4) != conn)
        return "OPEN answered by packet type " + std::to_string(type);
    if (nl_get_le32(body.data() + 8) != NL_ACK_OPENED)
        return "OPEN refused: ACK " + std::to_string(nl_get_le32(body.data() + 8));
    // Seeding with conn lets a channel's bytes be derived again. Chunks of 4000 bytes go as
    // separate packets and frames, so 10000 bytes go as 4000, 4000 and 2000.
    std::string sent = random_bytes(size, conn);
    // In several packets and messages, as a stream goes.
    for (size_t off = 0; off < size; off += 4000) {
        if (!ws.send_frame(OP_BINARY, data_packet(app, conn, sent.substr(off, 4000)),
                           ms_left(deadline)))
            return "DATA not sent";
    }
    std::string echoed;
    while (echoed.size() < size) {
        if (!ws.next_packet(&type, &body, ms_left(deadline)))
            return "echo stalled after " + std::to_string(echoed.size()) + " of " +
                   std::to_string(size) + " bytes";
        if (type != NL_PACKET_DATA || body.size() < 8 || nl_get_le32(body.data()) != app ||
            nl_get_le32(body.data() + 4) != conn)
            return "packet type " + std::to_string(type) + " amid the echo";
        // The first 8 body bytes are app and conn; more than size bytes in total fails the
        // comparison below.
        echoed.append(body, 8, std::string::npos);
    }
    if (echoed != sent)
        return "echo differs from what was sent";
    if (!keep_channel && !ws.send_frame(OP_BINARY, close_packet(app, conn), ms_left(deadline)))
        return "CLOSE not sent";
    return "";
}

std::string serve_one(uint32_t app, uint32_t conn, size_t size, int max_ms)
{
    auto deadline = after_ms(max_ms);
    RawWs ws;
    if (!ws.connect(ms_left(deadline)))
        return "no TCP connection";
    // The first 80 unparsed bytes show how the daemon answered instead of with 101.
    if (!ws.upgrade("vqnl3", ms_left(deadline)))
        return "upgrade failed: '" + ws.pending().substr(0, 80) + "'";
    return session_on(ws, app, conn, size, ms_left(deadline));
}

} // namespace vqattack
