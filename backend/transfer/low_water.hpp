#pragma once
// LowWater: the low-water mark of a receive's transport, and what lets it down.
//
// Under the mark a waiting read wakes only once receive_low_water bytes have come, so that bulk
// bytes are read in large pieces. Bytes that came while the sender has nothing more for now (it
// reads a slow source, hashes, or holds) would wait under it for the next bytes or the end of
// the receive, and the partial file would not have them meanwhile: the chunk they belong to is
// written only once it is whole. Once such bytes have waited for a whole look with nothing read
// and nothing more come, the mark goes down so that the read takes them; the read that took
// them puts it back.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "core/byte_stream.hpp"

namespace tavirin::transfer {

class LowWater {
public:
    // Sets the mark on `stream` (none: nothing to do). `look_every`: how often the bytes that
    // wait are looked at.
    LowWater(ByteStream* stream, std::size_t mark, std::chrono::steady_clock::duration look_every);
    LowWater(const LowWater&) = delete;
    LowWater& operator=(const LowWater&) = delete;

    // After each read of the stream: the mark holds again once it was let down.
    void read_done();

    // Lets the mark down whenever bytes have waited for a whole look while `arrived` (the bytes
    // read) did not move and no more came; never returns.
    asio::awaitable<void> take_lingering(const std::atomic<std::uint64_t>& arrived);

private:
    ByteStream* stream_;
    std::size_t mark_;
    std::chrono::steady_clock::duration look_every_;
    // The reader and the looks may run on different threads.
    std::mutex mutex_;
    std::atomic<bool> lowered_ = false;
};

}  // namespace tavirin::transfer
