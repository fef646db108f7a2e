#pragma once
// NetworkInterface: one IPv4 interface of this machine, as listed by the platform, stored
// by Storage and chosen by the user.

#include <asio/ip/address_v4.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavirin {

enum class NetworkInterfaceType : std::uint8_t {
    Cellular = 0,
    Hotspot = 1,
    Wifi = 2,
    Ethernet = 3,
    Unknown = 4,
};

// An IPv4 address with the length of its on-link prefix (0..32); shown as "a.b.c.d/len".
struct Ipv4Inet {
    asio::ip::address_v4 address;
    std::uint8_t prefix_len = 0;

    friend bool operator==(const Ipv4Inet&, const Ipv4Inet&) = default;
};

struct NetworkInterface {
    std::string name{};
    NetworkInterfaceType type_ = NetworkInterfaceType::Unknown;
    Ipv4Inet inet;
    // Yes for the interface of the default route, no for the others of a listed set; absent
    // where nobody could tell (converted from a request, the placeholder).
    std::optional<bool> default_{};

    friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

using NetworkInterfaces = std::vector<NetworkInterface>;

// The placeholder while no real interface is known: "lo", 127.0.0.1/24, Unknown, no flag.
NetworkInterface default_loopback_interface();

const char* network_interface_type_name(NetworkInterfaceType type);
std::string inet_display(const Ipv4Inet& inet);
// NetworkInterface { name: "lo", type_: Unknown, inet: 127.0.0.1/24, default: None }
std::string debug_string(const NetworkInterface& interface);

}  // namespace tavirin
