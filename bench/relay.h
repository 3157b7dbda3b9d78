// The engine relay's measurements; each runs in a process of its own (the engine's state
// is per process) and prints one "result ..." line.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// App to agent: "result SECONDS CPU IO_THREAD_CPU PACKETS".
int relay_a2g(const std::string &dir, uint32_t app, uint64_t bytes);
// Agent to app in chunks of the given size: "result SECONDS CPU IO_THREAD_CPU 0".
int relay_g2a(const std::string &dir, uint32_t app, uint64_t bytes, size_t chunk);
// Round trips through an echo application: "result P50_US P99_US".
int relay_rtt(const std::string &dir, uint32_t app, int count, size_t size);
// n idle channels: "result BYTES_PER_CHANNEL RSS_BEFORE RSS_AFTER".
int relay_channels(const std::string &dir, uint32_t app, int n);
