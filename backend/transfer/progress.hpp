#pragma once
// The once-a-second progress rule of a transfer task: between reports only the task's own count
// moves, so chunk-sized updates never flood the record's change channel.

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavirin::transfer {

class ProgressMeter {
public:
    using Clock = std::chrono::steady_clock;

    explicit ProgressMeter(Clock::time_point start) : start_(start), last_report_(start) {}

    // With `moved` bytes moved by this task so far: the speed to report when more than one
    // second passed since the last report (exactly one second is not more), else nothing.
    // The speed is the average in MB/s over the task's whole life, handshake included.
    std::optional<float> due(Clock::time_point now, std::uint64_t moved);

private:
    Clock::time_point start_;
    Clock::time_point last_report_;
};

}  // namespace tavirin::transfer
