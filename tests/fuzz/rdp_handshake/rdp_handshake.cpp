// The replies of applications 33000 and 4001 to the plug-in's handshake: the agent opens a
// channel to one of them, and the application's side of the socket sends the input's bytes
// in pieces: the answer to the hello, the option record, then what would be its data.
//
// Input: four bytes of set-up, then the application's bytes.
//   0  flags: bit 0 application 4001 (else 33000); bit 1 the writer refuses packet n
//      (byte 1) instead of allocation n failing; bits 2-3 what a reconnect after a refused
//      or failed handshake does (ConnectKind); bit 4 the first connect is parked; bits 5-6
//      how it ends: 0 the application stays, 1 it shuts its writing side, 2 it closes its
//      socket, 3 the agent sends CLOSE
//   1  n: the allocation (or packet) to fail, 0 none
//   2  the plug-in options: bit i puts entry i of a table in the argument vector; bit 7:
//      none at all
//   3  the pieces: 0 all at once, else pieces of 1 to this many bytes (the rest at once
//      after 16 pieces)
// Checked: the application gets the hello, then (after its answer) exactly its option
// records, then exactly what the agent sent; the agent gets one answer to its OPEN, an ACK
// 0 only once the handshake is over (or after a plain reconnect), then as DATA exactly
// what the application sent after its option record.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "nl_codec.h"
#include "rdp_fuzz_engine.h"

using rdpfuzz::AppSocket;
using rdpfuzz::Session;

extern "C" char **environ;

namespace {

// Entries of the argument vector the input picks from (entry 0 is never looked at).
char opt_usbid[] = "usbid=1", opt_audio[] = "audio", opt_usb[] = "usb",
     opt_hub[] = "usbhub=2,3", opt_xusb[] = "xusb", opt_empty[] = "", opt_us[] = "us";
std::string long_option = "usb" + std::string(300, 'L');
char *option_table[7] = {opt_usbid, opt_audio, opt_usb, opt_hub, opt_xusb, opt_empty, opt_us};

// The option records the engine must send after a hello answered with status 0.
std::string option_records(uint32_t app, const plugin_argv *args)
{
    if (app == APP_ID_USB) {
        std::vector<std::string> devices;
        for (int32_t i = 1; args != nullptr && i < args->argc; i++) {
            const char *o = args->argv[i];
            if (o != nullptr && strncmp(o, "usb", 3) == 0)
                devices.emplace_back(o);
        }
        return vqtest::device_options(devices);
    }
    std::vector<std::string> strings;
    for (char **e = environ; e != nullptr && *e != nullptr; e++)
        strings.emplace_back(*e);
    return vqtest::option_record(app, PLUGIN_OPTION_STRING_LIST, vqtest::string_list(strings)) +
           vqtest::option_record(app, PLUGIN_OPTION_END, "");
}

constexpr unsigned MAX_PIECES = 16;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    rdpfuzz::initialize();
    option_table[6] = long_option.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    uint8_t flags = data[0], fail = data[1], options = data[2], cuts = data[3];
    std::string_view input(reinterpret_cast<const char *>(data) + 4, size - 4);
    const uint32_t app = flags & 1 ? APP_ID_ENVIRONMENT : APP_ID_USB;
    const uint32_t conn = 1;
    const bool failing = fail != 0;
    const unsigned end = (flags >> 5) & 3;

    char entry0[] = "vqrdpbr";
    std::vector<char *> argv{entry0};
    for (int i = 0; i < 7; i++)
        if (options & (1u << i))
            argv.push_back(option_table[i]);
    plugin_argv args{(int32_t)argv.size(), argv.data()};
    plugin_options = options & 0x80 ? nullptr : &args;
    static const std::string greeting = vqtest::plugin_hello();
    // The environment's records do not change from one input to the next: made once.
    static const std::string env_records = option_records(APP_ID_ENVIRONMENT, nullptr);
    static std::string usb_records;
    if (app == APP_ID_USB)
        usb_records = option_records(app, options & 0x80 ? nullptr : &args);
    const std::string &records = app == APP_ID_USB ? usb_records : env_records;
    static const std::string opening[2] = {
        vqtest::init_packet(NL_PROTOCOL_VERSION) + vqtest::open_packet(APP_ID_USB, conn),
        vqtest::init_packet(NL_PROTOCOL_VERSION) + vqtest::open_packet(APP_ID_ENVIRONMENT, conn)};

    {
        Session s(fail, flags & 2);
        int connects = 0;
        s.decide = [&](uint32_t id) {
            if (id != app)
                vqfuzz::fail("connect for application %u", id);
            if (connects++ == 0)
                return flags & 0x10 ? rdpfuzz::CONNECT_PARKED : rdpfuzz::CONNECT_NOW;
            return static_cast<rdpfuzz::ConnectKind>((flags >> 2) & 3);
        };
        // The agent's data, by index of the socket it went to.
        // (kept from one input to the next: only the first agent_sockets count)
        static std::vector<std::string> agent_data;
        size_t agent_sockets = 0;
        // Whether socket i received a prefix (whole: all) of what it should: the hello and
        // records of a handshake, then the agent's data. Compared in place: this runs after
        // every step.
        auto received_ok = [&](size_t i, bool whole) {
            const AppSocket &a = s.sockets()[i];
            std::string_view got = a.received;
            std::string_view parts[3];
            if (a.handshake) {
                parts[0] = greeting;
                if (a.sent.size() >= PLUGIN_HELLO_SIZE &&
                    nl_get_le32(reinterpret_cast<const uint8_t *>(a.sent.data())) == 0)
                    parts[1] = records;
            }
            if (i < agent_sockets)
                parts[2] = agent_data[i];
            for (std::string_view part : parts) {
                size_t n = std::min(part.size(), got.size());
                if (got.substr(0, n) != part.substr(0, n))
                    return false;
                if (n < part.size())
                    return !whole;
                got.remove_prefix(n);
            }
            return got.empty();
        };
        size_t acks = 0, checked_written = 0;
        bool accepted = false, closed = false;
        // After every step: what the engine wrote to the agent and to the application.
        auto check = [&] {
            const auto &w = s.written();
            for (; checked_written < w.size(); checked_written++) {
                const rdpfuzz::Written &p = w[checked_written];
                if (p.type == NL_PACKET_ACK) {
                    if (p.app != app || p.conn != conn)
                        vqfuzz::fail("ACK %u:%u for a channel never opened", p.app, p.conn);
                    if (++acks > 1)
                        vqfuzz::fail("OPEN answered %zu times", acks);
                    if (p.status == NL_ACK_OPENED) {
                        if (s.sockets().empty())
                            vqfuzz::fail("ACK 0 with no application socket");
                        const AppSocket &a = s.sockets().back();
                        if (a.handshake &&
                            rdpfuzz::handshake_length(a.sent, app) == std::string::npos)
                            vqfuzz::fail("ACK 0 before the handshake was over (%zu bytes "
                                         "answered)",
                                         a.sent.size());
                        accepted = true;
                    } else if (p.status != NL_ACK_REFUSED) {
                        vqfuzz::fail("OPEN answered with status %u", p.status);
                    }
                } else if (p.type == NL_PACKET_CLOSE) {
                    if (!accepted)
                        vqfuzz::fail("CLOSE of a channel never accepted");
                    closed = true;
                } else if (p.type != NL_PACKET_INIT && p.type != NL_PACKET_DATA) {
                    vqfuzz::fail("packet of type %u written back", p.type);
                }
            }
            for (size_t i = 0; i < s.sockets().size(); i++)
                if (!received_ok(i, false))
                    vqfuzz::fail("socket %zu received %zu bytes the engine should not have "
                                 "sent",
                                 i, s.sockets()[i].received.size());
        };

        s.receive(opening[flags & 1]);
        s.step();
        check();

        rdpfuzz::Rng rng(cuts);
        size_t at = 0;
        unsigned piece = 0;
        while (at < input.size() && s.running()) {
            // Past a few dozen pieces the rest goes at once: each piece costs a round.
            size_t n = cuts == 0 || piece >= MAX_PIECES ? input.size() : 1 + rng.next() % cuts;
            n = std::min(n, input.size() - at);
            // The application's side of the newest socket writes, while it is open.
            if (!s.sockets().empty()) {
                AppSocket &a = s.sockets().back();
                if (!s.send(a, input.substr(at, n)) && a.fd >= 0 && !a.write_shut)
                    vqfuzz::fail("application socket refused %zu bytes", n);
            }
            at += n;
            // Once the channel is accepted the agent talks too.
            if (accepted && !closed) {
                char bytes[32];
                uint32_t n_bytes = (uint32_t)snprintf(bytes, sizeof bytes, "agent %u", piece);
                for (; agent_sockets < s.sockets().size(); agent_sockets++) {
                    if (agent_sockets == agent_data.size())
                        agent_data.emplace_back();
                    agent_data[agent_sockets].clear();
                }
                agent_data[agent_sockets - 1].append(bytes, n_bytes);
                s.receive(vqtest::data_packet(app, conn, std::string(bytes, n_bytes)));
            }
            piece++;
            s.step();
            check();
        }
        s.settle();
        check();

        // The socket the application ends, and whether its channel was accepted by then.
        size_t ended = s.sockets().size();
        bool accepted_at_end = accepted;
        if (!s.sockets().empty()) {
            ended = s.sockets().size() - 1;
            AppSocket &a = s.sockets().back();
            if (end == 1)
                s.shut_write(a);
            else if (end == 2)
                s.close(a);
        }
        if (end == 3 && accepted && !closed)
            s.receive(vqtest::close_packet(app, conn));
        s.settle();
        check();

        // Without injected failures, the exchange went all the way it could.
        if (!failing && s.running()) {
            if (acks == 0) {
                if (s.sockets().empty())
                    vqfuzz::fail("OPEN never answered, no connect made");
                const AppSocket &a = s.sockets().back();
                if (!a.handshake || a.fd < 0 || a.write_shut)
                    vqfuzz::fail("OPEN never answered with the handshake at an end");
                if (a.sent.size() >= PLUGIN_HELLO_SIZE &&
                    nl_get_le32(reinterpret_cast<const uint8_t *>(a.sent.data())) != 0)
                    vqfuzz::fail("hello refused, but no plain connect followed");
            }
            for (size_t i = 0; i < s.sockets().size(); i++) {
                const AppSocket &a = s.sockets()[i];
                bool open = a.fd >= 0;
                if (open && !a.eof && !received_ok(i, true))
                    vqfuzz::fail("socket %zu received %zu bytes, not all it should", i,
                                 a.received.size());
            }
            if (accepted && !s.sockets().empty()) {
                const AppSocket &a = s.sockets().back();
                bool shut = end == 1 && accepted_at_end && ended == s.sockets().size() - 1;
                if (shut && !closed)
                    vqfuzz::fail("application ended its stream, no CLOSE");
                std::string_view expected = rdpfuzz::data_after_handshake(a);
                if ((end == 0 || shut) && a.data != expected)
                    vqfuzz::fail("%zu of %zu bytes of the application delivered as DATA",
                                 a.data.size(), expected.size());
            }
        }
    }
    plugin_options = nullptr;
    return 0;
}
