#include "net/interface_list.hpp"

#include <ifaddrs.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <map>
#include <memory>
#include <unordered_map>

#include "core/ta_error.hpp"
#include "net/address_scopes.hpp"
#include "net/interface_type.hpp"
#include "net/route_table.hpp"

namespace tavirin::net {
namespace {

// An address label is its interface's name, a colon and a suffix; interface names never hold
// a colon.
std::string_view interface_of_label(std::string_view label) {
    return label.substr(0, label.find(':'));
}

// The scope that tells how far the address reaches. Some tools add a 169.254/16 address without
// `scope link`; it reaches no further than its link all the same.
std::uint8_t reach_of(const AddressEntry& entry) {
    const bool link_local = (entry.address.to_uint() >> 16) == 0xA9FE;  // 169.254/16
    return link_local ? std::max<std::uint8_t>(entry.scope, RT_SCOPE_LINK) : entry.scope;
}

// An address no peer can reach: host scope (or narrower), or 127/8 whatever its scope (a local
// resolver's address on a link of its own).
bool unreachable(const AddressEntry& entry) {
    return entry.scope >= RT_SCOPE_HOST || entry.address.to_bytes()[0] == 127;
}

asio::ip::address_v4 to_address(const sockaddr* sa) {
    if (sa == nullptr || sa->sa_family != AF_INET) return {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
}

}  // namespace

std::uint8_t prefix_from_netmask(asio::ip::address_v4 netmask) {
    return static_cast<std::uint8_t>(std::countl_one(netmask.to_uint()));
}

NetworkInterfaces build_interface_list(const std::vector<AddressEntry>& entries,
                                       std::string_view default_name, const TypeLookup& type_of) {
    NetworkInterfaces list;
    // Per listed interface: its place in the list and the scope of the address it holds.
    struct Held {
        std::size_t index;
        std::uint8_t scope;
    };
    std::unordered_map<std::string_view, Held> held;
    for (const auto& entry : entries) {
        if (entry.loopback || !entry.up || unreachable(entry)) continue;
        auto name = interface_of_label(entry.name);
        const Ipv4Inet inet{entry.address, prefix_from_netmask(entry.netmask)};
        const std::uint8_t reach = reach_of(entry);
        auto [it, added] = held.try_emplace(name, Held{list.size(), reach});
        if (!added) {
            if (reach < it->second.scope) {
                it->second.scope = reach;
                list[it->second.index].inet = inet;
            }
            continue;
        }
        list.push_back(NetworkInterface{
            .name = std::string(name),
            .type_ = type_of(name),
            .inet = inet,
            .default_ = name == default_name,
        });
    }
    return list;
}

Result<std::vector<AddressEntry>> read_ipv4_addresses() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return error_from_errno(errno);
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> all(raw, ::freeifaddrs);
    std::vector<AddressEntry> entries;
    for (const ifaddrs* it = raw; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        entries.push_back(AddressEntry{
            .name = it->ifa_name,
            .loopback = (it->ifa_flags & IFF_LOOPBACK) != 0,
            .address = to_address(it->ifa_addr),
            .netmask = to_address(it->ifa_netmask),
            .up = (it->ifa_flags & IFF_UP) != 0,
        });
    }
    auto scopes = read_ipv4_scopes();
    if (!scopes) return std::move(scopes).error();
    std::map<std::pair<std::string_view, std::uint32_t>, std::uint8_t> scope_of;
    for (const auto& known : *scopes)
        scope_of.emplace(std::pair{std::string_view(known.label), known.address.to_uint()},
                         known.scope);
    for (auto& entry : entries) {
        auto found = scope_of.find({std::string_view(entry.name), entry.address.to_uint()});
        if (found != scope_of.end()) entry.scope = found->second;
    }
    return entries;
}

Result<NetworkInterfaces> list_network_interfaces() {
    auto table = read_route_table();
    if (!table) return std::move(table).error();
    auto default_name = default_route_interface(*table).value_or("");
    auto entries = read_ipv4_addresses();
    if (!entries) return std::move(entries).error();
    return build_interface_list(*entries, default_name, [](std::string_view name) {
        return interface_type(sysfs_class_net, name);
    });
}

}  // namespace tavirin::net
