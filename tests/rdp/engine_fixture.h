// The packet engine driven directly: the test thread plays the I/O thread, with its own
// io_ctx and evt, and a writer that records every packet.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "evt_run.h"
#include "rdp_test_util.h"

namespace rdptest {

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log.attach(LOG_LEVEL_DEBUG, true);
        // Grow the logger's line buffer once, so that later lines allocate nothing and the
        // allocation-failure tests hit the allocation they aim at.
        std::string wide(4000, 'x');
        __logx(&rdp_logger, LOG_LEVEL_DEBUG, "test", 0, "warm", "%s", wide.c_str());
        log.clear();
        ev = evt_create();
        ASSERT_NE(ev, nullptr);
        evt_set_logger(ev, &rdp_logger);
        ctx.running = 1;
        ctx.evt = ev;
    }

    void TearDown() override
    {
        echo_app.reset(); // as a test's own application would be, before the engine's teardown
        io_clear_connections(&ctx);
        // Channels are freed at the start of the next pass of their evt.
        vqtest::run_passes(ev, 2);
        evt_destroy(ev);
        plugin_options = nullptr;
        log.detach();
        log_deinit(&rdp_logger);
    }

    // One call of the engine on exactly these bytes (an exact-size block, so that a read
    // past the end shows under AddressSanitizer).
    int32_t parse(const std::string &bytes, uint32_t transit_allowed)
    {
        std::vector<uint8_t> block(bytes.begin(), bytes.end());
        return io_process_rdp_data(&ctx, transit_allowed, block.data(), block.size());
    }
    int32_t parse(const std::string &bytes) { return parse(bytes, ctx.transit & 1); }

    // Appends to a stream and parses it, keeping what was not consumed, as the I/O thread
    // does with its receive buffer.
    int32_t feed(const std::string &bytes)
    {
        stream += bytes;
        int32_t r = parse(stream);
        if (r > 0)
            stream.erase(0, static_cast<size_t>(r));
        return r;
    }

    // An initialised session; the INIT answer is taken off the record.
    void start_session(bool transit = false)
    {
        std::string init = transit ? init_packet(2, NL_OPTION_TRANSIT) : init_packet(2);
        ASSERT_EQ(feed(init), static_cast<int32_t>(init.size()));
        ASSERT_EQ(ctx.initialized, 1u);
        writer.take();
    }

    // An initialised session with channel 7:1 open to an echoing application 7; the ACK is
    // taken off the record.
    void open_echo_channel(bool transit = false)
    {
        echo_app = std::make_unique<LocalApp>(AppAddress::app_abstract(7), Script{Step::echo()});
        ASSERT_TRUE(echo_app->ok());
        start_session(transit);
        feed(open_packet(7, 1));
        writer.take();
    }

    // Runs the evt until the writer has recorded at least n packets.
    bool wait_packets(size_t n)
    {
        return vqtest::run_until(ev, [&] { return writer.packets.size() >= n; });
    }

    std::vector<std::string> sent() { return described(writer.take()); }

    io_ctx ctx{};
    evt *ev = nullptr;
    LogCapture log;
    RecordingWriter writer;
    std::string stream;
    std::unique_ptr<LocalApp> echo_app; // of open_echo_channel
};

} // namespace rdptest
