/*
 * A WebSocket client on a raw loopback TCP socket that drives the daemon byte by byte, with
 * builders for frames, upgrade requests and vqnl packets. Received bytes go from recv into in_
 * through fill. next_frame cuts in_ into frames, and next_packet joins binary and continuation
 * payloads in stream_ and cuts vqnl packets from it. connect must come before upgrade, and upgrade
 * before frames are read, since upgrade leaves any bytes after the 101 answer in in_ for
 * next_frame. Methods turn their millisecond budget into one deadline that all their inner waits
 * share.
 */
#include "raw_ws.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "nlwire.h"

namespace vqattack {

namespace {

// The daemon's port on the loopback address; the Host line in upgrade_request names the same port.
const uint16_t DAEMON_PORT = 34543;

} // namespace

// Truncates to whole milliseconds, so 0.9 ms left reads as 0 and callers' loops end. A passed
// deadline also gives 0, never a negative poll timeout, which would wait forever.
int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Clock::time_point after_ms(int ms)
{
    return Clock::now() + std::chrono::milliseconds(ms);
}

// The socket is non-blocking, so connect usually fails with EINPROGRESS and the descriptor is
// returned before the handshake ends; tcp_connect waits for it. TCP_NODELAY keeps small frames
// from being held back by Nagle's algorithm.
int tcp_connect_start(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int tcp_connect(uint16_t port, int max_ms)
{
    int fd = tcp_connect_start(port);
    if (fd < 0)
        return -1;
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A pending connect shows as writable when it ends either way, and SO_ERROR then tells success
    // (0) from refusal. A poll timeout or error also closes the socket.
    if (poll(&p, 1, max_ms) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The first byte holds the FIN bit and the opcode. The length follows in 7 bits, or as 126 plus 16
// bits, or as 127 plus 64 bits, big-endian, with the mask bit 0x80 on the length byte. A masked
// 300-byte binary payload gets 0x82 0xFE 0x01 0x2C, then the key.
std::string ws_frame(uint8_t opcode, const std::string &payload, bool fin, bool mask)
{
    // One generator is shared by every call and seeded with a fixed value, so the masking keys
    // repeat from run to run and calls must come from one thread.
    static std::mt19937 keys(12345);
    std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
    uint8_t m = mask ? 0x80 : 0;
    size_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(m | n));
    } else if (n < 65536) {
        f.push_back(static_cast<char>(m | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n));
    } else {
        f.push_back(static_cast<char>(m | 127));
        for (int i = 7; i >= 0; --i)
            f.push_back(static_cast<char>(static_cast<uint64_t>(n) >> (8 * i)));
    }
    if (!mask)
        return f + payload;
    // The key's bytes go out in host byte order, and payload byte i is XORed with key byte i mod
    // 4.
    uint32_t k = keys();
    char key[4];
    memcpy(key, &k, 4);
    f.append(key, 4);
    size_t head = f.size();
    f += payload;
    for (size_t i = 0; i < n; ++i)
        f[head + i] = static_cast<char>(f[head + i] ^ key[i % 4]);
    return f;
}

std::string upgrade_request(const std::string &proto, const std::string &extra)
{
    std::string r = "GET / HTTP/1.1\r\nHost: 127.0.0.1:34543\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n";
    if (!proto.empty())
        r += "Sec-WebSocket-Protocol: " + proto + "\r\n";
    // extra goes after every fixed line, and the last CRLF makes the blank line that ends the
    // request.
    return r + extra + "\r\n";
}

// Equal seeds give equal bytes, so a sender and a checker can each derive the stream. Whole 4-byte
// draws fill the start, and each leftover byte takes the low byte of its own draw, so n = 6 uses
// one word and two more draws.
std::string random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t v = gen();
        memcpy(&s[i], &v, 4);
    }
    for (; i < n; ++i)
        s[i] = static_cast<char>(gen());
    return s;
}

RawWs::~RawWs()
{
    close();
}

bool RawWs::connect(int max_ms)
{
    // closed_ reads true after a failed connect, so fill then refuses to read.
    close();
    fd_ = tcp_connect(DAEMON_PORT, max_ms);
    closed_ = fd_ < 0;
    return fd_ >= 0;
}

void RawWs::close(bool reset)
{
    if (fd_ < 0)
        return;
    if (reset) {
        // Linger on with a zero timeout makes close send a reset and discard unsent bytes instead
        // of a graceful FIN.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd_);
    fd_ = -1;
}

bool RawWs::send_raw(const std::string &bytes, int max_ms, size_t *sent)
{
    auto deadline = after_ms(max_ms);
    size_t off = 0;
    bool ok = fd_ >= 0;
    while (ok && off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the process.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full send buffer waits for room within what is left of the deadline. An expired
        // deadline, a poll timeout, or an error or hang-up on the socket ends the loop as a
        // failure.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            int left = ms_left(deadline);
            ok = left > 0 && poll(&p, 1, left) == 1 && !(p.revents & (POLLERR | POLLHUP));
            continue;
        }
        // A zero return or any other errno fails; *sent still reports the bytes the kernel took
        // before that.
        ok = false;
    }
    if (sent != nullptr)
        *sent = off;
    return ok;
}

bool RawWs::fill(int max_ms)
{
    if (fd_ < 0 || closed_)
        return false;
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout leaves closed_ unchanged, which is how callers tell a timeout from the end of
    // the connection through closed().
    if (poll(&p, 1, max_ms) != 1)
        return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A spurious wakeup returns true with nothing appended; callers loop and parse again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    // Zero from recv is the peer's orderly close; an error counts as the end too.
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
}

bool RawWs::upgrade(const std::string &proto, int max_ms)
{
    auto deadline = after_ms(max_ms);
    if (!send_raw(upgrade_request(proto), max_ms))
        return false;
    for (;;) {
        // head keeps the CRLF of the last header line, so the subprotocol search, whose pattern
        // ends in CRLF, matches even the last line. The erase also drops the blank line and leaves
        // frame bytes sent right after the answer in in_.
        size_t end = in_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = in_.substr(0, end + 2);
            in_.erase(0, end + 4);
            // The answer must begin exactly with HTTP/1.1 101, and the header name and spacing
            // must match byte for byte; with no proto offered, any 101 passes.
            return head.rfind("HTTP/1.1 101", 0) == 0 &&
                   (proto.empty() ||
                    head.find("Sec-WebSocket-Protocol: " + proto + "\r\n") != std::string::npos);
        }
        if (!fill(ms_left(deadline)))
            return false;
    }
}

bool RawWs::next_frame(uint8_t *opcode, std::string *payload, int max_ms)
{
    auto deadline = after_ms(max_ms);
    for (;;) {
        const auto *p = reinterpret_cast<const uint8_t *>(in_.data());
        size_t have = in_.size();
        if (have >= 2) {
            // The 7-bit length selects the header size. Extended lengths are read only once their
            // bytes are in; until then len stays 0 and the have >= head check fails, so more is
            // read. For example, 0x82 0x05 is a binary frame with 5 payload bytes, complete once 7
            // bytes are buffered.
            uint64_t len = p[1] & 0x7f;
            size_t head = 2;
            if (len == 126) {
                head = 4;
                len = have >= 4 ? (static_cast<uint64_t>(p[2]) << 8 | p[3]) : 0;
            } else if (len == 127) {
                head = 10;
                len = 0;
                for (size_t i = 0; i < 8 && have >= 10; ++i)
                    len = len << 8 | p[2 + i];
            }
            if (p[1] & 0x80)
                head += 4; // a server never masks; read over it anyway
            // Comparing have - head with len keeps a 64-bit announced length from overflowing. The
            // payload is copied as it stands, not unmasked, and FIN is ignored, so fragments come
            // out one by one.
            if (have >= head && have - head >= len) {
                *opcode = p[0] & 0x0f;
                payload->assign(in_, head, static_cast<size_t>(len));
                in_.erase(0, head + static_cast<size_t>(len));
                return true;
            }
        }
        int left = ms_left(deadline);
        // Once the deadline has passed, no final read is tried.
        if (left == 0 || !fill(left))
            return false;
    }
}

bool RawWs::next_packet(uint8_t *type, std::string *body, int max_ms)
{
    auto deadline = after_ms(max_ms);
    for (;;) {
        // Packets are cut from the joined stream, not from frames, so one packet may span frames
        // and one frame may carry several. The result of nl_packet_size is used as header plus
        // body, and the type is the packet's first byte.
        if (stream_.size() >= NL_HEADER_SIZE) {
            uint64_t total = nl_packet_size(reinterpret_cast<const uint8_t *>(stream_.data()));
            if (stream_.size() >= total) {
                *type = static_cast<uint8_t>(stream_[0]);
                body->assign(stream_, NL_HEADER_SIZE, static_cast<size_t>(total) - NL_HEADER_SIZE);
                stream_.erase(0, static_cast<size_t>(total));
                return true;
            }
        }
        uint8_t op;
        std::string payload;
        if (!next_frame(&op, &payload, ms_left(deadline)))
            return false;
        // Text and ping frames are dropped without an answer; a close frame ends the read with
        // false and gets no close frame in reply.
        if (op == OP_BINARY || op == OP_CONT)
            stream_ += payload;
        else if (op == OP_PONG)
            ++pongs;
        else if (op == OP_CLOSE)
            return false;
    }
}

bool RawWs::wait_closed(int max_ms)
{
    auto deadline = after_ms(max_ms);
    while (!closed_) {
        // Bytes are discarded each round so in_ does not grow. The result of fill is ignored; only
        // fill setting closed_, on recv returning 0 or an error, ends the loop.
        in_.clear();
        int left = ms_left(deadline);
        if (left == 0)
            return false;
        fill(left);
    }
    return true;
}

namespace {

// The header written by nl_put_channel_packet carries the data length, cast to 32 bits, and the
// data follows it.
std::string channel_packet(uint8_t type, uint32_t app, uint32_t conn, const std::string &data)
{
    uint8_t h[NL_CHANNEL_PACKET_SIZE];
    nl_put_channel_packet(h, type, app, conn, static_cast<uint32_t>(data.size()));
    return std::string(reinterpret_cast<char *>(h), sizeof h) + data;
}

} // namespace

std::string init_packet()
{
    uint8_t p[NL_INIT_SIZE];
    nl_put_init(p, 0, 0);
    return std::string(reinterpret_cast<char *>(p), sizeof p);
}

std::string open_packet(uint32_t app, uint32_t conn)
{
    return channel_packet(NL_PACKET_OPEN, app, conn, "");
}

std::string close_packet(uint32_t app, uint32_t conn)
{
    return channel_packet(NL_PACKET_CLOSE, app, conn, "");
}

std::string data_packet(uint32_t app, uint32_t conn, const std::string &payload)
{
    return channel_packet(NL_PACKET_DATA, app, conn, payload);
}

// Steps run in order, each waiting on what is left of one deadline: INIT answered with the
// protocol version, OPEN acknowledged with NL_ACK_OPENED for the same app and conn, then the echo.
// The ACK body holds app, conn and status as little-endian 32-bit words at offsets 0, 4 and 8.
std::string session_on(RawWs &ws, uint32_t app, uint32_t conn, size_t size, int max_ms,
                       bool keep_channel)
{
    auto deadline = after_ms(max_ms);
    uint8_t type;
    std::string body;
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
    // Seeding with conn makes each channel's bytes reproducible. Chunks of 4000 bytes go in
    // separate DATA packets and frames, so size 10000 sends 4000, 4000 and 2000; size 0 sends none
    // and skips the echo loop.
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
        // A DATA body starts with app and conn, and the rest is payload. It is appended until at
        // least size bytes are in, so any surplus shows up as a mismatch below.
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
    // One deadline covers connect, upgrade and the session, and ws closes its socket on every
    // return. On a failed upgrade, the first 80 unparsed bytes show the start of the daemon's
    // answer.
    if (!ws.connect(ms_left(deadline)))
        return "no TCP connection";
    if (!ws.upgrade("vqnl3", ms_left(deadline)))
        return "upgrade failed: '" + ws.pending().substr(0, 80) + "'";
    return session_on(ws, app, conn, size, ms_left(deadline));
}

} // namespace vqattack
