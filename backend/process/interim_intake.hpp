#pragma once
// The listener of the peer port for one round, until the full connection intake (with api2
// registration) takes its place: accept on the round's address, port 37789, read each
// connection's first bytes (at most first_bytes_limit), route HTTP/2 to the peer service's
// queue; an api2 connection has no taker yet and is closed.
//
// A listener that cannot bind (port busy, address gone) logs an error and tries again every
// second. The socket is bound with SO_REUSEADDR, so the next round binds again while the
// previous round's connections sit in TIME_WAIT.

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>

#include "process/peer_connection.hpp"

namespace tavirin::process {

inline constexpr std::chrono::seconds first_bytes_limit{10};
inline constexpr std::chrono::seconds bind_retry_interval{1};

// Runs until cancelled; cancelling it closes the listener.
asio::awaitable<void> accept_tcp_connections(ConnectionSender api1_connections,
                                             asio::ip::address_v4 address, std::uint16_t port);

// Whether the first bytes of a connection begin the HTTP/2 client preface.
bool looks_like_http2(std::string_view first_bytes);

}  // namespace tavirin::process
