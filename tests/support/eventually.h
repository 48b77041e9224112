// Waits, in bounded time, for something another thread or process does.
#pragma once

#include <chrono>
#include <thread>

namespace tavoro::test {

// Polls `condition` until it holds or `bound` has passed; true when it held.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::steady_clock::duration bound = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tavoro::test
