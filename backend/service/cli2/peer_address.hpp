#pragma once
// Where the executor reaches the peer of a transfer through the gRPC peer service: the address
// of a peer of that service with the id, else the address of the device's live api2 control
// connection, else nowhere (the command then answers "not connected").

#include <asio/ip/address.hpp>
#include <optional>

#include "core/records.hpp"
#include "core/storage.hpp"

namespace tavirin::service::cli2 {

// The address of the first peer of the gRPC peer service with the id.
std::optional<asio::ip::address> first_peer_address(const Storage& storage, DeviceId device);

// A present candidate is the answer; otherwise the known device's connection address while
// its closed flag reads clear (read once, without waiting).
std::optional<asio::ip::address> resolve_peer_address(std::optional<asio::ip::address> candidate,
                                                      const Storage& storage, DeviceId device);

// The same rule for the incoming side.
inline std::optional<asio::ip::address> resolve_peer_address_incoming(
    std::optional<asio::ip::address> candidate, const Storage& storage, DeviceId device) {
    return resolve_peer_address(candidate, storage, device);
}

}  // namespace tavirin::service::cli2
