// Drive an evt until a condition holds: bounded in passes and in time, never a sleep.
#pragma once

#include <functional>

#include "evt.h"

namespace vqtest {

// Dispatches ev until cond() holds. Each pass waits at most 100 ms; gives up after
// max_passes passes or max_ms milliseconds. Returns whether cond() held.
bool run_until(evt *ev, const std::function<bool()> &cond, int max_passes = 100000,
               int max_ms = 10000);

// Dispatches exactly n passes, each waiting at most wait_ms.
void run_passes(evt *ev, int n, int wait_ms = 0);

} // namespace vqtest
