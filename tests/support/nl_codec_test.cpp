// The test codec's bytes pinned down against literal wire bytes (a fault in it would hide or
// invent faults of the endpoints under test), and the production encoders of nlwire.h and
// nlhandshake.h checked against the codec.
#include <string.h>

#include <gtest/gtest.h>

#include "nl_codec.h"
#include "nlhandshake.h"

namespace {

using namespace vqtest;

// Each int is cast to char, so values above 127 keep their byte.
std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s += static_cast<char>(c);
    return s;
}

TEST(NlCodec, BuildsParsesAndDescribesEveryType)
{
    // Each row pairs a builder's output with literal wire bytes and the text describe must give
    // for them.
    struct Row {
        std::string packet;
        std::string wire;
        const char *described;
    };
    // The rows cover every defined type and one undefined type, plus an options word with every
    // bit set, which must print unsigned.
    const Row rows[] = {
        {init_packet(2), bytes({0, 4, 0, 0, 0, 2, 0, 0, 0}), "INIT v2"},
        {init_packet(2, 0xFFFFFFFFu), bytes({0, 8, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
         "INIT v2 o4294967295"},
        {open_packet(33000, 0x01020304), bytes({2, 8, 0, 0, 0, 0xE8, 0x80, 0, 0, 4, 3, 2, 1}),
         "OPEN 33000:16909060"},
        {ack_packet(1, 2, NL_ACK_ALREADY_OPENED),
         bytes({3, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}), "ACK 1:2 2"},
        {close_packet(5, 6), bytes({4, 8, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0}), "CLOSE 5:6"},
        {data_packet(1, 1, "\xAA"), bytes({1, 9, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0xAA}),
         "DATA 1:1 [1]"},
        {transit_packet(9, "\xBB\xCC"), bytes({10, 6, 0, 0, 0, 9, 0, 0, 0, 0xBB, 0xCC}),
         "TRANSIT 9 [2]"},
        {header(7, 3) + "abc", bytes({7, 3, 0, 0, 0, 'a', 'b', 'c'}), "type 7 [3]"},
    };
    for (const Row &row : rows) {
        // The builder is compared with literal bytes, so a codec fault cannot hide behind parse
        // agreeing with its own builder.
        EXPECT_EQ(row.packet, row.wire) << row.described;
        Packet p = parse(row.wire);
        EXPECT_EQ(describe(p), row.described);
        EXPECT_EQ(p.raw, row.wire);
    }
    Packet data = parse(data_packet(7, 1, "hello"));
    EXPECT_EQ(data.payload, "hello");
    // The length counts app, conn and payload: 4 + 4 + 5 = 13.
    EXPECT_EQ(data.length, 13u);
    // TRANSIT's payload is the embedded packet, whole.
    EXPECT_EQ(parse(transit_packet(3, open_packet(7, 3))).payload, open_packet(7, 3));
    EXPECT_EQ(parse(ack_packet(1, 2, 1)).status, 1u);
    // A length of 4 leaves options unset, not zero.
    EXPECT_FALSE(parse(init_packet(2)).options.has_value());
    EXPECT_EQ(get32(le32(0x01020304), 0), 0x01020304u);
    // Three bytes cannot hold a u32.
    EXPECT_THROW(get32("abc", 0), std::out_of_range);
}

TEST(NlCodec, MalformedPacketsNeverReadAsWellFormed)
{
    // Each row is one kind of fault: a DATA length of 7 puts conn outside the body, an ACK length
    // of 8 stops before status, a trailing byte disagrees with the length, a truncated INIT cuts
    // its version, and a two-byte block has no whole header.
    const std::pair<std::string, const char *> rows[] = {
        {header(NL_PACKET_DATA, 7) + std::string(7, 'd'), "DATA 1684300900:0 [0] (short)"},
        {header(NL_PACKET_ACK, 8) + le32(7) + le32(1), "ACK 7:1 0 (short)"},
        {ack_packet(7, 1, 0) + "x", "ACK 7:1 0 (18 bytes, length 12)"},
        {init_packet(2).substr(0, 8), "INIT v0 (short) (8 bytes, length 4)"},
        {"\x03\x0c", "short header [2]"},
    };
    for (const auto &[raw, text] : rows)
        EXPECT_EQ(describe(parse(raw)), text);
}

TEST(NlCodec, StreamParsingKeepsAnIncompleteTailWhateverTheSplit)
{
    std::string stream = init_packet(2) + data_packet(1, 2, std::string(3000, 'p')) +
                         close_packet(1, 2);
    const std::vector<std::string> expected = {"INIT v2", "DATA 1:2 [3000]", "CLOSE 1:2"};
    // Every split into two pieces, and pieces of one byte inside the first header.
    for (size_t cut = 0; cut <= stream.size(); cut += (cut < 20 ? 1 : 97)) {
        PacketCutter cutter;
        std::vector<Packet> got;
        // The bytes before the cut go in first, so a cut inside a header or body must leave them
        // buffered until the rest arrives.
        cutter.append(stream.substr(0, cut));
        while (auto p = cutter.next())
            got.push_back(*p);
        cutter.append(stream.substr(cut));
        while (auto p = cutter.next())
            got.push_back(*p);
        EXPECT_EQ(described(got), expected) << "cut at " << cut;
        // Nothing may stay buffered once the whole stream has been fed.
        EXPECT_EQ(cutter.buffered(), 0u);
    }
    // Dropping 4 bytes leaves 9 of CLOSE's 13, which must come back as the tail instead of a
    // packet.
    ParsedStream partial = parse_stream(stream.substr(0, stream.size() - 4));
    EXPECT_EQ(described(partial.packets), (std::vector<std::string>{"INIT v2", "DATA 1:2 [3000]"}));
    EXPECT_EQ(partial.tail, close_packet(1, 2).substr(0, 9));
    // A length near 2^32 waits for more bytes instead of wrapping to a short packet.
    ParsedStream huge = parse_stream(header(NL_PACKET_DATA, 0xFFFFFFFFu) + std::string(8, 'x'));
    EXPECT_TRUE(huge.packets.empty());
    // All 13 bytes, the 5-byte header and 8 of the body, stay as the tail.
    EXPECT_EQ(huge.tail.size(), 13u);
}

TEST(NlCodec, BuildsTheApplicationExchangeInEitherLengthConvention)
{
    // The rows cover a hello cut to 36 text bytes, USB records whose length counts the header,
    // environment records whose length counts only the body, an empty string in a list, a bare
    // header, and a device list whose empty name still gets a record and counts toward the 2.
    const std::pair<std::string, std::string> rows[] = {
        {app_hello(0, PLUGIN_HELLO_PREFIX "4.0.0.2"),
         std::string("\0\0\0\0VQPLUGIN_v4.0.0.2", 21) + std::string(19, '\0')},
        {app_hello(0x01020304, std::string(40, 'x')), bytes({4, 3, 2, 1}) + std::string(36, 'x')},
        {option_record(APP_ID_USB, PLUGIN_OPTION_DEVICE, "usbhub"),
         bytes({1, 0, 0xFF, 0xFF, 14, 0, 0, 0}) + "usbhub"},
        {option_record(APP_ID_USB, PLUGIN_OPTION_END, le32(2)),
         bytes({0, 0, 0xFF, 0xFF, 12, 0, 0, 0, 2, 0, 0, 0})},
        {option_record(APP_ID_ENVIRONMENT, PLUGIN_OPTION_STRING_LIST,
                       string_list({"A=1", "", "B"})),
         bytes({2, 0, 0xFF, 0xFF, 7, 0, 0, 0, 'A', '=', '1', 0, 0, 'B', 0})},
        {option_record(APP_ID_ENVIRONMENT, PLUGIN_OPTION_END, ""),
         bytes({0, 0, 0xFF, 0xFF, 0, 0, 0, 0})},
        {option_header(PLUGIN_OPTION_END, 3), bytes({0, 0, 0xFF, 0xFF, 3, 0, 0, 0})},
        {device_options({"ab", ""}), bytes({1, 0, 0xFF, 0xFF, 10, 0, 0, 0, 'a', 'b', 1, 0, 0xFF,
                                            0xFF, 8, 0, 0, 0, 0, 0, 0xFF, 0xFF, 12, 0, 0, 0, 2,
                                            0, 0, 0})},
    };
    for (const auto &[built, wire] : rows)
        EXPECT_EQ(built, wire);
}

// Where the option records end, in either length convention: a cut anywhere before the
// end record's last byte is incomplete, and bytes after it are not counted.
TEST(NlCodec, FindsTheEndOfTheOptionRecords)
{
    const std::string usb = device_options({"usbhub"});
    const std::string environment =
        option_record(APP_ID_ENVIRONMENT, PLUGIN_OPTION_STRING_LIST, string_list({"A=1"})) +
        option_record(APP_ID_ENVIRONMENT, PLUGIN_OPTION_END, "");
    const std::pair<uint32_t, std::string> cases[] = {{APP_ID_USB, usb},
                                                      {APP_ID_ENVIRONMENT, environment}};
    for (const auto &[app, records] : cases) {
        SCOPED_TRACE(app);
        // Every strict prefix must read as incomplete, including one that ends inside the end
        // record.
        for (size_t cut = 0; cut < records.size(); ++cut)
            EXPECT_EQ(options_size(records.substr(0, cut), app), 0u) << cut;
        // Bytes after the end record must not be counted.
        EXPECT_EQ(options_size(records + "after", app), records.size());
    }
    // A record of 33000 shorter than its header never ends, where 4001's body is empty.
    EXPECT_EQ(options_size(option_header(PLUGIN_OPTION_DEVICE, 0) + usb, APP_ID_USB), 0u);
    // For the environment convention a zero length means an empty body, so the stray header adds
    // just its 8 bytes.
    EXPECT_EQ(options_size(option_header(PLUGIN_OPTION_DEVICE, 0) + environment,
                           APP_ID_ENVIRONMENT),
              8 + environment.size());
}

// The production encoders write what the codec, written independently, writes.
TEST(NlWire, EncodersWriteTheCodecsBytes)
{
    uint8_t out[64];
    // Each encoder's return value is taken as the number of bytes it wrote into out.
    auto wrote = [&](uint32_t n) { return std::string(reinterpret_cast<char *>(out), n); };
    // The second and third arguments together decide the options word: (0, 0) writes none, (1, 0)
    // writes 1 and (0, 1) writes 0.
    EXPECT_EQ(wrote(nl_put_init(out, 0, 0)), init_packet(2));
    EXPECT_EQ(wrote(nl_put_init(out, 1, 0)), init_packet(2, 1));
    EXPECT_EQ(wrote(nl_put_init(out, 0, 1)), init_packet(2, 0));
    EXPECT_EQ(wrote(nl_put_open(out, 33000, 0x01020304)), open_packet(33000, 0x01020304));
    EXPECT_EQ(wrote(nl_put_close(out, 5, 6)), close_packet(5, 6));
    EXPECT_EQ(wrote(nl_put_ack(out, 1, 2, NL_ACK_REFUSED)), ack_packet(1, 2, 1));
    // Header encoders write only the header; the test appends the body, as a caller would.
    EXPECT_EQ(wrote(nl_put_data_header(out, 7, 1, 3)) + "abc", data_packet(7, 1, "abc"));
    EXPECT_EQ(wrote(nl_put_transit_header(out, 9, 2)) + "xy", transit_packet(9, "xy"));
    // The smallest bodies: exactly the fields of each type; undefined types have none.
    const std::pair<uint8_t, uint32_t> minimum[] = {
        {NL_PACKET_INIT, 4}, {NL_PACKET_DATA, 8},     {NL_PACKET_OPEN, 8}, {NL_PACKET_ACK, 12},
        {NL_PACKET_CLOSE, 8}, {NL_PACKET_TRANSIT, 4}, {5, 0},              {11, 0},
        {255, 0},
    };
    for (const auto &[type, length] : minimum)
        EXPECT_EQ(nl_min_length(type), length) << "type " << int{type};
}

TEST(NlHandshake, EncodersWriteTheCodecsBytes)
{
    uint8_t hello[PLUGIN_HELLO_SIZE];
    // Filled with 0xAA first, so any byte the encoder leaves unwritten shows up in the comparison.
    memset(hello, 0xAA, sizeof hello);
    nlhandshake_put_hello(hello, "4.0.0.2");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(hello), sizeof hello),
              app_hello(0, PLUGIN_HELLO_PREFIX "4.0.0.2"));
    uint8_t header[PLUGIN_OPTION_HEADER_SIZE];
    // The length given is the body size 4, for "A=1" with its zero, as in the environment
    // convention where the header is not counted.
    nlhandshake_put_record(header, PLUGIN_OPTION_STRING_LIST, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(header), sizeof header) + "A=1" + '\0',
              option_record(APP_ID_ENVIRONMENT, PLUGIN_OPTION_STRING_LIST, string_list({"A=1"})));
}

} // namespace
