#pragma once
// A namespace whose only link d0 holds 192.0.2.1/24 and the default route, for the tests of what
// follows the default route.

#include <asio/ip/address_v4.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "core/network_interface.hpp"
#include "netns.hpp"

namespace tavirin::net::testing {

inline Ipv4Inet inet(const char* address, int prefix) {
    return Ipv4Inet{asio::ip::make_address_v4(address), static_cast<std::uint8_t>(prefix)};
}

inline std::optional<NetNs> namespace_with_default_route(std::string* why_not) {
    auto ns = NetNs::create(why_not);
    if (!ns) return std::nullopt;
    if (!ns->ip("link set lo up") || !ns->add_link("d0") ||
        !ns->ip("addr add 192.0.2.1/24 dev d0") ||
        !ns->ip("route add default via 192.0.2.254 dev d0")) {
        *why_not = "could not set up a link in the namespace";
        return std::nullopt;
    }
    return ns;
}

}  // namespace tavirin::net::testing
