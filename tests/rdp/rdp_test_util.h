// Helpers for the RDP plug-in engine's tests (vqnl packets as strings: nl_codec.h): a
// capture of the plug-in's log, a recording packet writer, and a test-driven application socket.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "capture_logger.h"
#include "app_peer.h"
#include "nl_codec.h"
#include "test_apps.h"
#include "vqrdpbr.h"

namespace rdptest {

// The scripted applications every engine test talks to.
using vqtest::AppAddress;
using vqtest::LocalApp;
using vqtest::Script;
using vqtest::Step;

// The vqnl test codec.
using vqtest::ack_packet;
using vqtest::close_packet;
using vqtest::data_packet;
using vqtest::describe;
using vqtest::described;
using vqtest::get32;
using vqtest::header;
using vqtest::init_packet;
using vqtest::le32;
using vqtest::open_packet;
using vqtest::Packet;
using vqtest::parse;
using vqtest::transit_packet;

// ---- the plug-in's log ----

// Captures every line of rdp_logger (format "%v: %F:%l: %m%n"); thread-safe.
class LogCapture : public vqtest::CapturedLines {
  public:
    // Sets the format (initialising the logger first when init is true), this writer and
    // the level.
    void attach(int level, bool init);
    void detach();
};

// ---- a writer that records every packet (single thread) ----

// Installs itself as io_nl_write; records each packet and frees it. result is returned
// by every call (0: accepted).
class RecordingWriter {
  public:
    RecordingWriter();
    ~RecordingWriter();
    std::vector<Packet> packets;
    int result = 0;
    std::vector<Packet> take(); // the packets so far, clearing the record

  private:
    static int write(void *packet, uint32_t size, void *user_data);
};

// ---- the test as an application (app_peer.h) ----
using vqtest::AppListener;
using vqtest::AppPeer;

// Whether the evt has read interest registered for fd (the channel's reading is armed).
bool read_armed(evt *ev, int fd);

} // namespace rdptest
