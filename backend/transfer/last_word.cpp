/*
 * Polls the acknowledged position of a watched frame until it reaches the frame's end or the time
 * runs out.
 */
#include "transfer/last_word.hpp"

#include "async/select.hpp"

namespace tavirin::transfer {

asio::awaitable<void> until_frame_taken(const std::optional<api2::WriteProgress::Watch>& frame,
                                        std::chrono::steady_clock::duration limit) {
    if (!frame) co_return;
    using Clock = std::chrono::steady_clock;
    // Looked at often: the place this waits for is another receive's already.
    constexpr std::chrono::milliseconds every{5};
    const Clock::time_point until = Clock::now() + limit;
    for (;;) {
        const api2::WriteProgress::Look look = frame->look();
        // While frame_end is empty the wait goes on. Looking before checking the time means that
        // even a zero limit sees a frame already taken.
        if (look.frame_end && look.taken >= *look.frame_end) co_return;
        if (Clock::now() >= until) co_return;
        co_await async::sleep(every);
    }
}

}  // namespace tavirin::transfer
