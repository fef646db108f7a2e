/*
 * Two lookups in Storage that chain: the result of the first is passed as the candidate of the
 * second, which looks at the known devices only when that candidate is empty.
 */
#include "service/cli2/peer_address.hpp"

#include "api2/connection.hpp"

namespace tavirin::service::cli2 {

std::optional<asio::ip::address> first_peer_address(const Storage& storage, DeviceId device) {
    const auto peers = storage.peers_with_id(device);
    if (peers.empty()) return std::nullopt;
    return peers.front().ip;
}

std::optional<asio::ip::address> resolve_peer_address(std::optional<asio::ip::address> candidate,
                                                      const Storage& storage, DeviceId device) {
    if (candidate) return candidate;
    const auto known = storage.device_by_id(device);
    // A device can be known without having a connection, so both are tested before the pointer is
    // followed.
    if (!known || !known->connection) return std::nullopt;
    if (known->connection->is_closed()) return std::nullopt;
    return known->connection->peer_address();
}

}  // namespace tavirin::service::cli2
