#pragma once
// Telling peers a new name: notify_peers_of_name calls Hello with it on every peer of the gRPC
// peer service (at most max_name_calls at once); notify_name_change runs it after each change
// of the own name, then publishes the name as SetNamePub to every live api2 connection.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "core/storage.hpp"

namespace tavirin::process {

inline constexpr std::size_t max_name_calls = 1000;
// One unreachable or silent peer must not hold the new name back from the others for long.
inline constexpr std::chrono::seconds name_connect_limit{3};
inline constexpr std::chrono::seconds name_answer_limit{5};

// Ends when every peer was called; failures are dropped. `port` is the peer port (tests give
// the port of their stub peers).
asio::awaitable<void> notify_peers_of_name(std::vector<Peer> peers, std::string name,
                                           std::shared_ptr<Storage> storage,
                                           std::uint16_t port = peer_port);

asio::awaitable<void> notify_name_change_on(std::shared_ptr<Storage> storage, std::uint16_t port);

}  // namespace tavirin::process
