// What application 33000 receives as device records, per build: the argument vector of
// FreeRDP clients (its first string skipped), the record list of legacy clients (walked by
// record size), nothing from a Blast host, through the static and the dynamic entry.
#include <string.h>

#include <gtest/gtest.h>

#include "stand_in_client.h"

namespace standin {
namespace {

// Application 33000 accepting the handshake: hello, answer, the option records, one
// answer record, then plain echo.
Script usb_application()
{
    return {Step::expect(PLUGIN_HELLO_SIZE), Step::send(vqtest::app_hello(0, "usbd 3.1")),
            Step::expect_frame(
                [](const std::string &in) { return vqtest::options_size(in, APP_ID_USB); }),
            Step::send(vqtest::option_record(APP_ID_USB, PLUGIN_OPTION_END, "")), Step::echo()};
}

// A legacy client's option records, back to back in one block: (record size, text or
// NULL), ended by a record of size 0.
class RecordList {
  public:
    RecordList(std::initializer_list<std::pair<uint16_t, const char *>> records)
    {
        size_t total = 2;
        for (const auto &r : records)
            total += r.first;
        block_.assign(total + 8, 0);
        size_t off = 0;
        for (const auto &r : records) {
            memcpy(&block_[off], &r.first, sizeof r.first);
            memcpy(&block_[off + 8], &r.second, sizeof r.second);
            off += r.first;
        }
    }
    void *data() { return block_.data(); }

  private:
    std::vector<uint8_t> block_;
};

// An argument vector as FreeRDP hands it over.
class Args {
  public:
    Args(std::initializer_list<const char *> args) : strings_(args.begin(), args.end())
    {
        for (auto &s : strings_)
            argv_.push_back(&s[0]);
        addin_.argc = static_cast<int>(argv_.size());
        addin_.argv = argv_.data();
    }
    void *data() { return &addin_; }

  private:
    std::vector<std::string> strings_;
    std::vector<char *> argv_;
    ADDIN_ARGV addin_{};
};

class OptionsTest : public ::testing::TestWithParam<Build> {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(lib.ok()) << lib.error();
        ASSERT_TRUE(app.ok());
    }

    // OPEN 33000:conn over the static channels; the device records it received.
    std::string open_usb(StaticClient &client, uint32_t conn)
    {
        client.deliver(open_packet(APP_ID_USB, conn));
        std::vector<Packet> seen;
        std::string ack = "ACK 33000:" + std::to_string(conn) + " 0";
        EXPECT_TRUE(client.pump(seen, [&](const auto &s) {
            return !s.empty() && vqtest::describe(s.back()) == ack;
        }));
        return received(conn);
    }

    std::string received(uint32_t conn)
    {
        auto report = app.report();
        if (report.connections.size() < conn || report.connections[conn - 1].expected.size() < 2)
            return "(none)";
        EXPECT_EQ(report.connections[conn - 1].expected[0], vqtest::plugin_hello());
        return report.connections[conn - 1].expected[1];
    }

    Library lib{GetParam()};
    const BuildInfo &b = lib.build();
    LocalApp app{AppAddress::app_abstract(APP_ID_USB), usb_application()};
};

TEST_P(OptionsTest, StaticEntryOptionsReachApplication33000)
{
    StaticClient client(lib);
    Args args{"usbfirst", "usbhub=1", "audio", "usb2"};
    Args lone{"usbonly"};
    // A legacy list of a usb text, a NULL text and another text; one with an odd record
    // size (the next record's pointer is then unaligned); one that ends at once.
    RecordList legacy{{16, "usbid=1"}, {16, nullptr}, {16, "printer"}};
    RecordList odd{{20, "kbd"}, {24, "usb-after-odd"}, {16, nullptr}};
    RecordList empty{};

    struct Case {
        void *options;
        std::vector<std::string> devices;
    };
    std::vector<Case> cases;
    if (b.blast)
        cases = {{args.data(), {}}, {legacy.data(), {}}};
    else if (b.legacy_data)
        cases = {{legacy.data(), {"usbid=1"}}, {odd.data(), {"usb-after-odd"}}, {empty.data(), {}}};
    else
        cases = {{args.data(), {"usbhub=1", "usb2"}}, {lone.data(), {}}};

    uint32_t conn = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        // Each entry reuses the start-up and points at new options. The legacy record
        // list also arrives by the 56-byte record without magic.
        bool by_size = b.legacy_data && i % 2 == 1;
        ASSERT_EQ(by_size ? client.enter(56, false, nullptr, cases[i].options)
                          : client.enter_freerdp(cases[i].options),
                  1);
        if (i == 0) {
            lib.capture();
            client.connect();
            client.deliver(init_packet(2));
            std::vector<Packet> seen;
            ASSERT_TRUE(client.pump(seen, [](const auto &s) { return !s.empty(); }));
        }
        ++conn;
        EXPECT_EQ(open_usb(client, conn), vqtest::device_options(cases[i].devices));
        EXPECT_TRUE(lib.has("Total: " + std::to_string(cases[i].devices.size()), 'I'));
        lib.clear_log();
        client.deliver(close_packet(APP_ID_USB, conn));
    }
    client.terminate();
}

TEST_P(OptionsTest, DynamicEntryOptionsReachApplication33000)
{
    DynamicClient dyn(lib);
    dyn.args = {"vqrdpbr", "usbx", "nope"};
    ASSERT_EQ(dyn.enter(), 0u);
    lib.capture();
    ASSERT_EQ(dyn.initialize(), 0u);
    DynamicClient::Channel *in = nullptr;
    ASSERT_EQ(dyn.open(DYN_IN_CHANNEL_NAME, &in), 0u);
    ASSERT_EQ(dyn.open(DYN_OUT_CHANNEL_NAME), 0u);
    ASSERT_EQ(dyn.send(in, init_packet(2) + open_packet(APP_ID_USB, 1)), 0u);
    std::vector<Packet> seen;
    ASSERT_TRUE(dyn.collect(seen, [](const auto &s) {
        return !s.empty() && vqtest::describe(s.back()) == "ACK 33000:1 0";
    }));
    // The legacy and Blast builds take no plug-in data from the dynamic entry.
    EXPECT_EQ(received(1),
              vqtest::device_options(b.legacy_data ? std::vector<std::string>{}
                                                   : std::vector<std::string>{"usbx"}));
    EXPECT_EQ(dyn.get_plugin_data_calls(), b.legacy_data ? 0 : 1);
    EXPECT_EQ(dyn.terminate(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Builds, OptionsTest, ::testing::ValuesIn(all_builds()),
                         [](const auto &i) { return build_name(i.param); });

} // namespace
} // namespace standin
