#pragma once
// The once-a-second progress rule of a transfer task: between reports only the task's own count
// moves, so chunk-sized updates never flood the record's change channel. The speed counts only
// the time in which the count moved: a wait before the first byte (behind another request, or
// while the peer reads what it has) and a stall never lower it.

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavirin::transfer {

// How often a running transfer looks at its count: a report comes within a quarter of a second
// of being due, and the time of a stall is told from the time bytes moved to within as much.
inline constexpr std::chrono::milliseconds progress_look_every{250};

class ProgressMeter {
public:
    using Clock = std::chrono::steady_clock;

    // The first look: `moved` bytes at `start`, the time the last report counts from.
    explicit ProgressMeter(Clock::time_point start, std::uint64_t moved = 0)
        : last_look_(start), last_moved_(moved), last_report_(start) {}

    // Looks at the count, `moved` bytes moved by this task so far (one that went back is taken
    // as no move), then: the speed to report when more than one second passed since the last
    // report (exactly one second is not more), else nothing. The speed is in MB/s over the time
    // between looks in which the count grew.
    std::optional<float> due(Clock::time_point now, std::uint64_t moved);

private:
    Clock::time_point last_look_;
    std::uint64_t last_moved_;
    std::uint64_t counted_ = 0;  // the bytes that moved between looks
    Clock::duration moving_{};   // the time between looks in which they moved
    Clock::time_point last_report_;
};

}  // namespace tavirin::transfer
