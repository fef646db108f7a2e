// The choice of an interface from the machine's list.
#include <algorithm>

#include "process/network_interfaces.hpp"
#include "process/tasks.hpp"

namespace tavirin::process {

// The lowest rank wins. Typed interfaces return from the switch, so the default flag and the
// address count only for Unknown ones: an Ethernet interface ranks 3 whether or not it is the
// default, and Cellular's 8 comes after the 4 to 7 of untyped ones.
int interface_rank(const NetworkInterface& interface) {
    switch (interface.type_) {
        case NetworkInterfaceType::Hotspot:
            return 1;
        case NetworkInterfaceType::Wifi:
            return 2;
        case NetworkInterfaceType::Ethernet:
            return 3;
        case NetworkInterfaceType::Cellular:
            return 8;
        case NetworkInterfaceType::Unknown:
            break;
    }
    if (interface.default_ == true) return 4;
    const auto first_octet = interface.inet.address.to_bytes()[0];
    if (first_octet == 192) return 5;
    if (first_octet == 172) return 6;
    return 7;
}

NetworkInterface initial_network_interface(std::vector<NetworkInterface> interfaces) {
    // min_element on an empty range answers end(), which must not be dereferenced.
    if (interfaces.empty()) return default_loopback_interface();
    // The first of the best: equal ranks keep the list's order.
    return *std::min_element(interfaces.begin(), interfaces.end(),
                             [](const NetworkInterface& a, const NetworkInterface& b) {
                                 return interface_rank(a) < interface_rank(b);
                             });
}

}  // namespace tavirin::process
