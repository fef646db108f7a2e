#pragma once
// The two short tasks of every pass of the peer side:
// - prove_peers calls Hello on every device of the peer service's list (as it stood when the
//   task started), refreshes the entries that answer and removes those that do not;
// - scan_local_peers sweeps the selected IPv4 network with ICMP echo requests and publishes
//   every address that answers on the ping discovery broadcast, for the approval to greet.
// Both end by themselves; the peer side aborts them when its pass ends earlier.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/storage.hpp"

namespace tavirin::transfer {

// Bounds the simultaneous outgoing connections of one proving pass.
inline constexpr std::size_t max_hello_calls = 1000;

asio::awaitable<void> prove_peers(std::shared_ptr<Storage> storage);

// Skipped while the selected address is a loopback one (127.x.x.x, the placeholder). A network
// larger than a /16 is swept as the /16 that holds the own address.
asio::awaitable<void> scan_local_peers(std::shared_ptr<Storage> storage,
                                       std::chrono::steady_clock::duration wait,
                                       std::optional<std::uint8_t> attempts);

}  // namespace tavirin::transfer
