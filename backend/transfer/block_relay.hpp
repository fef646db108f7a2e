#pragma once
// The chunks of a transfer on their way from the side that fills them to the side that drains
// them (sending: the file, then the transport; receiving: the transport, then the file), with
// up to three blocks in flight: one being drained, one filled and waiting, one being filled.
//
// With only two blocks each chunk waits for the other side's completion to come back to the
// task's strand before the next one can start, and that hop between threads costs about as
// much as a fifth of a chunk's work. With a filled block waiting, the drain of the next chunk
// starts the moment the current one is done; the filler's hop overlaps with that drain.
//
// Filling is sequential (one fill at a time, in order), and so is draining, so a hash fed by
// either side sees the bytes in file order. The relay returns only once both sides have ended:
// a fill still running (a file job) when the drain stops is waited for, never left behind.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <utility>

#include "async/queue.hpp"
#include "async/select.hpp"
#include "core/os_file.hpp"
#include "core/result.hpp"

namespace tavirin::transfer {

// One block as its filler hands it on.
struct FilledBlock {
    FileBlock block;
    Result<std::size_t> count;  // the bytes of the block that count, or why the filling failed
    bool last = false;          // nothing follows: the end of the bytes, or a failure
};

// The blocks of one relay: the one being drained, one filled and waiting, one being filled.
inline constexpr std::size_t relay_blocks = 3;

namespace detail {

template <class Fill>
asio::awaitable<void> relay_fill(std::size_t block_size, Fill fill,
                                 async::QueueSender<FilledBlock> filled,
                                 async::QueueReceiver<FileBlock> emptied) {
    for (std::size_t made = 0;;) {
        FileBlock block;
        if (made < relay_blocks) {
            ++made;
        } else {
            auto returned = co_await emptied.pop();
            // The drain stopped.
            if (!returned) co_return;
            block = std::move(*returned);
        }
        // A block lost with its job comes back empty.
        block.resize(block_size);
        // Named, not temporaries of the co_await expression (a g++ 12 trap).
        auto filling = fill(std::move(block));
        FilledBlock next = co_await std::move(filling);
        const bool last = next.last || !next.count;
        auto pushing = filled.push(std::move(next));
        const bool taken = co_await std::move(pushing);
        if (!taken || last) co_return;
    }
}

template <class Drain>
asio::awaitable<Result<void>> relay_drain(Drain drain, async::QueueReceiver<FilledBlock> filled,
                                          async::QueueSender<FileBlock> emptied) {
    for (;;) {
        auto next = co_await filled.pop();
        if (!next) co_return TaError::other("the chunks ended without their last one");
        if (!next->count) co_return std::move(next->count).error();
        const bool last = next->last;
        auto draining = drain(next->block, *next->count);
        Result<bool> go_on = co_await std::move(draining);
        if (!go_on) co_return std::move(go_on).error();
        if (!*go_on || last) co_return Result<void>{};
        (void)emptied.try_push(std::move(next->block));
    }
}

}  // namespace detail

// Relays blocks of `block_size` until the drain stops or has taken the last one.
//   fill(FileBlock) -> awaitable<FilledBlock>: fills the block it is lent and hands it back.
//   drain(FileBlock&, std::size_t count) -> awaitable<Result<bool>>: takes the first `count`
//     bytes of a filled block; false stops the relay early. It may lend the block to a job and
//     put back what the job returns.
// The first failure of either side is the result.
template <class Fill, class Drain>
asio::awaitable<Result<void>> relay_chunks(std::size_t block_size, Fill fill, Drain drain) {
    auto [to_drain, filled] = async::make_queue<FilledBlock>(relay_blocks);
    auto [give_back, emptied] = async::make_queue<FileBlock>(relay_blocks);
    // The filler first: it hands its first job to the blocking pool before the drain waits.
    auto filling =
        detail::relay_fill(block_size, std::move(fill), std::move(to_drain), std::move(emptied));
    auto draining = detail::relay_drain(std::move(drain), std::move(filled), std::move(give_back));
    auto [filler, drained] = co_await async::join(std::move(filling), std::move(draining));
    (void)filler;
    co_return std::move(drained);
}

}  // namespace tavirin::transfer
