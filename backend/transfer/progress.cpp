#include "transfer/progress.hpp"

namespace tavirin::transfer {

std::optional<float> ProgressMeter::due(Clock::time_point now, std::uint64_t moved) {
    if (now - last_report_ <= std::chrono::seconds(1)) return std::nullopt;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_);
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const float seconds =
        static_cast<float>(whole.count()) + static_cast<float>((elapsed - whole).count()) / 1e9f;
    last_report_ = now;
    return static_cast<float>(moved) / seconds * (1.0f / 1024.0f) * (1.0f / 1024.0f);
}

}  // namespace tavirin::transfer
