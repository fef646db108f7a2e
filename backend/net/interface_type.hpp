#pragma once
// The kind of a network interface, read from its sysfs folder.

#include <filesystem>
#include <string_view>

#include "core/network_interface.hpp"

namespace tavirin::net {

inline constexpr const char* sysfs_class_net = "/sys/class/net";

// Wifi when <root>/<name>/wireless exists, Ethernet when <root>/<name>/type is 1 (ARPHRD_ETHER)
// and <root>/<name>/device exists (hardware is behind the link), else Unknown (also when the
// folder cannot be read): a bridge, veth, tun or dummy link is ranked by its default route.
NetworkInterfaceType interface_type(const std::filesystem::path& class_net_root,
                                    std::string_view name);

}  // namespace tavirin::net
