// Polls a condition that another thread or process makes true, for tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vqtest {

// Whether pred() holds within max_ms, tried every 5 ms.
inline bool eventually(const std::function<bool()> &pred, int max_ms = 10000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace vqtest
