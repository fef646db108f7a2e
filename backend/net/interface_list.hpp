#pragma once
// The machine's IPv4 interfaces, marked with the one that carries the default route.

#include <asio/ip/address_v4.hpp>
#include <cstdint>
#include <functional>
#include <optional>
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
};

using TypeLookup = std::function<NetworkInterfaceType(std::string_view name)>;

// The count of leading one bits.
std::uint8_t prefix_from_netmask(asio::ip::address_v4 netmask);

// One record per interface in the order met: loopback left out, the first address of each
// interface (labels count as their interface), default yes for default_name, no otherwise.
NetworkInterfaces build_interface_list(const std::vector<AddressEntry>& entries,
                                       std::string_view default_name, const TypeLookup& type_of);

// The IPv4 addresses of the calling thread's network namespace, in kernel order.
Result<std::vector<AddressEntry>> read_ipv4_addresses();

// Fails with "no default interface" when the route table has no default route.
Result<NetworkInterfaces> list_network_interfaces();

// The inet of the default interface; nothing when no listed interface is the default one.
Result<std::optional<Ipv4Inet>> default_interface();

}  // namespace tavirin::net
