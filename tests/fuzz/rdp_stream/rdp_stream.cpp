// The engine's receive path: the agent's byte stream as the I/O thread hands it to the
// parser, in pieces the input chooses, with every application an echo.
//
// Input: four bytes of set-up, then the agent's stream.
//   0  flags: bit 0 parse through io_process_rdp_data rather than io_parse; bit 1 the
//      writer refuses packet n (byte 1) instead of allocation n failing; bit 2 the client
//      completes its writes after every piece; bits 4-7 the session ends (as when the
//      client's channel closes) after that many pieces, and the rest of the stream is a new
//      session.
//   1  n: the allocation (or packet) to fail, 0 none
//   2  what connect_application does for application id % 4: two bits each (ConnectKind)
//   3  the pieces: 0 the whole stream at once, else pieces of 1 to this many bytes (the
//      rest at once after 32 pieces)
// An application echoes what it receives; a chunk holding 0xFE makes it shut its writing
// side after the echo (the engine must then send every byte it echoed, then CLOSE), 0xFD
// makes it close its socket. Applications 33000 and 4001 answer the handshake by echoing
// the hello and their first option record.
#include <stdint.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "rdp_fuzz_engine.h"

using rdpfuzz::AppSocket;
using rdpfuzz::Session;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    rdpfuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    uint8_t flags = data[0], fail = data[1], apps = data[2], cuts = data[3];
    const uint8_t *stream = data + 4;
    const size_t length = size - 4;

    Session s(fail, flags & 2);
    s.use_rdp_data = flags & 1;
    s.decide = [apps](uint32_t id) {
        return static_cast<rdpfuzz::ConnectKind>((apps >> (2 * (id % 4))) & 3);
    };
    s.on_receive = [&s](AppSocket &app, std::string_view chunk) {
        s.send(app, chunk);
        if (chunk.find('\xfe') != std::string_view::npos)
            s.shut_write(app);
        if (chunk.find('\xfd') != std::string_view::npos) {
            app.dropped = true;
            s.close(app);
        }
    };

    rdpfuzz::Rng rng(cuts);
    size_t at = 0;
    unsigned pieces = 0, end_after = flags >> 4;
    while (at < length && s.running()) {
        // Past a few dozen pieces the rest goes at once: each piece costs a round.
        size_t n = cuts == 0 || pieces >= 32 ? length : 1 + rng.next() % cuts;
        n = std::min(n, length - at);
        s.receive(stream + at, n);
        at += n;
        s.step();
        if (flags & 4)
            s.complete_writes();
        if (++pieces == end_after)
            s.disconnect();
    }
    s.settle();

    // An application that shut its writing side and whose channel the engine then closed
    // must have had every byte it sent delivered as DATA (unless a failure was injected:
    // a failed read also closes the channel).
    for (const AppSocket &app : s.sockets()) {
        bool ended_cleanly = fail == 0 && app.write_shut && !app.dropped && !app.handshake;
        if (ended_cleanly && app.close_sent && s.running() && app.data != app.sent)
            vqfuzz::fail("channel %u:%u closed with %zu of %zu bytes delivered", app.app,
                         app.conn, app.data.size(), app.sent.size());
    }
    return 0;
}
