#pragma once
// Automatic removal of finished items: a collector per list follows the list and, for each
// value, starts a removal task that deletes that value's finished items after a delay.
//
// Ids are reused (a new record takes the largest id plus one), so a pending removal deletes a
// record only when the record under its id is still the one it collected (same peer, time
// stamp and name or direction) and still finished.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace tavirin {
class Storage;
}

namespace tavirin::process {

inline constexpr std::chrono::seconds removal_delay{7};

asio::awaitable<void> auto_remove_outgoing_after(std::shared_ptr<Storage> storage,
                                                 std::chrono::steady_clock::duration delay);
asio::awaitable<void> auto_remove_incoming_after(std::shared_ptr<Storage> storage,
                                                 std::chrono::steady_clock::duration delay);
asio::awaitable<void> auto_remove_texts_after(std::shared_ptr<Storage> storage,
                                              std::chrono::steady_clock::duration delay);

}  // namespace tavirin::process
