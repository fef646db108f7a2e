/*
 * Computes networks and ranges through the one mask function, so both treat prefix lengths beyond
 * 32 alike.
 */
#include "net/ipv4.hpp"

namespace tavirin::net {

std::uint32_t ipv4_prefix_mask(std::uint8_t prefix_len) {
    if (prefix_len == 0) return 0;  // a shift by 32 would be undefined
    if (prefix_len >= 32) return 0xffffffffu;
    return 0xffffffffu << (32 - prefix_len);
}

Ipv4Inet ipv4_network(asio::ip::address_v4 address, std::uint8_t prefix_len) {
    return {asio::ip::address_v4(address.to_uint() & ipv4_prefix_mask(prefix_len)), prefix_len};
}

Ipv4Range ipv4_host_range(asio::ip::address_v4 network, std::uint8_t prefix_len) {
    auto last = network.to_uint() | ~ipv4_prefix_mask(prefix_len);
    return {network, asio::ip::address_v4(last)};
}

}  // namespace tavirin::net
