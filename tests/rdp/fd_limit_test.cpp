// A host with a high descriptor limit and many descriptors of its own: the event loop watches
// descriptors below FD_SETSIZE only, so an OPEN whose socket would land above that must be
// refused without leaving its socket or channel behind. ISOLATED: the application listens on
// the fixed abstract name.
#include <errno.h>
#include <sys/select.h>
#include <unistd.h>

#include "alloc_fail.h"
#include "child_process.h"
#include "engine_fixture.h"
#include "fd_fill.h"

namespace rdptest {
namespace {

// An echoing application 7 in a child process, so that its accepted sockets take no
// descriptor numbers of this process: each OPEN then costs this process exactly one.
void serve_echo(int ready, int quit)
{
    LocalApp app(AppAddress::app_abstract(7), Script{Step::echo()});
    char ok = app.ok() ? 1 : 0;
    (void)!write(ready, &ok, 1);
    char c;
    while (read(quit, &c, 1) > 0) {
    }
}

TEST_F(EngineTest, OpensPastTheEventLoopsDescriptorRangeAreRefusedAndLeaveNothing)
{
    vqtest::ChildProcess app(serve_echo);
    ASSERT_TRUE(app.ok());
    start_session();

    // The host's own descriptors fill everything below 1020.
    vqtest::DescriptorFill fill(FD_SETSIZE - 4, 2 * FD_SETSIZE);
    if (!fill.skip_reason().empty())
        GTEST_SKIP() << fill.skip_reason();
    const auto before = vqtest::open_fds();

    const uint32_t opens = 40;
    std::vector<std::string> expected;
    for (uint32_t conn = 1; conn <= opens; conn++) {
        feed(open_packet(7, conn));
        // Sockets 1020..1023 can be watched; every later one is refused.
        expected.push_back("ACK 7:" + std::to_string(conn) + (conn <= 4 ? " 0" : " 1"));
    }
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(log.count("socket: " + std::to_string(EMFILE), 'E'), opens - 4);
    EXPECT_EQ(log.count("No descriptor for channel 7:", 'E'), opens - 4);
    for (uint32_t conn = 5; conn <= opens; conn++)
        EXPECT_EQ(io_find_channel(7, conn), nullptr) << conn;
    EXPECT_EQ(vqtest::open_fds().size(), before.size() + 4);

    // The channels that stand work.
    feed(data_packet(7, 4, "ping"));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(writer.take()[0].payload, "ping");

    // Their sockets linger until the application has closed its end too.
    for (uint32_t conn = 1; conn <= 4; conn++)
        feed(close_packet(7, conn));
    EXPECT_TRUE(vqtest::run_until(ev, [&] { return vqtest::open_fds() == before; }));
}

} // namespace
} // namespace rdptest
