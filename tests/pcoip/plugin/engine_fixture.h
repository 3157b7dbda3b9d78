// The plug-in's objects linked into the test, driven through the stand-in host: the test
// reads every log line (the plug-in's own logger, switched to DEBUG and a capturing writer)
// and can make the host thread's allocations fail.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture_logger.h"
#include "nlwire.h"
#include "pcoip-log.h"
#include "pcoip-plugin.h"
#include "pcoip_host.h"
#include "test_apps.h"
#include "vqpcoipbr.h"

namespace pcoiptest {

using vqtest::CapturedLines;

inline Entries linked_entries()
{
    Entries e;
    e.client_init = pcoip_vchan_plugin_client_init;
    e.server_init = pcoip_vchan_plugin_server_init;
    e.client_exit = pcoip_vchan_plugin_client_exit;
    e.server_exit = pcoip_vchan_plugin_server_exit;
    return e;
}

// Lines as "<level letter>: <function>: <message>".
inline void capture_plugin_log(CapturedLines *lines)
{
    log_set_format(&pcoip_logger, "%v: %F: %m%n");
    log_set_level(&pcoip_logger, LOG_LEVEL_DEBUG);
    log_set_writer(&pcoip_logger, CapturedLines::write, lines);
}

// Whether `count` submissions come to wait for the session's transmit worker within max_ms
// (a channel that stays busy holds them there).
inline bool transmit_submitters_wait(void *plugin_ctx, uint32_t count, int max_ms = 10000)
{
    worker *tx = &static_cast<pcoip_ctx *>(plugin_ctx)->tx_worker;
    for (int waited = 0; waited < max_ms; waited += 5) {
        pthread_mutex_lock(&tx->wake_mutex);
        uint32_t waiting = tx->drain_waiters;
        pthread_mutex_unlock(&tx->wake_mutex);
        if (waiting >= count)
            return true;
        usleep(5000);
    }
    return false;
}

// One host in the given role with its session connected.
class EngineTest : public ::testing::Test {
  protected:
    explicit EngineTest(Role role) : host(linked_entries(), role) {}
    void SetUp() override
    {
        ASSERT_TRUE(vqtest::make_app_dirs());
        ASSERT_EQ(host.init(), 1);
        capture_plugin_log(&log);
        host.connect();
        ASSERT_TRUE(host.channel_open());
    }
    std::vector<std::string> sent() const { return host.sent_described(); }

    CapturedLines log; // outlives the host, whose exit closes the logger
    Host host;
};

} // namespace pcoiptest
