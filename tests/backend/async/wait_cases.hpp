#pragma once
// One waiting operation of every primitive, each one that never ends by itself: the table that
// the abort and shutdown tests run through.

#include <asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "async/runtime.hpp"

namespace tavirin::async::testing {

struct Blocker {
    std::function<asio::awaitable<void>()> wait;
    // After the waiting task was aborted: the primitive lost and kept nothing, and it is let go.
    std::function<void()> check_and_release;
    // Lets go of a blocking-pool thread that the wait holds (a runtime joins its pool at the end).
    std::function<void()> unblock = [] {};
};

struct WaitCase {
    std::string name;
    std::function<Blocker(const Handle&)> make;
};

std::vector<WaitCase> wait_cases();

}  // namespace tavirin::async::testing
