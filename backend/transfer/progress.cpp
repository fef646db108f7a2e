/*
 * Adds up bytes and moving time separately on each look, and divides them only when a report is
 * due.
 */
#include "transfer/progress.hpp"

namespace tavirin::transfer {

std::optional<float> ProgressMeter::due(Clock::time_point now, std::uint64_t moved) {
    if (moved > last_moved_) {
        const bool brief_pause = last_growth_ && now - *last_growth_ <= stall_after;
        // With growth last seen at 10 s, growth at 12 s adds 2 s; growth at 17 s exceeds the limit
        // and adds only the time since the previous look.
        moving_ += brief_pause ? now - *last_growth_ : now - last_look_;
        counted_ += moved - last_moved_;
        last_moved_ = moved;
        last_growth_ = now;
    }
    last_look_ = now;
    if (now - last_report_ <= std::chrono::seconds(1)) return std::nullopt;
    last_report_ = now;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(moving_);
    // No moving time yet: avoids dividing by zero.
    if (elapsed.count() <= 0) return 0.0f;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const float seconds =
        static_cast<float>(whole.count()) + static_cast<float>((elapsed - whole).count()) / 1e9f;
    return static_cast<float>(counted_) / seconds * (1.0f / 1024.0f) * (1.0f / 1024.0f);
}

}  // namespace tavirin::transfer
