// A deliverable driven over either of its bindings, static or dynamic channels, by the
// stand-in client: one fixture for the tests that run the same session over both.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "stand_in_client.h"

namespace standin {

enum class Binding { Static, Dynamic };

class BindingTest : public ::testing::TestWithParam<std::tuple<Build, Binding>> {
  protected:
    void SetUp() override { ASSERT_TRUE(lib.ok()) << lib.error(); }

    bool dynamic() const { return std::get<1>(GetParam()) == Binding::Dynamic; }

    void enter()
    {
        if (dynamic()) {
            ASSERT_EQ(dyn.enter(), 0u);
            ASSERT_EQ(dyn.initialize(), 0u);
        } else {
            ASSERT_EQ(b.entry_ex ? st.enter_freerdp_ex(nullptr) : st.enter_freerdp(nullptr), 1);
        }
    }
    void connect()
    {
        if (dynamic()) {
            ASSERT_EQ(dyn.open(DYN_IN_CHANNEL_NAME, &in), 0u);
            ASSERT_EQ(dyn.open(DYN_OUT_CHANNEL_NAME, &out), 0u);
        } else {
            st.connect();
        }
    }
    void deliver(const std::string &bytes)
    {
        if (dynamic())
            ASSERT_EQ(dyn.send(in, bytes), 0u);
        else
            st.deliver(bytes);
    }
    // The packets written to the agent from now on, until enough(packets) holds (or the
    // stand-in client's bound has passed).
    std::vector<Packet> written(const std::function<bool(const std::vector<Packet> &)> &enough)
    {
        std::vector<Packet> seen;
        if (dynamic())
            dyn.collect(seen, enough);
        else
            st.pump(seen, enough);
        return seen;
    }
    std::vector<std::string> written(size_t n)
    {
        return described(written([n](const std::vector<Packet> &s) { return s.size() >= n; }));
    }
    // The DATA bytes written to the agent from now on, until there are n of them.
    std::string data_written(size_t n)
    {
        std::string bytes;
        written([&](const std::vector<Packet> &s) {
            bytes.clear();
            for (const auto &p : s)
                bytes += p.type == NL_PACKET_DATA ? p.payload : "<" + vqtest::describe(p) + ">";
            return bytes.size() >= n;
        });
        return bytes;
    }
    void disconnect()
    {
        if (dynamic()) {
            ASSERT_EQ(dyn.close(in), 0u);
            ASSERT_EQ(dyn.close(out), 0u);
        } else {
            st.disconnect();
        }
    }
    void terminate()
    {
        if (dynamic())
            ASSERT_EQ(dyn.terminate(), 0u);
        else
            st.terminate();
    }

    Library lib{std::get<0>(GetParam())};
    const BuildInfo &b = lib.build();
    StaticClient st{lib};
    DynamicClient dyn{lib};
    DynamicClient::Channel *in = nullptr;
    DynamicClient::Channel *out = nullptr;
};

// "Full_static", "Plain_dynamic", ...: test names per parameter.
inline std::string binding_test_name(
    const ::testing::TestParamInfo<std::tuple<Build, Binding>> &i)
{
    return build_name(std::get<0>(i.param)) +
           (std::get<1>(i.param) == Binding::Static ? "_static" : "_dynamic");
}

} // namespace standin
