#pragma once
// Bounded polling for tests that wait for another thread to reach a point.

#include <chrono>
#include <thread>

// Polls Done every millisecond until it is true (true) or Limit has passed (false).
template <typename Condition>
bool WaitUntil(Condition Done, std::chrono::milliseconds Limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    while (!Done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
