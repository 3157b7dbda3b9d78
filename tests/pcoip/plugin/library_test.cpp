// vqpcoipbr.so loaded as a PCoIP host loads it: the entry points, the registration, the
// session's channel and threads per role, and the log file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "pcoip_host.h"

using namespace pcoiptest;

namespace {

class PcoipLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(lib.ok()) << lib.error(); }
    Library lib{VQPCOIPBR_PATH};
};

TEST_F(PcoipLibraryTest, ClientRoleOpensOnConnectAndClosesWhenTheSessionGoes)
{
    Host host(lib.entries(), Role::Client);
    size_t base = settled_thread_count();
    ASSERT_EQ(host.init(), 1);
    ASSERT_NE(host.ctx(), nullptr);
    EXPECT_EQ(host.registered_names(), std::vector<std::string>{"vqnl_vchan"});

    // Events that mean nothing to the client side.
    host.connect_event(0, nullptr);
    uint32_t two = 2, gone = 0;
    host.connect_event(0, &two);
    host.connect_event(1, &two);
    host.disconnect();
    EXPECT_TRUE(host.opens().empty());
    EXPECT_TRUE(host.closes().empty());

    host.connect();
    ASSERT_EQ(host.opens().size(), 1u);
    OpenCall open = host.opens()[0];
    EXPECT_EQ(open.name, "vqnl_vchan");
    EXPECT_EQ(open.a, 0u);
    EXPECT_EQ(open.b, 12u);
    EXPECT_EQ(open.c, 11u);
    EXPECT_TRUE(thread_count_becomes(base + 3)); // receive, transmit and control workers

    host.connect_event(0, &gone);
    ASSERT_EQ(host.closes().size(), 1u);
    EXPECT_EQ(host.closes()[0].chan, open.handle);
    EXPECT_EQ(host.closes()[0].flag, 0u);
    EXPECT_EQ(host.closes()[0].zero, 0u);
    EXPECT_TRUE(thread_count_becomes(base));
    host.disconnect(); // nothing stands: nothing happens
    EXPECT_EQ(host.closes().size(), 1u);

    // The next connect sets up a new session.
    host.connect();
    EXPECT_EQ(host.opens().size(), 2u);
    EXPECT_TRUE(thread_count_becomes(base + 3));
    host.disconnect();
    EXPECT_EQ(host.exit(), 1);
    EXPECT_EQ(host.unregistered().size(), 1u);
    EXPECT_TRUE(thread_count_becomes(base));
}

TEST_F(PcoipLibraryTest, ServerRoleOpensOnEventOneAndHasNoTeardownEvent)
{
    Host host(lib.entries(), Role::Server);
    size_t base = settled_thread_count();
    ASSERT_EQ(host.init(), 1);
    uint32_t zero = 0, one = 1;
    host.connect_event(0, &zero);
    host.connect_event(0, &one);
    EXPECT_TRUE(host.opens().empty());

    host.connect();
    ASSERT_EQ(host.opens().size(), 1u);
    EXPECT_EQ(host.opens()[0].b, 12u);
    EXPECT_EQ(host.opens()[0].c, 0u);
    EXPECT_TRUE(thread_count_becomes(base + 4)); // three workers and the agent
    host.connect_event(0, &zero);
    EXPECT_TRUE(host.closes().empty());

    // Exit with the session standing: everything ends, the channel is closed and the
    // callback unregistered before the context goes.
    uint32_t chan = host.opens()[0].handle;
    EXPECT_EQ(host.exit(), 1);
    ASSERT_EQ(host.closes().size(), 1u);
    EXPECT_EQ(host.closes()[0].chan, chan);
    EXPECT_EQ(host.closes()[0].flag, 1u);
    EXPECT_EQ(host.unregistered().size(), 1u);
    EXPECT_TRUE(thread_count_becomes(base));
}

TEST_F(PcoipLibraryTest, FailedOpens)
{
    {
        // Client side: the channel is closed with whatever chan then holds, and chan is 0.
        Host host(lib.entries(), Role::Client);
        size_t base = settled_thread_count();
        ASSERT_EQ(host.init(), 1);
        host.set_open_result(-1, false);
        host.connect();
        ASSERT_EQ(host.closes().size(), 1u);
        EXPECT_EQ(host.closes()[0].chan, 0u);
        EXPECT_EQ(host.closes()[0].flag, 1u);
        host.set_open_result(-1, true);
        host.connect();
        ASSERT_EQ(host.closes().size(), 2u);
        EXPECT_EQ(host.closes()[1].chan, host.opens()[1].handle);
        EXPECT_TRUE(thread_count_becomes(base));
        host.disconnect(); // chan is 0 again: nothing to tear down
        EXPECT_EQ(host.closes().size(), 2u);
        host.set_open_result(0);
        host.connect();
        EXPECT_TRUE(thread_count_becomes(base + 3));
    }
    {
        // Server side: no close after a failed open.
        Host host(lib.entries(), Role::Server);
        ASSERT_EQ(host.init(), 1);
        host.set_open_result(-1, true);
        host.connect();
        EXPECT_EQ(host.opens().size(), 1u);
        EXPECT_TRUE(host.closes().empty());
    }
}

TEST_F(PcoipLibraryTest, ARepeatedConnectReplacesTheStandingSession)
{
    for (Role role : {Role::Client, Role::Server}) {
        Host host(lib.entries(), role);
        size_t base = settled_thread_count();
        ASSERT_EQ(host.init(), 1);
        host.connect();
        host.connect();
        ASSERT_EQ(host.opens().size(), 2u);
        ASSERT_EQ(host.closes().size(), 1u);
        EXPECT_EQ(host.closes()[0].chan, host.opens()[0].handle);
        EXPECT_EQ(host.closes()[0].flag, 1u);
        EXPECT_EQ(host.open_channel(), host.opens()[1].handle);
        EXPECT_TRUE(thread_count_becomes(base + (role == Role::Client ? 3 : 4)));
        EXPECT_EQ(host.exit(), 1);
        EXPECT_TRUE(thread_count_becomes(base));
    }
}

TEST_F(PcoipLibraryTest, InitRefusals)
{
    Host host(lib.entries(), Role::Client);
    EXPECT_EQ(host.init(true, false), 0);
    EXPECT_EQ(host.init(false, true), 0);
    EXPECT_TRUE(host.registered_names().empty());
    host.set_register_result(-3);
    EXPECT_EQ(host.init(), 0);
    EXPECT_EQ(host.ctx(), nullptr);
    EXPECT_EQ(host.registered_names().size(), 1u);
    // The logger was closed again and opens anew for the next context.
    host.set_register_result(0);
    EXPECT_EQ(host.init(), 1);
    Host null_exit(lib.entries(), Role::Server);
    EXPECT_EQ(null_exit.exit(), 1); // a null context is allowed
}

// The two roles in one process share the library's logger: either may end first.
TEST_F(PcoipLibraryTest, TwoContextsShareTheLogger)
{
    Host client(lib.entries(), Role::Client);
    Host server(lib.entries(), Role::Server);
    ASSERT_EQ(client.init(), 1);
    ASSERT_EQ(server.init(), 1);
    server.connect();
    client.connect();
    EXPECT_EQ(client.exit(), 1);
    server.set_register_result(-1);
    Host third(lib.entries(), Role::Client);
    third.set_register_result(-1);
    EXPECT_EQ(third.init(), 0); // logs an ERROR through the logger the server still uses
    EXPECT_EQ(server.exit(), 1);
    EXPECT_NE(read_log().find("pcoip_vchan_register_connect_cback() error"), std::string::npos);
}

TEST_F(PcoipLibraryTest, LogFileHoldsErrorLinesOnly)
{
    Host host(lib.entries(), Role::Client);
    host.set_register_result(-1);
    EXPECT_EQ(host.init(), 0);
    host.set_register_result(0);
    ASSERT_EQ(host.init(), 1);
    host.connect();
    host.disconnect();
    std::string log = read_log();
    // "%t [%v] %F: %m%n": seconds, level letter, function, message.
    EXPECT_NE(log.find(" [E] alloc_ctx: pcoip_vchan_register_connect_cback() error\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("[D]"), std::string::npos) << log;
    EXPECT_EQ(log.find("[W]"), std::string::npos) << log;
}

TEST_F(PcoipLibraryTest, LogFileIsNeverALinkAndMayBeMissing)
{
    ASSERT_EQ(mkdir("/tmp/elsewhere", 0700), 0);
    ASSERT_EQ(symlink("/tmp/elsewhere/target", "/tmp/vqpcoipbr.log"), 0);
    Host host(lib.entries(), Role::Client);
    host.set_register_result(-1);
    EXPECT_EQ(host.init(), 0); // the line is dropped silently
    struct stat st;
    EXPECT_NE(stat("/tmp/elsewhere/target", &st), 0);
    // A FIFO without reader: the line is dropped at once, the plug-in never waits on it.
    ASSERT_EQ(unlink("/tmp/vqpcoipbr.log"), 0);
    ASSERT_EQ(mkfifo("/tmp/vqpcoipbr.log", 0600), 0);
    EXPECT_EQ(host.init(), 0);
    // Once the way is clear, lines are written again.
    ASSERT_EQ(unlink("/tmp/vqpcoipbr.log"), 0);
    EXPECT_EQ(host.init(), 0);
    EXPECT_NE(read_log().find("pcoip_vchan_register_connect_cback() error"), std::string::npos);
}

} // namespace
