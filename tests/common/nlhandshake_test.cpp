// The shared pieces of the application-side exchange and addressing, on their own: where
// each answer unit ends (a table), the hello both ways, and the addresses the PCoIP
// plug-in connects to.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>
#include <sys/un.h>

#include <string>

#include "appaddr.h"
#include "nl_codec.h"
#include "nlhandshake.h"

namespace {

// Views a string's bytes as the unsigned buffer the codec functions take.
const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// One row of the unit table: the state the exchange waits in, the application id, the length field
// written into the buffer's header, how many bytes count as held, and the expected result (0 for
// not yet complete, -1 for no answer expected, otherwise the unit's byte count).
struct UnitCase {
    const char *name;
    int waiting;
    uint32_t app;
    uint32_t length; // the answer record's length field
    size_t held;
    int64_t unit;
};

TEST(NlHandshake, UnitEndsWhereEachApplicationSays)
{
    // From these rows the hello is 40 bytes and an answer header 8: the environment row with
    // length 12 needs 8 + 12 = 20 held, while the usb length of 12 already counts its header.
    const UnitCase cases[] = {
        {"hello not all held", NLHANDSHAKE_HELLO, APP_ID_USB, 0, 39, 0},
        {"hello held, more behind", NLHANDSHAKE_HELLO, APP_ID_ENVIRONMENT, 0, 50, 40},
        {"answer header not held", NLHANDSHAKE_ANSWER, APP_ID_USB, 12, 7, 0},
        {"usb length counts its header", NLHANDSHAKE_ANSWER, APP_ID_USB, 12, 20, 12},
        {"usb length 0 never ends", NLHANDSHAKE_ANSWER, APP_ID_USB, 0, 20, 0},
        {"environment length counts the body", NLHANDSHAKE_ANSWER, APP_ID_ENVIRONMENT, 12, 20, 20},
        {"environment body not all held", NLHANDSHAKE_ANSWER, APP_ID_ENVIRONMENT, 12, 19, 0},
        {"length near 2^32 does not wrap", NLHANDSHAKE_ANSWER, APP_ID_ENVIRONMENT, 0xFFFFFFF8u, 64, 0},
        {"other application has no answer", NLHANDSHAKE_ANSWER, 7, 0, 8, -1},
        {"relay takes everything", NLHANDSHAKE_RELAY, 7, 0, 33, 33},
        {"relay with nothing held", NLHANDSHAKE_RELAY, 7, 0, 0, 0},
    };
    for (const UnitCase &c : cases) {
        std::string held = vqtest::option_header(0, c.length);
        // Padding to 64 bytes lets every row pass the same buffer; only c.held says how much of it
        // is really held.
        held.resize(64, '\0');
        EXPECT_EQ(nlhandshake_unit(c.waiting, c.app, bytes(held), c.held), c.unit) << c.name;
    }
}

TEST(NlHandshake, HelloCarriesStatusZeroAndTheCutVersion)
{
    uint8_t hello[PLUGIN_HELLO_SIZE];
    // The 0xAA fill shows which bytes put_hello writes, zeroing its tail included.
    memset(hello, 0xAA, sizeof hello);
    const std::string long_version = "4.0.0.2-and-a-very-long-version-tail";
    nlhandshake_put_hello(hello, long_version.c_str());
    // One byte more than the field, for the terminator get_hello writes.
    char version[PLUGIN_HELLO_VERSION_SIZE + 1];
    EXPECT_EQ(nlhandshake_get_hello(hello, version), 0u);
    // 30 characters at most; the rest of the 40 bytes is zero.
    EXPECT_EQ(std::string(version), std::string("VQPLUGIN_v4.0.0.2-and-a-very-l"));
    for (size_t i = PLUGIN_HELLO_OFFSET_VERSION + 30; i < sizeof hello; ++i)
        EXPECT_EQ(hello[i], 0) << i;

    // An unterminated reply shows its 36 bytes, and its status as sent.
    const std::string reply = vqtest::app_hello(3, std::string(PLUGIN_HELLO_VERSION_SIZE, 'x'));
    EXPECT_EQ(nlhandshake_get_hello(bytes(reply), version), 3u);
    EXPECT_EQ(std::string(version), std::string(PLUGIN_HELLO_VERSION_SIZE, 'x'));
}

TEST(AppAddr, AbstractNameEndsTheLengthAndPathTakesTheWholeAddress)
{
    struct sockaddr_un a;
    socklen_t len = appaddr_sockaddr(&a, 1, APP_ABSTRACT_PREFIX, 4001);
    EXPECT_EQ(a.sun_family, AF_UNIX);
    EXPECT_EQ(a.sun_path[0], '\0');
    // The returned length ends right after the name: subtracting the path offset and the leading
    // zero byte leaves exactly the name.
    EXPECT_EQ(std::string(a.sun_path + 1, len - offsetof(struct sockaddr_un, sun_path) - 1),
              "vqnl4001");

    len = appaddr_sockaddr(&a, 0, AGENT_SOCKET_DIR, 33000);
    // A filesystem path gives the full structure size, not the path's own length.
    EXPECT_EQ(len, sizeof a);
    EXPECT_STREQ(a.sun_path, "/tmp/vqnl/srv/33000");
}

} // namespace
