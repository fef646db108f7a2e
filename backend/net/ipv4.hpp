#pragma once
// IPv4 prefix arithmetic: the network of an address and the inclusive range of a network's
// addresses. A prefix length of 32 or more keeps the whole address.

#include <asio/ip/address_v4.hpp>
#include <cstdint>

#include "core/network_interface.hpp"

namespace tavirin::net {

// An inclusive address range, first <= last. It may end at 255.255.255.255, which an
// end-exclusive range cannot express.
struct Ipv4Range {
    asio::ip::address_v4 first;
    asio::ip::address_v4 last;

    // 1 to 2^32, hence 64 bits.
    std::uint64_t size() const {
        return std::uint64_t{last.to_uint()} - std::uint64_t{first.to_uint()} + 1;
    }
    bool contains(asio::ip::address_v4 address) const {
        return first.to_uint() <= address.to_uint() && address.to_uint() <= last.to_uint();
    }

    friend bool operator==(const Ipv4Range&, const Ipv4Range&) = default;
};

// The mask of a prefix length: 0 gives 0.0.0.0, 32 or more 255.255.255.255.
std::uint32_t ipv4_prefix_mask(std::uint8_t prefix_len);

// The address with its host bits cleared, and the same prefix length. (Its text form is
// inet_display: "192.168.1.0/24".)
Ipv4Inet ipv4_network(asio::ip::address_v4 address, std::uint8_t prefix_len);

// From the given address to the address with every host bit set, both ends included.
Ipv4Range ipv4_host_range(asio::ip::address_v4 network, std::uint8_t prefix_len);

}  // namespace tavirin::net
