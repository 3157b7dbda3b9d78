/*
 * Drives an evt for tests in bounded passes: run_until stops on a condition, a pass cap or a
 * deadline, and run_passes dispatches a fixed count.
 */
#include "evt_run.h"

#include <chrono>

namespace vqtest {

bool run_until(evt *ev, const std::function<bool()> &cond, int max_passes, int max_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    for (int pass = 0; pass < max_passes; ++pass) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            break;
        struct timeval tv = {0, 100 * 1000};
        if (evt_dispatch_timeout(ev, &tv) < 0)
            break;
    }
    // Checked again so that a condition the last pass made true still counts.
    return cond();
}

void run_passes(evt *ev, int n, int wait_ms)
{
    for (int i = 0; i < n; ++i) {
        struct timeval tv = {wait_ms / 1000, (wait_ms % 1000) * 1000};
        evt_dispatch_timeout(ev, &tv);
    }
}

} // namespace vqtest
