#pragma once
// approve: the dialling side of the api2 control greeting of a discovered candidate, with its
// fallback to Hello of the peer service. One run ends with a live api2 connection filed in
// Storage, a new peer of the peer service, or nothing.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <memory>

#include "core/records.hpp"
#include "core/storage.hpp"
#include "service/api/peer_address.hpp"

namespace tavirin::service::api {

// A candidate that takes the connection and sends no answer is given up after this long;
// the Hello fallback follows as after any failed greeting.
inline constexpr std::chrono::seconds greeting_answer_timeout{10};

asio::awaitable<void> approve(asio::ip::address candidate, DeviceId own_id,
                              std::shared_ptr<Storage> storage, std::uint16_t port = peer_port);

}  // namespace tavirin::service::api
