#pragma once
// hello_peer: asks the device at an address who it is, with Hello of the peer service.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "core/records.hpp"
#include "service/api/peer_address.hpp"

namespace tavirin::service::api {

// A device that takes the connection and then stays silent is given up after this long.
inline constexpr std::chrono::seconds hello_timeout{10};

struct HelloAnswer {
    DeviceId id = 0;
    std::string name;

    friend bool operator==(const HelloAnswer&, const HelloAnswer&) = default;
};

// The answering device's id and name, or nothing: no connection within 3 s, no answer
// within hello_timeout, an error status, a reply without id (logged as "no id in reply from
// {}"), or a reply that carries `own_id` (this device under another address, never a peer).
asio::awaitable<std::optional<HelloAnswer>> hello_peer(DeviceId own_id, std::string own_name,
                                                       asio::ip::address ip,
                                                       std::uint16_t port = peer_port);

}  // namespace tavirin::service::api
