#pragma once
// FrameBudget: the bytes that unfinished frames of all control connections of a back end hold
// at once, and how long such a frame may stall. A frame that is not whole in the reader's buffer
// when its length has come takes its memory from the budget as its bytes arrive; past the
// budget, the frame that makes the least progress lately gives up first (its connection is then
// closed). A frame's pace is the bytes that came in about its last second (fewer the longer ago
// they came), and never more than its last piece per the time since that piece came: a frame
// that stalled, even after most of its bytes came at once, falls behind within moments, as does
// one that crawls. A frame that arrives at network speed then never gives way to stalled or
// crawling ones, however many addresses send those, and a frame slower than all others gives up
// itself rather than push out a faster one. A host that announces large frames and stalls,
// however many connections it opens, then holds at most the budget, and only until the silence
// limit after its last byte. A large frame's bytes stay in the budget after it is whole, until
// its message has been handled (see the reader in motors.hpp), so a host sending large messages
// faster than the device handles them is held to the budget too; a whole frame never gives up
// its bytes for another: its message is handled, or its connection ends at the silence limit.
//
// Copies share one budget: the back end makes one and hands it to every control connection.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace tavirin::api2 {

// The bytes that unfinished frames of all control connections may hold at once: far above the
// frames that devices exchange at once (texts and names), far below the memory of any device.
inline constexpr std::size_t unfinished_frames_budget = 64 * 1024 * 1024;
// A peer writes a frame in one go: one whose next byte has not come this long after the last
// one did never will (as the other waits on a silent peer). A frame whose bytes keep coming,
// however slowly over a slow link, is never cut.
inline constexpr std::chrono::seconds frame_silence_limit{30};

struct FrameLimits {
    std::size_t held_bytes = unfinished_frames_budget;
    // How long a frame may go without a byte; also how long a whole large message may wait
    // for its handler.
    std::chrono::steady_clock::duration silence_limit = frame_silence_limit;
    // The clock that frames' paces are measured by; none: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock{};
};

class FrameBudget {
    struct State;

public:
    // The bytes of one unfinished frame, handed back when it goes.
    class [[nodiscard]] Share {
    public:
        Share(Share&& other) noexcept
            : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
        Share& operator=(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share();

        // Takes `bytes` more for the frame. Past the budget, unfinished frames slower than
        // this one give up until the bytes fit, the slowest first; this frame's pace counts a
        // few of the bytes it asks for as come. Another frame is told to end (its ended()
        // completes) and its bytes no longer count; false when this frame is the one to give up.
        bool grow(std::size_t bytes);
        // `bytes` of the frame came just now: what its pace is measured by.
        void came(std::size_t bytes);
        // The frame is whole: it keeps its bytes until the share goes, never giving them up.
        void whole();
        // Completes once another frame has made this one give up.
        asio::awaitable<void> ended() const;

    private:
        friend class FrameBudget;
        void give_back();
        Share(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::shared_ptr<State> state_;
        std::uint64_t id_;
    };

    explicit FrameBudget(FrameLimits limits = {});

    const FrameLimits& limits() const;
    // The bytes that unfinished frames hold right now.
    std::size_t held() const;

    // The share of a frame that begins now, holding nothing yet.
    Share open() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavirin::api2
