#pragma once
// Automatic removal of finished items: a collector per list follows the list and, for each
// value, starts a removal task that deletes that value's finished items after a delay.
//
// Ids are reused (a new record takes the largest id plus one), so a pending removal deletes a
// record only when the record under its id is still the one it collected (same peer, time
// stamp and name or direction) and still finished.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "process/free_memory.hpp"

namespace tavirin {
class Storage;
}

namespace tavirin::process {

inline constexpr std::chrono::seconds removal_delay{7};

// After a large removal the allocator is asked to give the freed memory back to the system:
// it otherwise keeps what a flood of records (and the copies of the list each change made)
// freed in the arenas of the threads that made them, for the rest of the process's life.
struct GiveBack {
    // The bytes of removed records, counted since the last release, that make a removal large.
    std::size_t after_bytes = std::size_t{1} << 20;
    // How long no record may wait for its removal before the release: a flood still going on
    // would only take the memory again.
    std::chrono::steady_clock::duration settle = std::chrono::seconds(1);
    // Runs as a job on the pool for blocking work.
    std::function<void()> release = release_free_memory;
};

asio::awaitable<void> auto_remove_outgoing_after(std::shared_ptr<Storage> storage,
                                                 std::chrono::steady_clock::duration delay,
                                                 GiveBack give_back = {});
asio::awaitable<void> auto_remove_incoming_after(std::shared_ptr<Storage> storage,
                                                 std::chrono::steady_clock::duration delay,
                                                 GiveBack give_back = {});
asio::awaitable<void> auto_remove_texts_after(std::shared_ptr<Storage> storage,
                                              std::chrono::steady_clock::duration delay,
                                              GiveBack give_back = {});

}  // namespace tavirin::process
