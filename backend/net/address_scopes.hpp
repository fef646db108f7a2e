#pragma once
// The scope the kernel gives each IPv4 address (global, link, host), which getifaddrs leaves
// out: read from an rtnetlink dump of the addresses.

#include <asio/ip/address_v4.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tavirin::net {

struct AddressScope {
    std::string label;  // the address's label, as getifaddrs names the address: "eth0", "eth0:1"
    asio::ip::address_v4 address;  // the local address, as getifaddrs reports it
    std::uint8_t scope = 0;        // RT_SCOPE_*: 0 global, 253 link, 254 host
};

// The IPv4 addresses of the calling thread's network namespace with their scopes.
Result<std::vector<AddressScope>> read_ipv4_scopes();

}  // namespace tavirin::net
