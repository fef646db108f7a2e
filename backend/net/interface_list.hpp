#pragma once
// The machine's IPv4 interfaces, marked with the one that carries the default route when there
// is one.

#include <asio/ip/address_v4.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/network_interface.hpp"
#include "core/result.hpp"

namespace tavirin::net {

// One IPv4 address of an interface as getifaddrs reports it.
struct AddressEntry {
    std::string name;  // the kernel name, or an address label "eth0:1"
    bool loopback = false;
    asio::ip::address_v4 address;
    asio::ip::address_v4 netmask;
    bool up = true;  // the link is up (IFF_UP)
    // The kernel's scope (RT_SCOPE_*): 0 global, 253 link, 254 host; a smaller scope is wider.
    std::uint8_t scope = 0;
};

using TypeLookup = std::function<NetworkInterfaceType(std::string_view name)>;

// The count of leading one bits.
std::uint8_t prefix_from_netmask(asio::ip::address_v4 netmask);

// One record per interface in the order met: loopback and links that are down left out, the
// address of each interface with the widest scope, the first of those (labels count as their
// interface), default yes for default_name, no otherwise (an empty default_name marks none).
// The kernel lists a link-scope address ahead of the global ones of its link, yet the global
// one is the address that peers behind a gateway reach; a 169.254/16 address counts as of link
// scope whatever its flag. An address of host scope or in 127/8 is no link to peers: it is never
// listed, and a link that holds nothing else is not either.
NetworkInterfaces build_interface_list(const std::vector<AddressEntry>& entries,
                                       std::string_view default_name, const TypeLookup& type_of);

// The IPv4 addresses of the calling thread's network namespace with their scopes, in kernel
// order. An address the scopes' read did not see (added meanwhile) counts as global: the
// monitor lists again after the change.
Result<std::vector<AddressEntry>> read_ipv4_addresses();

// Every up link with an IPv4 address, whether or not a default route exists: a network
// without a gateway (machines on one switch) is a network all the same. The default flag
// marks the default route's link, and no link when there is no default route.
Result<NetworkInterfaces> list_network_interfaces();

}  // namespace tavirin::net
