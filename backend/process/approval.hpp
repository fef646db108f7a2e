#pragma once
// The approval of discovered candidates (approve_potential_peers in tasks.hpp): every address
// that discovery reports and that is neither this device, nor a peer of the peer service, nor
// the address of a device's control connection, is dialled by `approve` (the api2 greeting,
// then Hello). At most `max_in_flight` approvals run at once; while they do, no candidate is
// read, and the discovery channels keep only their newest entries.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/storage.hpp"

namespace tavirin::process {

struct ApprovalOptions {
    std::uint16_t port = peer_port;
    std::size_t max_in_flight = 100;
    // One approval, greeting and Hello fallback together: a candidate that takes connections
    // and never answers must give its place back, or enough of them would stop discovery.
    std::chrono::steady_clock::duration approval_timeout = std::chrono::seconds(10);
};

asio::awaitable<void> approve_candidates(std::shared_ptr<Storage> storage, ApprovalOptions options);

}  // namespace tavirin::process
