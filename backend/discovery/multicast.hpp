#pragma once
// Where devices announce themselves: UDP datagrams to a link-local multicast group, on the
// same port number as the TCP peer port. Only a datagram's source address means anything.

#include <asio/ip/address_v4.hpp>

namespace tavirin::discovery {

inline const asio::ip::address_v4 multicast_group = asio::ip::make_address_v4("224.0.0.69");
inline constexpr unsigned short multicast_port = 37789;

}  // namespace tavirin::discovery
