// Checks a fuzz harness makes beyond the sanitizers. A failed check prints what was wrong
// and aborts, which libFuzzer (and the replay driver's caller) reports as a finding.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <poll.h>

#include <set>
#include <string>
#include <utility>

namespace vqfuzz {

[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// poll(2) without waiting, taken again when a signal cut it short: libFuzzer's timeout timer
// fires now and then, and a poll it interrupted must not read as "nothing ready" (a harness
// would then stop settling with bytes or an end of file still unread).
int poll_now(struct pollfd *fds, size_t count);

// What a parser writes back to its peer: every packet whole and well formed for its type
// (INIT of 4 or 8 bytes, ACK of 12 with status 0, 1 or 2, OPEN and CLOSE of 8, DATA of at
// least 8, TRANSIT of at least 4, no other type), and no DATA of a channel before the
// channel was accepted (an ACK 0 written back, or, for a channel this side opened, the
// peer's ACK 0 seen on input) or after this side closed it. An INIT written back ends every
// channel, as the parser's tables are reset then.
class OutputCheck {
  public:
    // One packet as a packet writer receives it: exactly one packet.
    void packet(const uint8_t *data, size_t size);
    // Bytes of an output stream, cut into packets; the tail waits for more.
    void stream(const uint8_t *data, size_t size);
    // The output stream is over: no part of a packet may be left.
    void stream_end();
    // Bytes the parser was given: the peer's ACK 0 accepts a channel this side opened.
    void input(const uint8_t *data, size_t size);
    // A new session (the harness reset the parser).
    void reset();

    size_t accepted_channels() const { return accepted_.size(); }
    uint64_t packets() const { return packets_; }

  private:
    void check_packet(const uint8_t *p, uint32_t length);
    static uint64_t key(uint32_t app, uint32_t conn) { return (uint64_t)app << 32 | conn; }

    std::set<uint64_t> accepted_; // channels that may carry DATA
    std::set<uint64_t> opened_;   // channels this side opened, waiting for the peer's ACK
    std::string tail_;            // incomplete packet of the output stream
    std::string input_tail_;      // incomplete packet of the input
    uint64_t packets_ = 0;
};

// The process's open descriptors, as a set; cheap enough to take after every input.
class FdCheck {
  public:
    void baseline();
    // Fails naming the descriptors opened or closed since baseline().
    void check(const char *when) const;

  private:
    std::set<int> open_;
};

// FdCheck on a sample of the inputs, for harnesses whose inputs cost less than a scan of
// every descriptor: the first 64 inputs and then every 64th. The baseline is taken at the
// start of such an input, as libFuzzer may open descriptors of its own between inputs (its
// symbolizer's pipes).
class SampledFdCheck {
  public:
    void start();
    void check(const char *when) const;

  private:
    FdCheck fds_;
    unsigned long count_ = 0;
    bool full_ = false;
};

} // namespace vqfuzz
