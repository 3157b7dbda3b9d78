/*
 * Implements the checks declared in fuzz_check.h. packet() and stream() both hand each whole
 * packet to check_packet(), which tracks channel state in two sets keyed by app in the high 32
 * bits and conn in the low. A channel enters accepted_ through an ACK 0 written back, or through
 * input() seeing the peer's ACK 0 for one in opened_. So the harness must pass the parser's input
 * to input() before checking output that depends on it. Any failed check goes through fail(),
 * which never returns.
 */
#include "fuzz_check.h"

#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "nlwire.h"

namespace vqfuzz {

int poll_now(struct pollfd *fds, size_t count)
{
    int n;
    // A zero timeout means the call never blocks; only an EINTR return is retried.
    do
        n = ::poll(fds, (nfds_t)count, 0);
    while (n < 0 && errno == EINTR);
    return n;
}

void fail(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    fputs("fuzz check failed: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
    abort();
}

void OutputCheck::check_packet(const uint8_t *p, uint32_t length)
{
    packets_++;
    uint8_t type = nl_packet_type(p);
    auto field = [&](uint32_t offset) { return nl_get_le32(p + offset); };
    switch (type) {
    case NL_PACKET_INIT:
        // INIT empties both sets, so any DATA after it needs a fresh acceptance.
        if (length != 4 && length != 8)
            fail("INIT written back with length %u", length);
        accepted_.clear();
        opened_.clear();
        break;
    case NL_PACKET_ACK: {
        if (length != 12)
            fail("ACK written back with length %u", length);
        uint32_t app = field(NL_OFFSET_APP), conn = field(NL_OFFSET_CONN);
        uint32_t status = field(NL_OFFSET_STATUS);
        if (status > 2)
            fail("ACK %u:%u written back with status %u", app, conn, status);
        // Statuses 1 and 2 pass the check but leave the channel unable to carry DATA.
        if (status == 0)
            accepted_.insert(key(app, conn));
        break;
    }
    case NL_PACKET_OPEN:
        if (length != 8)
            fail("OPEN written back with length %u", length);
        opened_.insert(key(field(NL_OFFSET_APP), field(NL_OFFSET_CONN)));
        break;
    case NL_PACKET_CLOSE:
        if (length != 8)
            fail("CLOSE written back with length %u", length);
        // Erasing from both sets makes any later DATA for this channel fail below until it is
        // accepted again.
        accepted_.erase(key(field(NL_OFFSET_APP), field(NL_OFFSET_CONN)));
        opened_.erase(key(field(NL_OFFSET_APP), field(NL_OFFSET_CONN)));
        break;
    case NL_PACKET_DATA: {
        if (length < 8)
            fail("DATA written back with length %u", length);
        uint32_t app = field(NL_OFFSET_APP), conn = field(NL_OFFSET_CONN);
        if (accepted_.count(key(app, conn)) == 0)
            fail("DATA %u:%u written back for a channel not accepted", app, conn);
        break;
    }
    case NL_PACKET_TRANSIT:
        if (length < 4)
            fail("TRANSIT written back with length %u", length);
        break;
    default:
        fail("packet of type %u written back", type);
    }
}

void OutputCheck::packet(const uint8_t *data, size_t size)
{
    if (size < NL_HEADER_SIZE)
        fail("packet of %zu bytes written back", size);
    uint32_t length = nl_packet_length(data);
    // For example, a header announcing length 8 must arrive as a block of exactly NL_HEADER_SIZE +
    // 8 bytes.
    if (size != (size_t)length + NL_HEADER_SIZE)
        fail("packet of %zu bytes written back with length %u", size, length);
    check_packet(data, length);
}

void OutputCheck::stream(const uint8_t *data, size_t size)
{
    tail_.append(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    // If the tail holds one and a half packets, the first is checked and erased, and the half
    // waits for the next call.
    while (tail_.size() - at >= NL_HEADER_SIZE) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(tail_.data()) + at;
        uint32_t length = nl_packet_length(p);
        // The loop condition keeps this subtraction from wrapping, and comparing it this way
        // avoids adding a large length to at.
        if (tail_.size() - at - NL_HEADER_SIZE < length)
            break;
        check_packet(p, length);
        at += NL_HEADER_SIZE + (size_t)length;
    }
    // The consumed prefix is erased once, after the loop, rather than once per packet.
    tail_.erase(0, at);
}

void OutputCheck::stream_end()
{
    if (!tail_.empty())
        fail("output stream ended inside a packet (%zu bytes left)", tail_.size());
}

void OutputCheck::input(const uint8_t *data, size_t size)
{
    input_tail_.append(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    while (input_tail_.size() - at >= NL_HEADER_SIZE) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(input_tail_.data()) + at;
        uint32_t length = nl_packet_length(p);
        if (input_tail_.size() - at - NL_HEADER_SIZE < length)
            break;
        // The length guard keeps the status read inside the packet. An ACK 0 for a channel that is
        // not in opened_ changes nothing.
        if (nl_packet_type(p) == NL_PACKET_ACK && length >= 12 &&
            nl_get_le32(p + NL_OFFSET_STATUS) == 0) {
            uint64_t k = key(nl_get_le32(p + NL_OFFSET_APP), nl_get_le32(p + NL_OFFSET_CONN));
            if (opened_.erase(k) != 0)
                accepted_.insert(k);
        }
        at += NL_HEADER_SIZE + (size_t)length;
    }
    input_tail_.erase(0, at);
}

void OutputCheck::reset()
{
    accepted_.clear();
    opened_.clear();
    tail_.clear();
    input_tail_.clear();
}

// One pass over /proc/self/fd: a descriptor a test left shows there, and reading it costs
// far less than asking for every number below the limit. The directory's own descriptor is
// left out.
static std::set<int> open_descriptors()
{
    std::set<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        fail("/proc/self/fd: %s", strerror(errno));
    // opendir holds a descriptor of its own, which would otherwise show up as a leak.
    int own = dirfd(dir);
    while (dirent *e = readdir(dir)) {
        // This skips the "." and ".." entries.
        if (e->d_name[0] == '.')
            continue;
        int fd = atoi(e->d_name);
        if (fd != own)
            fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

void FdCheck::baseline() { open_ = open_descriptors(); }

void FdCheck::check(const char *when) const
{
    // A descriptor another thread of the process (the fuzzer's, the sanitizer's) holds for a
    // moment is gone a moment later; one the code under test left stays.
    std::set<int> now;
    // Up to five scans, 2 ms apart, so a briefly held descriptor has about 10 ms to go away before
    // the check fails.
    for (int tries = 0; tries < 5; tries++) {
        now = open_descriptors();
        if (now == open_)
            return;
        usleep(2000);
    }
    // The message lists new descriptors as " +n" and closed ones as " -n".
    std::string diff;
    for (int fd : now)
        if (open_.count(fd) == 0)
            diff += " +" + std::to_string(fd);
    for (int fd : open_)
        if (now.count(fd) == 0)
            diff += " -" + std::to_string(fd);
    fail("descriptors changed %s:%s", when, diff.c_str());
}

void SampledFdCheck::start()
{
    // Counts 0 to 63 check every input; after that only 64, 128 and so on. The count is tested
    // before the increment.
    full_ = count_ < 64 || count_ % 64 == 0;
    count_++;
    if (full_)
        fds_.baseline();
}

void SampledFdCheck::check(const char *when) const
{
    if (full_)
        fds_.check(when);
}

} // namespace vqfuzz
