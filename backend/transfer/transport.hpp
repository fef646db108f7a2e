#pragma once
// The transport connection of a transfer: a TCP connection to the peer's port that starts with
// the data greeting (one OpenDataReq frame answered by one OpenDataRep frame) and then carries
// the raw file bytes, sender to receiver, until the sender ends its direction.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/records.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "transfer/transfer_id.hpp"

namespace tavirin {
class PeerSockets;
}

namespace tavirin::transfer {

// A peer that takes longer than this to accept a connection counts as unreachable.
inline constexpr std::chrono::seconds connect_time_limit{3};
// A peer that does not answer the data greeting within this is gone.
inline constexpr std::chrono::seconds greeting_time_limit{10};

// A TCP connection to (ip, port), watched among `peers` (the back end's PeerSockets); the
// connect error, or timed out after connect_time_limit.
asio::awaitable<Result<Stream>> dial(asio::ip::address ip, std::uint16_t port,
                                     std::shared_ptr<PeerSockets> peers);

// The dialler's half of the data greeting on a fresh connection. The reply is read alone, so
// file bytes that follow it stay for the transfer.
asio::awaitable<Result<void>> greet_transport(Stream& stream, DeviceId own_id,
                                              TransferId transport_id);

}  // namespace tavirin::transfer
