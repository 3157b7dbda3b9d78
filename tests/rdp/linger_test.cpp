// What a channel closed by the agent leaves behind while its socket writes out, counted: the
// engine on the test thread, an application that never reads, and every block of the engine
// and the core library counted through --wrap on the allocator. ISOLATED: fixed abstract
// names.
#include <stddef.h>

#include "alloc_fail.h"
#include "engine_fixture.h"

namespace {

long live_blocks = 0;

} // namespace

extern "C" {

void *__real_vq_malloc(size_t size);
void *__real_vq_calloc(size_t count, size_t size);
void *__real_vq_realloc(void *ptr, size_t size);
void __real_vq_free(void *ptr);

void *__wrap_vq_malloc(size_t size)
{
    void *p = __real_vq_malloc(size);
    if (p != NULL)
        __atomic_add_fetch(&live_blocks, 1, __ATOMIC_RELAXED);
    return p;
}

void *__wrap_vq_calloc(size_t count, size_t size)
{
    void *p = __real_vq_calloc(count, size);
    if (p != NULL)
        __atomic_add_fetch(&live_blocks, 1, __ATOMIC_RELAXED);
    return p;
}

void *__wrap_vq_realloc(void *ptr, size_t size)
{
    void *p = __real_vq_realloc(ptr, size);
    if (ptr == NULL && p != NULL)
        __atomic_add_fetch(&live_blocks, 1, __ATOMIC_RELAXED);
    return p;
}

void __wrap_vq_free(void *ptr)
{
    if (ptr != NULL)
        __atomic_sub_fetch(&live_blocks, 1, __ATOMIC_RELAXED);
    __real_vq_free(ptr);
}

} // extern "C"

namespace rdptest {
namespace {

long live() { return __atomic_load_n(&live_blocks, __ATOMIC_RELAXED); }

class LingerTest : public EngineTest {
  protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_TRUE(listener.ok());
        start_session();
        blocks_before = live();
        fds_before = vqtest::open_fds();
        feed(open_packet(7, 1));
        peer = AppPeer(listener.accept_fd());
        ASSERT_TRUE(peer.ok());
        ASSERT_EQ(sent(), std::vector<std::string>{"ACK 7:1 0"});
        fds_before.insert(peer.fd());
    }
    void TearDown() override
    {
        fdchan_linger_test_limit(0);
        EngineTest::TearDown();
    }
    // 1 MiB of DATA and the CLOSE, as one chunk.
    void close_with_backlog()
    {
        std::string bytes(1 << 20, 'v');
        std::string stream;
        for (size_t at = 0; at < bytes.size(); at += 1600)
            stream += data_packet(7, 1, bytes.substr(at, 1600));
        feed(stream + close_packet(7, 1));
        EXPECT_EQ(io_find_channel(7, 1), nullptr); // ended for the protocol at once
    }
    bool released() { return vqtest::open_fds() == fds_before && live() == blocks_before; }

    AppListener listener{7};
    AppPeer peer;
    long blocks_before = 0;
    std::set<int> fds_before;
};

TEST_F(LingerTest, ApplicationThatNeverReadsLeavesNothingAfterTheLimit)
{
    fdchan_linger_test_limit(200);
    close_with_backlog();
    vqtest::run_passes(ev, 3);
    EXPECT_FALSE(released());
    EXPECT_TRUE(vqtest::run_until(ev, [&] { return released(); }));
    EXPECT_TRUE(log.has("nothing written for 200 ms", 'W'));
    EXPECT_TRUE(sent().empty()); // nothing answered the CLOSE
}

TEST_F(LingerTest, ResetLeavesNothingAtOnce)
{
    close_with_backlog();
    vqtest::run_passes(ev, 3);
    EXPECT_FALSE(released());
    feed(init_packet(2));
    EXPECT_TRUE(released());
    EXPECT_EQ(sent(), std::vector<std::string>{"INIT v2"});
}

} // namespace
} // namespace rdptest
