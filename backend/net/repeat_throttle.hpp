#pragma once
// RepeatThrottle: a failure that repeats is reported once, then at most once an interval.
//
// A listener that keeps failing (a full descriptor table, an address that cannot be bound)
// retries for as long as its round lasts; a line per attempt would fill the log for nothing.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tavirin::net {

class RepeatThrottle {
public:
    using clock = std::chrono::steady_clock;

    // Failures are reported at most once per `interval`.
    explicit RepeatThrottle(clock::duration interval = std::chrono::minutes(1))
        : interval_(interval) {}

    // Whether the failure at `now` is to be reported; the first one always is. Answers how
    // many failures were held back since the last report, or nothing when this one is held.
    std::optional<std::size_t> report(clock::time_point now = clock::now()) {
        if (last_ && now - *last_ < interval_) {
            ++held_;
            return std::nullopt;
        }
        last_ = now;
        const std::size_t held = held_;
        held_ = 0;
        return held;
    }

private:
    clock::duration interval_;
    std::optional<clock::time_point> last_;
    std::size_t held_ = 0;
};

// What a report adds for the failures `held` back before it: nothing when none were, else
// " (N more since the last report)".
inline std::string held_back_note(std::size_t held) {
    if (held == 0) return {};
    return fmt::format(" ({} more since the last report)", held);
}

}  // namespace tavirin::net
