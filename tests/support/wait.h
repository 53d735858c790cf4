// Waiting in tests: a condition looked at until it holds or the time is up.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kt800test {

// True as soon as `cond` holds; false when it still does not after `timeout`.
inline bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds step = std::chrono::milliseconds(2))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return cond();
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace kt800test
