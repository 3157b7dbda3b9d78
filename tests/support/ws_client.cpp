/*
 * Gives tests a WebSocket client over loopback TCP: deadline arithmetic, connects, frame encoding
 * and header parsing, the upgrade exchange, and two clients built on these. RawWs keeps received
 * bytes in in_, cuts frames out of it with ws_parse_header, and gathers binary and continuation
 * payloads in stream_, from which next_packet cuts vqnl packets by the size their header gives.
 * WsPollClient is driven from outside: open queues the upgrade request in out_, on_writable frames
 * pending_ into out_ only once upgraded_ is set, and on_readable first waits for the answer head,
 * then parses frames and hands on their stream bytes. Each client owns one descriptor, which its
 * destructor closes.
 */
#include "ws_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nlwire.h"

namespace vqtest {

const char WS_EXAMPLE_KEY[] = "dGhlIHNhbXBsZSBub25jZQ==";
const char WS_EXAMPLE_ACCEPT[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

int ms_left(Clock::time_point deadline)
{
    // duration_cast truncates, so 0.9 ms left gives 0, the same as a deadline already passed;
    // clamping at 0 keeps a negative (endless) timeout away from poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Clock::time_point after_ms(int ms)
{
    return Clock::now() + std::chrono::milliseconds(ms);
}

int tcp_connect_start(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // TCP_NODELAY lets small frames leave at once; its result is not checked.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect normally returns EINPROGRESS; only other errors give up on the
    // socket.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int tcp_connect(uint16_t port, int max_ms, bool blocking)
{
    int fd = tcp_connect_start(port);
    if (fd < 0)
        return -1;
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Order matters: POLLOUT means the connect has finished, well or not, SO_ERROR then tells
    // which, and only a connected socket is switched to blocking; a poll that times out returns 0
    // and fails here.
    if (poll(&p, 1, max_ms) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0 || (blocking && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void ws_put_frame(std::string *out, uint8_t opcode, const char *payload, size_t n, bool fin,
                  const char *key)
{
    // 14 bytes hold the longest header: 2 fixed, 8 length and 4 key bytes.
    char head[14];
    size_t h = 0;
    uint8_t m = key != nullptr ? 0x80 : 0;
    head[h++] = static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (n < 126) {
        head[h++] = static_cast<char>(m | n);
    } else if (n < 65536) {
        head[h++] = static_cast<char>(m | 126);
        head[h++] = static_cast<char>(n >> 8);
        head[h++] = static_cast<char>(n);
    } else {
        head[h++] = static_cast<char>(m | 127);
        for (int i = 7; i >= 0; --i)
            head[h++] = static_cast<char>(static_cast<uint64_t>(n) >> (8 * i));
    }
    if (key != nullptr) {
        memcpy(head + h, key, 4);
        h += 4;
    }
    out->append(head, h);
    // An offset rather than a pointer: the append of the payload may move the string's buffer.
    size_t at = out->size();
    out->append(payload, n);
    // The zero key leaves the bytes as they are: a benchmark pays no masking cost with it.
    if (key != nullptr && (key[0] | key[1] | key[2] | key[3]) != 0) {
        char *p = &(*out)[at];
        for (size_t i = 0; i < n; ++i)
            p[i] = static_cast<char>(p[i] ^ key[i & 3]);
    }
}

std::string ws_frame(uint8_t opcode, const std::string &payload, bool fin, bool mask)
{
    // A fixed seed makes the sequence of keys the same in every run of the process.
    static std::mt19937 keys(12345);
    uint32_t k = keys();
    char key[4];
    memcpy(key, &k, 4);
    std::string f;
    ws_put_frame(&f, opcode, payload.data(), payload.size(), fin, mask ? key : nullptr);
    return f;
}

bool ws_parse_header(const uint8_t *p, size_t have, WsHeader *h)
{
    if (have < 2)
        return false;
    // Fields are written as parsing goes, so *h may be partly set when false is returned.
    h->opcode = p[0] & 0x0f;
    h->fin = (p[0] & 0x80) != 0;
    h->masked = (p[1] & 0x80) != 0;
    h->len = p[1] & 0x7f;
    h->head = 2;
    // For example p[1] = 0xFE: masked, length 126 means two more length bytes, so head is 4, then
    // 8 with the key, and have must reach 8.
    if (h->len == 126) {
        if (have < 4)
            return false;
        h->len = static_cast<uint64_t>(p[2]) << 8 | p[3];
        h->head = 4;
    } else if (h->len == 127) {
        if (have < 10)
            return false;
        h->len = 0;
        for (int i = 0; i < 8; ++i)
            h->len = h->len << 8 | p[2 + i];
        h->head = 10;
    }
    if (h->masked)
        h->head += 4;
    // This last test also covers the four key bytes of a masked frame.
    return have >= h->head;
}

std::string upgrade_request(const std::string &proto, const std::string &extra, uint16_t port,
                            const std::string &key)
{
    std::string r = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
    if (!proto.empty())
        r += "Sec-WebSocket-Protocol: " + proto + "\r\n";
    return r + extra + "\r\n";
}

bool take_answer_head(std::string *in, std::string *head)
{
    size_t end = in->find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    // The head keeps the CRLF ending its last line, the blank line is dropped, and whatever
    // follows (frames sent right after a 101) stays in *in.
    head->assign(*in, 0, end + 2);
    in->erase(0, end + 4);
    return true;
}

bool answer_accepts(const std::string &head, const std::string &proto)
{
    // An rfind at position 0 is a prefix test.
    if (head.rfind("HTTP/1.1 101", 0) != 0)
        return false;
    if (proto.empty())
        return true;
    // The leading CRLF makes the match start a line, so the status line never matches; only the
    // first such field is compared, with leading spaces skipped and nothing trimmed at its end.
    static const char field[] = "\r\nsec-websocket-protocol:";
    for (size_t at = 0; at + sizeof field - 1 <= head.size(); ++at) {
        if (strncasecmp(head.c_str() + at, field, sizeof field - 1) != 0)
            continue;
        size_t v = at + sizeof field - 1;
        while (v < head.size() && head[v] == ' ')
            ++v;
        size_t end = head.find("\r\n", v);
        // With no CRLF after the value, end is npos and substr takes the rest of the head.
        return head.substr(v, end - v) == proto;
    }
    return false;
}

std::string random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    size_t i = 0;
    // One draw fills four bytes, then each leftover byte takes one draw's low byte, so the same n
    // and seed always give the same bytes.
    for (; i + 4 <= n; i += 4) {
        uint32_t v = gen();
        memcpy(&s[i], &v, 4);
    }
    for (; i < n; ++i)
        s[i] = static_cast<char>(gen());
    return s;
}

// ---- RawWs ----

RawWs::~RawWs()
{
    close();
}

bool RawWs::connect(int max_ms, uint16_t port)
{
    // Any earlier socket is closed first; closed_ is cleared only when the new connect succeeds.
    close();
    fd_ = tcp_connect(port, max_ms);
    closed_ = fd_ < 0;
    return fd_ >= 0;
}

void RawWs::close(bool reset)
{
    if (fd_ < 0)
        return;
    if (reset) {
        // Linger on with a zero timeout makes close send a reset and discard unsent bytes.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd_);
    // closed_, in_ and stream_ are left as they are.
    fd_ = -1;
}

bool RawWs::send_raw(const std::string &bytes, int max_ms, size_t *sent)
{
    auto deadline = after_ms(max_ms);
    size_t off = 0;
    bool ok = fd_ >= 0;
    while (ok && off < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            int left = ms_left(deadline);
            // A wait that runs out, or an error or hang-up on the socket, ends the loop with ok
            // false; a send returning 0 also fails below.
            ok = left > 0 && poll(&p, 1, left) == 1 && !(p.revents & (POLLERR | POLLHUP));
            continue;
        }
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
    // A timeout gives false without setting closed_, which is how callers tell a slow peer from a
    // gone one.
    if (poll(&p, 1, max_ms) != 1)
        return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A spurious wakeup counts as success with nothing appended; callers loop on their own
    // deadline.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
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
    // The send may use the whole max_ms; reading the answer then gets only what remains of the
    // same deadline.
    if (!send_raw(upgrade_request(proto), max_ms))
        return false;
    while (!take_answer_head(&in_, &answer_)) {
        if (!fill(ms_left(deadline)))
            return false;
    }
    return answer_accepts(answer_, proto);
}

bool RawWs::next_frame(uint8_t *opcode, std::string *payload, int max_ms)
{
    auto deadline = after_ms(max_ms);
    for (;;) {
        WsHeader h;
        const auto *p = reinterpret_cast<const uint8_t *>(in_.data());
        // ws_parse_header has checked that in_ holds h.head bytes, so the subtraction cannot wrap.
        if (ws_parse_header(p, in_.size(), &h) && in_.size() - h.head >= h.len) {
            // A server never masks; a masked frame is read all the same.
            *opcode = h.opcode;
            payload->assign(in_, h.head, static_cast<size_t>(h.len));
            if (h.masked)
                for (size_t i = 0; i < payload->size(); ++i)
                    (*payload)[i] = static_cast<char>((*payload)[i] ^ in_[h.head - 4 + i % 4]);
            in_.erase(0, h.head + static_cast<size_t>(h.len));
            return true;
        }
        int left = ms_left(deadline);
        // Checking left first ends the loop once the deadline has passed even when bytes keep
        // trickling in.
        if (left == 0 || !fill(left))
            return false;
    }
}

bool RawWs::next_packet(uint8_t *type, std::string *body, int max_ms)
{
    auto deadline = after_ms(max_ms);
    for (;;) {
        if (stream_.size() >= NL_HEADER_SIZE) {
            // The size includes the header: the body is what follows NL_HEADER_SIZE bytes.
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
        // Text frames and other opcodes are dropped, and pings are not answered; a close frame
        // returns false without setting closed_.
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
        // Unparsed bytes are dropped each round so a peer that keeps sending cannot grow in_.
        in_.clear();
        int left = ms_left(deadline);
        if (left == 0)
            return false;
        fill(left);
    }
    return true;
}

// ---- WsPollClient ----

namespace {

std::string base64(const unsigned char *p, size_t n)
{
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    // Each group of three bytes gives four digits; a short last group is padded, so 16 bytes give
    // 24 characters ending in two '='.
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = static_cast<uint32_t>(p[i]) << 16;
        if (i + 1 < n)
            v |= static_cast<uint32_t>(p[i + 1]) << 8;
        if (i + 2 < n)
            v |= p[i + 2];
        s.push_back(digits[v >> 18 & 63]);
        s.push_back(digits[v >> 12 & 63]);
        s.push_back(i + 1 < n ? digits[v >> 6 & 63] : '=');
        s.push_back(i + 2 < n ? digits[v & 63] : '=');
    }
    return s;
}

} // namespace

WsPollClient::~WsPollClient()
{
    close_now();
}

void WsPollClient::close_now()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Only the descriptor and buffers are reset: upgraded_, close_sent_ and the counters keep
    // their values.
    fd_ = -1;
    pending_.clear();
    out_.clear();
    out_off_ = 0;
}

bool WsPollClient::open(uint16_t port, const std::string &protocol, std::mt19937_64 *rng)
{
    rng_ = rng;
    protocol_ = protocol;
    // zero8_ is set only for exactly this protocol string.
    zero8_ = protocol == "vqnl3-zero8";
    // Loopback: the connect completes at once, or is refused.
    fd_ = tcp_connect(port, 10000);
    if (fd_ < 0)
        return false;
    unsigned char key[16];
    for (auto &k : key)
        k = static_cast<unsigned char>((*rng_)());
    out_ = upgrade_request(protocol, "", port, base64(key, sizeof key));
    return true;
}

void WsPollClient::frame(uint8_t opcode, const char *payload, size_t n)
{
    // Each frame draws a fresh key: the low 32 bits of one draw.
    uint32_t key_word = static_cast<uint32_t>((*rng_)());
    char key[4];
    memcpy(key, &key_word, 4);
    ws_put_frame(&out_, opcode, payload, n, true, key);
}

void WsPollClient::send_close(uint16_t code)
{
    // Whatever stream bytes wait go first, in frames.
    while (!pending_.empty()) {
        // Here the frames have the full max_frame_ size, not random ones; once close_sent_ is set
        // on_writable frames nothing more.
        size_t n = pending_.size() < max_frame_ ? pending_.size() : max_frame_;
        frame(OP_BINARY, pending_.data(), n);
        pending_.erase(0, n);
    }
    char status[2] = {static_cast<char>(code >> 8), static_cast<char>(code)};
    frame(OP_CLOSE, status, 2);
    close_sent_ = true;
}

bool WsPollClient::on_writable(std::string *error)
{
    if (upgraded_ && !close_sent_) {
        // Frames of random sizes, cut anywhere in the stream: packet boundaries and message
        // boundaries are independent.
        while (!pending_.empty() && out_.size() - out_off_ < 65536) {
            // With max_frame_ 16384, n lies in 1..16384; framing pauses once 64 KiB of unwritten
            // frames wait in out_, so out_ stays bounded however large pending_ grows.
            size_t n = 1 + static_cast<size_t>((*rng_)() % max_frame_);
            if (n > pending_.size())
                n = pending_.size();
            frame(OP_BINARY, pending_.data(), n);
            pending_.erase(0, n);
        }
    }
    while (out_off_ < out_.size()) {
        // The upgrade request is written alone; frames only once the server has answered.
        ssize_t w = send(fd_, out_.data() + out_off_, out_.size() - out_off_, MSG_NOSIGNAL);
        if (w > 0) {
            out_off_ += static_cast<size_t>(w);
            continue;
        }
        // A full socket leaves the rest of out_ for the next writable event.
        if (w < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        *error = std::string("write failed: ") + strerror(errno);
        return false;
    }
    if (out_off_ == out_.size()) {
        out_.clear();
        out_off_ = 0;
    } else if (out_off_ > (1 << 20)) {
        out_.erase(0, out_off_);
        out_off_ = 0;
    }
    return true;
}

bool WsPollClient::on_readable(std::string *stream, std::string *error)
{
    char buf[128 * 1024];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (n < 0) {
        *error = std::string("read failed: ") + strerror(errno);
        return false;
    }
    if (n == 0) {
        *error = "the server ended the connection without a close frame";
        return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    if (!upgraded_) {
        std::string head;
        if (!take_answer_head(&in_, &head)) {
            // A head with no blank line yet is kept waiting, up to 8192 bytes.
            if (in_.size() > 8192) {
                *error = "oversized upgrade answer";
                return false;
            }
            return true;
        }
        if (!answer_accepts(head, protocol_)) {
            *error = "upgrade refused: " + head.substr(0, head.find("\r\n"));
            return false;
        }
        upgraded_ = true;
    }
    // Bytes that followed the answer head in the same read are parsed as frames at once.
    return take_frames(stream, error);
}

bool WsPollClient::take_frames(std::string *stream, std::string *error)
{
    // off walks through in_ and a single erase at the end drops every whole frame taken.
    size_t off = 0;
    while (!server_closed_) {
        const auto *p = reinterpret_cast<const uint8_t *>(in_.data()) + off;
        size_t have = in_.size() - off;
        // The mask bit is tested as soon as two bytes are in, before the header is whole.
        if (have >= 2 && (p[1] & 0x80)) {
            *error = "the server masked a frame";
            return false;
        }
        WsHeader h;
        if (!ws_parse_header(p, have, &h) || have - h.head < h.len)
            break;
        const char *payload = in_.data() + off + h.head;
        size_t size = static_cast<size_t>(h.len);
        off += h.head + size;
        switch (h.opcode) {
        case OP_CONT:
        case OP_BINARY:
            // in_message_ is true inside a fragmented message: a continuation is valid only there,
            // a new binary frame only outside it.
            if ((h.opcode == OP_CONT) != in_message_) {
                *error = "a frame out of its message";
                return false;
            }
            if (h.opcode == OP_BINARY)
                prefix_left_ = zero8_ ? 8 : 0;
            while (prefix_left_ != 0 && size != 0) {
                if (*payload != 0) {
                    *error = "a message of vqnl3-zero8 without its 8 zero bytes";
                    return false;
                }
                ++payload;
                --size;
                --prefix_left_;
            }
            stream->append(payload, size);
            in_message_ = !h.fin;
            break;
        case OP_TEXT:
            *error = "the server sent a text message";
            return false;
        case OP_CLOSE:
            // The loop stops after a close frame; bytes behind it stay unparsed in in_.
            server_closed_ = true;
            break;
        case OP_PING: // answered at once, between whole frames
            ++pings_;
            // The pong carries the ping's payload and is queued in out_ behind frames already
            // there.
            frame(OP_PONG, payload, size);
            break;
        case OP_PONG:
            break;
        default:
            *error = "a frame of unknown opcode " + std::to_string(h.opcode);
            return false;
        }
    }
    in_.erase(0, off);
    return true;
}

} // namespace vqtest
