/*
 * Switches a stream's low-water mark between its full value and 1. take_lingering lowers it from a
 * polling loop and read_done restores it after a read, with lowered_ and the mutex keeping the two
 * in step.
 */
#include "transfer/low_water.hpp"

#include <optional>

#include "async/select.hpp"
#include "async/signal.hpp"

namespace tavirin::transfer {

LowWater::LowWater(ByteStream* stream, std::size_t mark,
                   std::chrono::steady_clock::duration look_every)
    : stream_(stream), mark_(mark), look_every_(look_every) {
    if (stream_) stream_->read_low_water(mark_);
}

void LowWater::read_done() {
    if (!lowered_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    // Looked at again under the lock, as another call may have restored the mark since the
    // unlocked check.
    if (!lowered_.load(std::memory_order_relaxed)) return;
    stream_->read_low_water(mark_);
    lowered_.store(false, std::memory_order_release);
}

asio::awaitable<void> LowWater::take_lingering(const std::atomic<std::uint64_t>& arrived) {
    // A stream that cannot tell what waits has no mark to let down either.
    if (!stream_ || !stream_->bytes_waiting()) co_await async::Signal().wait();
    std::uint64_t seen = arrived.load();
    std::optional<std::size_t> seen_waiting;
    for (;;) {
        co_await async::sleep(look_every_);
        const std::uint64_t now = arrived.load();
        const std::optional<std::size_t> waiting = stream_->bytes_waiting();
        // Needs two equal looks in a row: 700 bytes waiting twice lowers the mark, 700 and then
        // 900 does not.
        if (now == seen && waiting && *waiting > 0 && waiting == seen_waiting) {
            std::lock_guard lock(mutex_);
            if (!lowered_.load(std::memory_order_relaxed)) {
                // Set before the mark drops, so that the read this wakes finds the flag in
                // read_done.
                lowered_.store(true, std::memory_order_release);
                stream_->read_low_water(1);
            }
        }
        seen = now;
        seen_waiting = waiting;
    }
}

}  // namespace tavirin::transfer
