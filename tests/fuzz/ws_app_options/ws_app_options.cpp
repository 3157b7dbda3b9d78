// The options exchange the bridge runs with application 4001 when it has an options list:
// the application's side is the input, written in pieces the input cuts, and what reaches
// the client and the application is held against the exchange's rules.
//
// Input: a flags byte (bit 0: a plain reconnect finds the application; bits 1-2: the
// options list: strings NULL, empty, three strings, one long string; bit 3: log lines are
// rendered, the version text of the reply among them), the allocation to
// fail (0: none), then pieces, each a byte L and its bytes: L 0 closes the application's
// current socket; L 0x80 runs a pass of the event loop; L 0xff is the client's CLOSE of the
// channel; else L & 0x7f bytes follow, written to it, and a pass runs unless L & 0x80.
// Checks: the application receives the 40-byte hello and, after a reply of status 0, the
// string list and the end record, nothing else; the client receives one ACK for the channel,
// ACK 0 only once the answer record is whole (or after a plain reconnect), then as DATA
// exactly the bytes the application wrote after the answer record (or on the reconnected
// socket), then the CLOSE when the application ends; nothing is left afterwards. After the
// client's CLOSE the channel is gone at once and nothing more of it is queued or connected.
// With an allocation failed, only the stream's form and the leftovers are checked.
#include "ws_harness.h"

#include "apps.h"
#include "iobuf-append.h"
#include "nl_codec.h"
#include "nlwire.h"
#include "nlwks-internal.h"

namespace {

using wsfuzz::world;

logger quiet;
vqfuzz::SampledFdCheck fds;
bool reconnect_found;

nlwksbr *bridge;
wsfuzz::Client client;

constexpr uint32_t CONN = 1;

// The first connect of the channel is the exchange's; later ones are plain reconnects.
bool app_exists(uint32_t app)
{
    return app == APP_ID_ENVIRONMENT && (world.connects == 1 || reconnect_found);
}

char opt_a[] = "LANG=C", opt_b[] = "", opt_c[] = "VQ=4001";
char *const three[] = {opt_a, opt_b, opt_c, nullptr};
char *const empty[] = {nullptr};
std::string long_string(300, 'L');
char *const one_long[] = {long_string.data(), nullptr};

// What the application receives with an options list: the hello, the list's strings (none
// for NULL) and the end record.
std::string exchange(char *const *strings)
{
    std::vector<std::string> list;
    for (char *const *s = strings; s != nullptr && *s != nullptr; ++s)
        list.emplace_back(*s);
    return vqtest::app_hello(0, PLUGIN_HELLO_PREFIX "4.0.0.2") +
           vqtest::option_record(APP_ID_ENVIRONMENT, PLUGIN_OPTION_STRING_LIST,
                                 vqtest::string_list(list)) +
           vqtest::option_record(APP_ID_ENVIRONMENT, PLUGIN_OPTION_END, "");
}

// The options lists the flags choose, and what the application receives with each: the
// hello and the options (built once).
char *const *const option_lists[4] = {nullptr, empty, three, one_long};
std::string exchange_bytes[4];

bool client_closed; // the client sent CLOSE for the channel

void output_cb(nlwksbr *b, void *)
{
    if (b != bridge)
        vqfuzz::fail("output callback for another bridge");
    if (client_closed)
        vqfuzz::fail("a packet queued after the client's CLOSE");
}

void feed(const std::string &bytes)
{
    world.touched();
    if (vq::iobuf_append(bridge->in, bytes.data(), bytes.size()) != bytes.size())
        return;
    nlwksbr_input_ready(bridge);
}

const std::string init_packet = vqtest::init_packet(NL_PROTOCOL_VERSION);
const std::string open_packet = vqtest::open_packet(APP_ID_ENVIRONMENT, CONN);
const std::string close_packet = vqtest::close_packet(APP_ID_ENVIRONMENT, CONN);

bool is_prefix(const std::string &p, const std::string &of)
{
    return p.size() <= of.size() && of.compare(0, p.size(), p) == 0;
}

// The client's view of the channel against the exchange's rules.
void check_outcome(const std::string &expected, bool exchange_closed)
{
    const wsfuzz::AppEnd &ex = world.ends.at(0);
    if (!ex.exchange)
        vqfuzz::fail("the first socket had no exchange");
    const std::string &w = ex.written;
    bool replied = w.size() >= PLUGIN_HELLO_SIZE;
    bool accepted = replied && vqtest::get32(w, PLUGIN_HELLO_OFFSET_STATUS) == 0;
    size_t record_end = 0;
    if (accepted && w.size() >= PLUGIN_HELLO_SIZE + PLUGIN_OPTION_HEADER_SIZE) {
        uint64_t end = (uint64_t)PLUGIN_HELLO_SIZE + PLUGIN_OPTION_HEADER_SIZE +
                       vqtest::get32(w, PLUGIN_HELLO_SIZE + PLUGIN_OPTION_OFFSET_LENGTH);
        if (end <= w.size())
            record_end = (size_t)end;
    }

    // What the application received.
    if (!is_prefix(ex.received, expected))
        vqfuzz::fail("the application received %zu bytes that are not the hello and options",
                     ex.received.size());
    // Whole when the exchange went through on a socket the application kept open; a
    // reconnect drops what was still queued for the old socket.
    if (world.connects == 1 && !exchange_closed && ex.received != expected)
        vqfuzz::fail("the application received %zu bytes, not the %zu of the hello and options",
                     ex.received.size(), expected.size());
    for (size_t i = 1; i < world.ends.size(); i++)
        if (!world.ends[i].received.empty() || world.ends[i].exchange)
            vqfuzz::fail("the reconnected socket saw an exchange");

    // What the client received: INIT answer, one ACK, DATA, CLOSE after ACK 0.
    const std::vector<wsfuzz::Packet> &packets = client.packets();
    if (packets.empty() || packets[0].type != NL_PACKET_INIT)
        vqfuzz::fail("no INIT answer first");
    std::string data;
    int ack = -1;
    bool closed = false;
    for (size_t i = 1; i < packets.size(); i++) {
        const wsfuzz::Packet &p = packets[i];
        if (p.field(0) != APP_ID_ENVIRONMENT || p.field(4) != CONN)
            vqfuzz::fail("packet %u for %u:%u", p.type, p.field(0), p.field(4));
        if (closed)
            vqfuzz::fail("packet %u after the CLOSE", p.type);
        if (p.type == NL_PACKET_ACK) {
            if (ack != -1)
                vqfuzz::fail("a second ACK");
            ack = (int)p.field(8);
        } else if (p.type == NL_PACKET_DATA) {
            data += p.body.substr(8);
        } else if (p.type == NL_PACKET_CLOSE) {
            closed = true;
        } else {
            vqfuzz::fail("packet %u for the channel", p.type);
        }
    }
    if (ack == -1)
        vqfuzz::fail("the OPEN was never answered");
    if (world.connects == 1) {
        // The exchange went through on the first socket.
        if (record_end == 0)
            vqfuzz::fail("relayed without a whole answer record (%zu bytes written)", w.size());
        if (exchange_closed && world.ends.size() != 1)
            vqfuzz::fail("a reconnect without its connect");
        if (ack != 0 || !closed || data != w.substr(record_end))
            vqfuzz::fail("ACK %d, CLOSE %d, %zu bytes relayed of the %zu after the record", ack,
                         closed, data.size(), w.size() - record_end);
        return;
    }
    if (world.connects != 2)
        vqfuzz::fail("%u connects", world.connects);
    if (record_end != 0 && !exchange_closed)
        vqfuzz::fail("reconnected after a whole answer record");
    if (world.ends.size() == 2) {
        if (ack != 0 || !closed || data != world.ends[1].written)
            vqfuzz::fail("after the reconnect: ACK %d, CLOSE %d, %zu bytes relayed of %zu", ack,
                         closed, data.size(), world.ends[1].written.size());
    } else if (ack != 1 || !data.empty() || closed) {
        vqfuzz::fail("a refused reconnect gave ACK %d, %zu bytes, CLOSE %d", ack, data.size(),
                     closed);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    wsfuzz::init_harness(&quiet, app_exists);
    client.keep = true;
    for (unsigned i = 0; i < 4; i++)
        exchange_bytes[i] = exchange(option_lists[i]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    fds.start();
    reconnect_found = (data[0] & 1) != 0;
    unsigned list = data[0] >> 1 & 3;
    nlwksbr_options holder = {option_lists[list]};
    wsfuzz::render_log(&quiet, (data[0] & 0x08) != 0);
    bridge = nlwksbr_alloc(&quiet, &holder, output_cb, nullptr);
    if (bridge == nullptr)
        vqfuzz::fail("no bridge");
    feed(init_packet);
    client.take(bridge, 0, false);

    world.fail_nth(data[1]);
    feed(open_packet);
    bool exchange_closed = false;
    client_closed = false;
    unsigned closed_at = 0;
    const uint8_t *p = data + 2, *end = data + size;
    while (p < end) {
        uint8_t piece = *p++;
        wsfuzz::AppEnd *e = world.current(APP_ID_ENVIRONMENT, CONN);
        if (piece == 0xff) {
            if (!client_closed) {
                feed(close_packet);
                if (bridge->alive && !TAILQ_EMPTY(&bridge->conns))
                    vqfuzz::fail("the channel outlived the client's CLOSE");
                client_closed = bridge->alive;
                closed_at = world.connects;
            }
            continue;
        }
        if (piece == 0) {
            if (e != nullptr) {
                exchange_closed = exchange_closed || e->exchange;
                world.app_close(*e);
            }
            continue;
        }
        size_t n = piece & 0x7f;
        if (n == 0) { // 0x80: a pass alone
            wsfuzz::pass();
            client.take(bridge, 0, false);
            continue;
        }
        if (n > (size_t)(end - p))
            n = end - p;
        if (e != nullptr)
            world.app_write(*e, p, n);
        p += n;
        if ((piece & 0x80) == 0) {
            wsfuzz::pass();
            client.take(bridge, 0, false);
        }
    }

    for (int i = 0; i < 3; i++) {
        wsfuzz::pass();
        client.take(bridge, 0, false);
    }
    world.close_all();
    world.refuse_all = true;
    for (int i = 0; i < 16 && !TAILQ_EMPTY(&bridge->conns); i++) {
        wsfuzz::pass();
        client.take(bridge, 0, false);
    }
    if (!TAILQ_EMPTY(&bridge->conns))
        vqfuzz::fail("the channel is left after its application closed (stage %d)",
                     (int)TAILQ_FIRST(&bridge->conns)->stage);
    client.take(bridge, 0, false);
    client.check.stream_end();
    bool failed = world.failed();
    world.fail_nth(0);
    if (client_closed) {
        if (world.connects != closed_at)
            vqfuzz::fail("a connect after the client's CLOSE");
    } else if (!failed) {
        check_outcome(exchange_bytes[list], exchange_closed);
    }
    client_closed = false;

    nlwksbr_free(bridge);
    bridge = nullptr;
    wsfuzz::settle();
    client.reset();
    world.check_closed("after the bridge was freed");
    world.clear();
    fds.check("after the bridge was freed");
    return 0;
}
