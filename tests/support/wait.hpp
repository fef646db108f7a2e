#pragma once
// Waiting in a test for a condition another thread brings about, with a deadline rather than a
// sleep of a guessed length.

#include <chrono>
#include <functional>
#include <thread>

namespace tavirin::test_support {

// Whether `done` came true before the deadline; it is asked every millisecond.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tavirin::test_support
