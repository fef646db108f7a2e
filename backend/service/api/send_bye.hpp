#pragma once
// send_bye_to_peers: the farewell to the peers of the peer service before this device stops
// serving it.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <vector>

#include "core/records.hpp"
#include "service/api/peer_address.hpp"

namespace tavirin::service::api {

// The whole batch ends this long after it started, however the peers behave.
inline constexpr std::chrono::seconds bye_batch_limit{2};
inline constexpr std::size_t bye_in_progress_limit = 100;

// Sends Bye to each peer in list order, at most bye_in_progress_limit at a time. Never fails:
// every failure is logged. Farewells still open at the limit are abandoned and peers not yet
// taken are skipped, silently. `limit` is the batch's time.
asio::awaitable<void> send_bye_to_peers(
    std::vector<Peer> peers, std::uint16_t port = peer_port,
    std::chrono::steady_clock::duration limit = bye_batch_limit);

}  // namespace tavirin::service::api
