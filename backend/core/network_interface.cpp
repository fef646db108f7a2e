/*
 * Builds the placeholder interface and turns interfaces into text; debug_string draws on the type
 * name and address helpers for its parts and passes the interface's name through debug_quote.
 */
#include "core/network_interface.hpp"

#include <fmt/format.h>

#include "core/ta_error.hpp"

namespace tavirin {

NetworkInterface default_loopback_interface() {
    return NetworkInterface{
        .name = "lo",
        .type_ = NetworkInterfaceType::Unknown,
        .inet = Ipv4Inet{asio::ip::make_address_v4("127.0.0.1"), 24},
        .default_ = std::nullopt,
    };
}

const char* network_interface_type_name(NetworkInterfaceType type) {
    switch (type) {
        case NetworkInterfaceType::Cellular:
            return "Cellular";
        case NetworkInterfaceType::Hotspot:
            return "Hotspot";
        case NetworkInterfaceType::Wifi:
            return "Wifi";
        case NetworkInterfaceType::Ethernet:
            return "Ethernet";
        case NetworkInterfaceType::Unknown:
            return "Unknown";
    }
    // Reached only by a value that matches no enumerator, such as a number cast to the enum.
    return "Unknown";
}

std::string inet_display(const Ipv4Inet& inet) {
    // fmt prints a std::uint8_t as a number, not a character, so a prefix of 24 ends in "/24".
    return fmt::format("{}/{}", inet.address.to_string(), inet.prefix_len);
}

std::string debug_string(const NetworkInterface& interface) {
    // Tests the optional before its value: an absent flag must show as None, not as false, and
    // reading an empty optional is undefined.
    const char* flag = !interface.default_   ? "None"
                       : *interface.default_ ? "Some(true)"
                                             : "Some(false)";
    return fmt::format("NetworkInterface {{ name: {}, type_: {}, inet: {}, default: {} }}",
                       debug_quote(interface.name), network_interface_type_name(interface.type_),
                       inet_display(interface.inet), flag);
}

}  // namespace tavirin
