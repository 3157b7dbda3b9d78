/*
 * Drives the client side of a WebSocket connection on loopback TCP from a caller's poll loop. open
 * connects and queues the upgrade request in out_. on_readable first parses the HTTP answer head,
 * then take_frames decodes server frames from in_, hands their payloads to the caller and queues
 * pongs. Once the answer is accepted, on_writable cuts pending_ stream bytes into masked binary
 * frames and writes out_. send_close frames whatever is pending and appends a close frame. rng_
 * supplies the handshake key, every mask and the random frame sizes, so it must stay valid while
 * the client is used.
 */
#include "ws_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace soakws {

namespace {

// Standard base64: each 3-byte group becomes 4 digits, and a last group of 1 or 2 bytes gets two
// or one '='. The 16-byte key gives 5 whole groups plus 1 byte, so 24 characters ending in "==".
std::string base64(const unsigned char *p, size_t n)
{
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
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

// Whether the response head names the subprotocol in its Sec-WebSocket-Protocol header.
bool names_protocol(const std::string &head, const std::string &protocol)
{
    // The leading CRLF matches only at the start of a header line, so the status line never
    // matches; names compare case-insensitively.
    static const char field[] = "\r\nsec-websocket-protocol:";
    for (size_t at = 0; at + sizeof field - 1 <= head.size(); ++at) {
        if (strncasecmp(head.c_str() + at, field, sizeof field - 1) != 0)
            continue;
        size_t v = at + sizeof field - 1;
        while (v < head.size() && head[v] == ' ')
            ++v;
        // The head passed in ends in CRLF, so this find also succeeds for the last header; leading
        // spaces are skipped and the rest must equal protocol exactly.
        size_t end = head.find("\r\n", v);
        return head.substr(v, end - v) == protocol;
    }
    return false;
}

} // namespace

WsClient::~WsClient()
{
    close_now();
}

void WsClient::close_now()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    pending_.clear();
    out_.clear();
    out_off_ = 0;
}

bool WsClient::open(uint16_t port, const std::string &protocol, std::mt19937_64 *rng)
{
    rng_ = rng;
    protocol_ = protocol;
    zero8_ = protocol == "vqnl3-zero8";
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Loopback: the connect completes at once, or is refused.
    if (connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return false;
    // From here on, send and recv may return EAGAIN, which the handlers treat as "try later".
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    unsigned char key[16];
    for (auto &k : key)
        k = static_cast<unsigned char>((*rng_)());
    out_ = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
           base64(key, sizeof key) +
           "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " + protocol + "\r\n\r\n";
    return true;
}

void WsClient::frame(uint8_t opcode, const char *payload, size_t n)
{
    char head[14];
    size_t h = 0;
    head[h++] = static_cast<char>(0x80 | opcode);
    // Payload length under 126 sits in the second byte; up to 65535 it is 126 plus 2 big-endian
    // bytes (300 gives 0x7E 0x01 0x2C); above that it is 127 plus 8 bytes. The 0x80 bit marks
    // every client frame as masked.
    if (n < 126) {
        head[h++] = static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        head[h++] = static_cast<char>(0x80 | 126);
        head[h++] = static_cast<char>(n >> 8);
        head[h++] = static_cast<char>(n);
    } else {
        head[h++] = static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i)
            head[h++] = static_cast<char>(static_cast<uint64_t>(n) >> (8 * i));
    }
    // A fresh 4-byte mask per frame; payload byte i is XORed with key[i % 4] after it is appended.
    uint32_t key_word = static_cast<uint32_t>((*rng_)());
    char key[4];
    memcpy(key, &key_word, 4);
    memcpy(head + h, key, 4);
    h += 4;
    out_.append(head, h);
    size_t at = out_.size();
    out_.append(payload, n);
    for (size_t i = 0; i < n; ++i)
        out_[at + i] = static_cast<char>(out_[at + i] ^ key[i & 3]);
}

void WsClient::send_close(uint16_t code)
{
    // Whatever stream bytes wait go first, in frames.
    while (!pending_.empty()) {
        // Fixed max_frame_ slices here, not random ones; close_sent_ then stops on_writable from
        // framing anything more.
        size_t n = pending_.size() < max_frame_ ? pending_.size() : max_frame_;
        frame(2, pending_.data(), n);
        pending_.erase(0, n);
    }
    char status[2] = {static_cast<char>(code >> 8), static_cast<char>(code)};
    frame(8, status, 2);
    close_sent_ = true;
}

bool WsClient::on_writable(std::string *error)
{
    if (upgraded_ && !close_sent_) {
        // Frames of random sizes, cut anywhere in the stream: packet boundaries and message
        // boundaries are independent.
        while (!pending_.empty() && out_.size() - out_off_ < 65536) {
            // n runs from 1 to max_frame_, capped by what is pending. Framing pauses while 64 KiB
            // of unwritten output waits.
            size_t n = 1 + static_cast<size_t>((*rng_)() % max_frame_);
            if (n > pending_.size())
                n = pending_.size();
            frame(2, pending_.data(), n);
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
        // EAGAIN leaves the rest for the next writable event; other errors fail.
        if (w < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        *error = std::string("write failed: ") + strerror(errno);
        return false;
    }
    // A fully written buffer is reset. A partly written one is compacted only after more than 1
    // MiB has been written, so bytes are not moved on every call.
    if (out_off_ == out_.size()) {
        out_.clear();
        out_off_ = 0;
    } else if (out_off_ > (1 << 20)) {
        out_.erase(0, out_off_);
        out_off_ = 0;
    }
    return true;
}

bool WsClient::on_readable(std::string *stream, std::string *error)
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
        size_t end = in_.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (in_.size() > 8192) {
                *error = "oversized upgrade answer";
                return false;
            }
            return true;
        }
        // The head keeps its last CRLF for names_protocol. Bytes after the blank line may already
        // be frames, so they stay in in_.
        std::string head = in_.substr(0, end + 2);
        in_.erase(0, end + 4);
        if (head.rfind("HTTP/1.1 101", 0) != 0 || !names_protocol(head, protocol_)) {
            *error = "upgrade refused: " + head.substr(0, head.find("\r\n"));
            return false;
        }
        upgraded_ = true;
    }
    return take_frames(stream, error);
}

bool WsClient::take_frames(std::string *stream, std::string *error)
{
    size_t off = 0;
    // Parsing stops at a close frame, and the bytes after it remain in in_.
    while (!server_closed_) {
        const auto *p = reinterpret_cast<const uint8_t *>(in_.data()) + off;
        size_t have = in_.size() - off;
        if (have < 2)
            break;
        if (p[1] & 0x80) {
            *error = "the server masked a frame";
            return false;
        }
        uint64_t len = p[1] & 0x7f;
        size_t head = 2;
        if (len == 126) {
            if (have < 4)
                break;
            len = static_cast<uint64_t>(p[2]) << 8 | p[3];
            head = 4;
        } else if (len == 127) {
            if (have < 10)
                break;
            len = 0;
            for (int i = 0; i < 8; ++i)
                len = len << 8 | p[2 + i];
            head = 10;
        }
        if (have < head + len)
            break;
        const char *payload = in_.data() + off + head;
        size_t size = static_cast<size_t>(len);
        bool fin = p[0] & 0x80;
        uint8_t opcode = p[0] & 0x0f;
        off += head + size;
        switch (opcode) {
        case 0: // continuation
        case 2: // binary
            // A continuation is only valid inside a message, and a new binary message only outside
            // one.
            if ((opcode == 0) != in_message_) {
                *error = "a frame out of its message";
                return false;
            }
            // Under vqnl3-zero8 the 8 leading zero bytes may straddle frames; prefix_left_ carries
            // the count across them, and they are not passed on.
            if (opcode == 2)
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
            in_message_ = !fin;
            break;
        case 1:
            *error = "the server sent a text message";
            return false;
        case 8:
            server_closed_ = true;
            break;
        case 9: // ping: answered at once, between whole frames
            ++pings_;
            // The pong carries the ping's payload and is appended as a whole frame, so it never
            // lands inside a data frame.
            frame(10, payload, size);
            break;
        case 10:
            break;
        default:
            *error = "a frame of unknown opcode " + std::to_string(opcode);
            return false;
        }
    }
    in_.erase(0, off);
    return true;
}

} // namespace soakws
