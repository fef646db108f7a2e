#pragma once
// Addresses of the peer service: where a client dials, and who a server call comes from.

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/peer_port.hpp"

namespace tavirin::service::api {

// The gRPC target of a peer: "ipv4:A.B.C.D:PORT" or "ipv6:[…]:PORT". These targets skip
// name resolution, so no resolver or proxy is ever consulted.
std::string grpc_target(const asio::ip::address& ip, std::uint16_t port);

// The caller's address from gRPC's peer text ("ipv4:A.B.C.D:PORT", "ipv6:[…]:PORT", the
// brackets possibly percent-encoded). An IPv4 address mapped into IPv6 is the IPv4 address.
// Nothing for any other form.
std::optional<asio::ip::address> caller_address(std::string_view peer);

}  // namespace tavirin::service::api
