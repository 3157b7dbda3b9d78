// Well-behaved sessions on the daemon, run by a client on a raw socket (vqtest::RawWs): what
// must still be served after each attack.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "nl_codec.h"
#include "ws_client.h"

namespace vqattack {

// A full session on a fresh connection, as a real client runs it: upgrade, INIT answered,
// OPEN of application `app` (an echo) acknowledged, `size` bytes through it and back, CLOSE.
// "" on success, else what failed.
std::string serve_one(uint32_t app, uint32_t conn, size_t size, int max_ms);
// The same on an upgraded connection: INIT, OPEN, echo, and CLOSE unless keep_channel; the
// connection stays open.
std::string session_on(vqtest::RawWs &ws, uint32_t app, uint32_t conn, size_t size, int max_ms,
                       bool keep_channel = false);

} // namespace vqattack
