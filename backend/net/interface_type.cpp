#include "net/interface_type.hpp"

#include <net/if_arp.h>

#include <fstream>

namespace tavirin::net {

NetworkInterfaceType interface_type(const std::filesystem::path& root, std::string_view name) {
    // A name that is not one plain component must not walk the tree.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
        return NetworkInterfaceType::Unknown;
    }
    auto folder = root / std::string(name);
    std::error_code ec;
    if (std::filesystem::exists(folder / "wireless", ec) ||
        std::filesystem::exists(folder / "phy80211", ec)) {
        return NetworkInterfaceType::Wifi;
    }
    std::ifstream type_file(folder / "type");
    int type = -1;
    if (!(type_file >> type) || type != ARPHRD_ETHER) return NetworkInterfaceType::Unknown;
    // Bridges, veths, taps and dummies report ARPHRD_ETHER too, yet no peer is behind an idle
    // bridge: only a link with hardware behind it (its `device` entry) is an Ethernet link.
    if (!std::filesystem::exists(folder / "device", ec)) return NetworkInterfaceType::Unknown;
    return NetworkInterfaceType::Ethernet;
}

}  // namespace tavirin::net
