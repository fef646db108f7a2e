#pragma once
// Channels to a peer's service. Every call gets a channel of its own, connected for it and
// dropped after it: nothing is pooled, so a peer that went away costs one failed connect.

#include <grpcpp/channel.h>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/result.hpp"

namespace tavirin::service::api {

// A peer that does not take the TCP connection within this time is unreachable.
inline constexpr std::chrono::seconds connect_timeout{3};

// The text of the error of a connection not made within its time.
inline constexpr const char* connect_timed_out_text = "transport error: connection timed out";

// A channel to ip:port with no proxy, no retries and a subchannel of its own. It does not
// connect until asked to.
std::shared_ptr<grpc::Channel> peer_channel(const asio::ip::address& ip, std::uint16_t port);

// Connects the channel: done when it can take a call. A refused or failed connection, or one
// not made within `timeout`, is Other with the reason.
asio::awaitable<Result<void>> connect_channel(grpc::Channel& channel,
                                              std::chrono::milliseconds timeout);

}  // namespace tavirin::service::api
