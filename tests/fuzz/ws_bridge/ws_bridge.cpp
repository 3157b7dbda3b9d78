// The daemon's bridge: the byte stream a WebSocket client sends, in messages the input cuts,
// with the applications' side and the transport's writes interleaved as the input says.
//
// Input: a flags byte (bits 0-5: applications 0 to 5 have a socket; bit 6: the bridge has an
// options list, and application 4001 a socket, and log lines are rendered, as the version
// text of 4001's reply reaches them; bit 7: the "vqnl3-zero8" framing of output messages),
// the allocation to fail (0: none), then steps, each a byte whose low 3 bits
// name it and whose high 5 bits are its argument a:
//   0, 6, 7  a client message: a length byte, then that many bytes
//   1        a client message of every byte left
//   2        one pass of the event loop
//   3        application socket a (modulo those made) writes: a length byte, then the bytes
//   4        application socket a closes
//   5        the transport takes a >> 1 messages (0: all), built at growing offsets if a & 1
// Checks: the output stream is well formed with no DATA before its channel's ACK 0; every
// packet queued calls the output callback once and is whole; the bytes of each DATA are the
// next bytes its channel's application wrote; no whole packet stays unprocessed while the
// bridge is alive; once the applications close, every channel goes; after the free no
// descriptor is left (and LeakSanitizer finds no allocation left).
#include "ws_harness.h"

#include <string.h>

#include "iobuf-append.h"
#include "nlwire.h"
#include "nlwks-internal.h"

namespace {

using wsfuzz::world;

logger quiet;
vqfuzz::SampledFdCheck fds;
uint8_t app_mask;

struct Session {
    nlwksbr *bridge = nullptr;
    wsfuzz::Client client;
    size_t queued = 0;      // bytes of `out` already seen by the output callback
    uint32_t resets = 0;    // the bridge's reset count the callback last saw
    uint32_t taken_resets = 0; // ... and the client's taking last saw
    bool closed = false;    // the transport closed the connection

    // For the next input; the client's buffers keep their room.
    void reset()
    {
        bridge = nullptr;
        client.reset();
        queued = 0;
        resets = taken_resets = 0;
        closed = false;
    }
};
Session s;

bool app_exists(uint32_t app)
{
    if (app < 6)
        return (app_mask >> app & 1) != 0;
    return app == APP_ID_ENVIRONMENT && (app_mask & 0x40) != 0;
}

// Each packet as it is queued: whole, announced once, and a DATA carries the next bytes
// its channel's application wrote.
void output_cb(nlwksbr *bridge, void *)
{
    if (bridge != s.bridge)
        vqfuzz::fail("output callback for another bridge");
    if (bridge->resets != s.resets) {
        s.resets = bridge->resets;
        s.queued = 0;
    }
    size_t held = iobuf_size(bridge->out);
    if (held < s.queued + NL_HEADER_SIZE)
        vqfuzz::fail("output callback with %zu new bytes", held - s.queued);
    const uint8_t *p = iobuf_rptr(bridge->out) + s.queued;
    if (nl_packet_size(p) != held - s.queued)
        vqfuzz::fail("output callback after %zu bytes for a packet of %llu", held - s.queued,
                     (unsigned long long)nl_packet_size(p));
    s.queued = held;
    if (nl_packet_type(p) != NL_PACKET_DATA)
        return;
    uint32_t app = nl_get_le32(p + NL_OFFSET_APP), conn = nl_get_le32(p + NL_OFFSET_CONN);
    wsfuzz::AppEnd *current = world.current(app, conn);
    if (current == nullptr)
        vqfuzz::fail("DATA %u:%u without an application socket", app, conn);
    wsfuzz::AppEnd &e = *current;
    if (e.exchange)
        return; // the exchange's own bytes are the other harness's
    size_t n = nl_packet_length(p) - 8;
    if (e.written.size() - e.delivered < n ||
        memcmp(e.written.data() + e.delivered, p + NL_OFFSET_PAYLOAD, n) != 0)
        vqfuzz::fail("DATA %u:%u of %zu bytes is not what the application wrote at %zu", app,
                     conn, n, e.delivered);
    e.delivered += n;
}

void take(unsigned messages, bool batch)
{
    // A reset empties `out`: the part of a packet the client already has is never
    // completed (the stream restarts with the INIT answer), and every channel is gone.
    if (s.bridge->resets != s.taken_resets) {
        s.taken_resets = s.bridge->resets;
        s.client.reset();
    }
    s.client.take(s.bridge, messages, batch);
    s.queued = iobuf_size(s.bridge->out);
}

void feed(const uint8_t *data, size_t size)
{
    if (s.closed)
        return;
    world.touched();
    if (size != 0 && vq::iobuf_append(s.bridge->in, data, size) != size) {
        s.closed = true; // the transport's own allocation failed: it closes
        return;
    }
    int r = nlwksbr_input_ready(s.bridge);
    if (r != (s.bridge->alive ? 0 : -1))
        vqfuzz::fail("input_ready gave %d with alive %u", r, s.bridge->alive);
    if (r != 0) {
        s.closed = true;
        return;
    }
    if (nlwks_packet_size(s.bridge->in) != 0)
        vqfuzz::fail("a whole packet left unprocessed");
}

char opt_a[] = "LANG=C", opt_b[] = "", opt_c[] = "VQ=4001";
char *const option_strings[] = {opt_a, opt_b, opt_c, nullptr};
nlwksbr_options options = {option_strings};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    wsfuzz::init_harness(&quiet, app_exists);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    fds.start();
    const uint8_t *p = data + 2, *end = data + size;
    app_mask = data[0];
    s.client.protocol = (data[0] & 0x80) != 0 ? NLWKS_PROTOCOL_ZERO8 : NLWKS_PROTOCOL_PLAIN;
    wsfuzz::render_log(&quiet, (data[0] & 0x40) != 0);
    s.bridge = nlwksbr_alloc(&quiet, (data[0] & 0x40) != 0 ? &options : nullptr, output_cb,
                             nullptr);
    if (s.bridge == nullptr)
        vqfuzz::fail("no bridge");
    world.fail_nth(data[1]);

    // The next n bytes of the input (fewer at its end), consumed.
    size_t taken;
    auto bytes = [&](size_t n) {
        const uint8_t *at = p;
        taken = n < (size_t)(end - p) ? n : (size_t)(end - p);
        p += taken;
        return at;
    };
    while (p < end) {
        uint8_t step = *p++;
        unsigned a = step >> 3;
        switch (step & 7) {
        case 1: {
            const uint8_t *m = bytes(end - p);
            feed(m, taken);
            break;
        }
        case 2:
            wsfuzz::pass();
            break;
        case 3: {
            const uint8_t *w = bytes(p < end ? *p++ : 0);
            if (!world.ends.empty())
                world.app_write(world.ends[a % world.ends.size()], w, taken);
            break;
        }
        case 4:
            if (!world.ends.empty())
                world.app_close(world.ends[a % world.ends.size()]);
            break;
        case 5:
            take(a >> 1, (a & 1) != 0);
            break;
        default: {
            const uint8_t *m = bytes(p < end ? *p++ : 0);
            feed(m, taken);
            break;
        }
        }
    }

    // What the applications wrote arrives, the transport takes everything.
    wsfuzz::pass();
    take(0, false);
    // Every application closes and none can be reached again: every channel must go.
    world.close_all();
    world.refuse_all = true;
    for (int i = 0; i < 16 && !TAILQ_EMPTY(&s.bridge->conns); i++)
        wsfuzz::pass();
    if (!TAILQ_EMPTY(&s.bridge->conns))
        vqfuzz::fail("channel %u:%u left after its application closed",
                     TAILQ_FIRST(&s.bridge->conns)->app, TAILQ_FIRST(&s.bridge->conns)->conn);
    take(0, false);
    s.client.check.stream_end();
    world.fail_nth(0);

    nlwksbr_free(s.bridge);
    wsfuzz::settle();
    s.reset();
    world.check_closed("after the bridge was freed");
    world.clear();
    fds.check("after the bridge was freed");
    return 0;
}
