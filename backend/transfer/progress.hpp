#pragma once
// The once-a-second progress rule of a transfer task: between reports only the task's own count
// moves, so chunk-sized updates never flood the record's change channel. The speed counts only
// the time in which the count moved: a wait before the first byte (behind another request, or
// while the peer reads what it has) and a stall never lower it; a brief pause of a slow link
// does, as bytes are still on their way then.

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavirin::transfer {

// How often a running transfer looks at its count: a report comes within a quarter of a second
// of being due, and the time of a stall is told from the time bytes moved to within as much.
inline constexpr std::chrono::milliseconds progress_look_every{250};

// A pause of the count up to this long is the link's own unevenness (acknowledgements that come
// in bunches, a lost segment sent again after a second or three): its time counts as moving. A
// longer one is a stall: only the look in which the count grew again counts.
inline constexpr std::chrono::seconds stall_after{5};

class ProgressMeter {
public:
    using Clock = std::chrono::steady_clock;

    // The first look: `moved` bytes at `start`, the time the last report counts from.
    explicit ProgressMeter(Clock::time_point start, std::uint64_t moved = 0)
        : last_look_(start), last_moved_(moved), last_report_(start) {}

    // Looks at the count, `moved` bytes moved by this task so far (one that went back is taken
    // as no move), then: the speed to report when more than one second passed since the last
    // report (exactly one second is not more), else nothing. The speed is in MB/s over the time
    // in which the count moved (see stall_after).
    std::optional<float> due(Clock::time_point now, std::uint64_t moved);

private:
    Clock::time_point last_look_;
    std::uint64_t last_moved_;
    std::optional<Clock::time_point> last_growth_;  // none before the first byte
    std::uint64_t counted_ = 0;                     // the bytes that moved since the first look
    Clock::duration moving_{};                      // the time in which they moved
    Clock::time_point last_report_;
};

}  // namespace tavirin::transfer
