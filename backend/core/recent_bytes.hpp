#pragma once
// RecentBytes: the bytes a holder received lately, each weighing less the longer ago it came
// (over about a second), and its last piece. The bounds on unfinished frames and on held peer
// connections rank their holders by the pace these give: one that stalled falls behind within
// moments, however fast its bytes came before, as does one that crawls.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>

namespace tavirin {

class RecentBytes {
public:
    using Clock = std::chrono::steady_clock;
    using Seconds = std::chrono::duration<double>;

    // Bytes that came longer ago than about this weigh little.
    static constexpr Seconds span{1.0};
    // The shortest time a pace is measured over: a piece that has just come is not infinitely
    // fast.
    static constexpr Seconds shortest_time{0.001};

    RecentBytes() = default;
    // Nothing has come yet, as of `since`.
    explicit RecentBytes(Clock::time_point since) : last_(since) {}

    // `bytes` came at `now`.
    void came(Clock::time_point now, std::size_t bytes) {
        recent_ = at(now) + static_cast<double>(bytes);
        last_ = now;
        last_piece_ = bytes;
    }
    // The bytes so far as of `now`, each weighed down by how long ago it came.
    double at(Clock::time_point now) const {
        return recent_ * std::exp(-Seconds(now - last_).count() / span.count());
    }
    // The last piece per the time since it came (0 before any): a cap on any pace, so that a
    // holder that stalled falls behind at once.
    double since_last(Clock::time_point now) const {
        const Seconds silent = std::max<Seconds>(now - last_, shortest_time);
        return static_cast<double>(last_piece_) / silent.count();
    }

private:
    Clock::time_point last_{};
    std::size_t last_piece_ = 0;
    double recent_ = 0;
};

}  // namespace tavirin
