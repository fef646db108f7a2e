#include "net/interface_list.hpp"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "netns.hpp"

namespace tavirin::net {
namespace {

asio::ip::address_v4 ip(const char* text) {
    return asio::ip::make_address_v4(text);
}

TEST(InterfaceList, PrefixFromNetmask) {
    const std::pair<const char*, int> cases[] = {
        {"0.0.0.0", 0},          {"255.0.0.0", 8},        {"255.255.255.0", 24},
        {"255.255.255.252", 30}, {"255.255.255.255", 32}, {"255.255.128.0", 17},
    };
    for (const auto& [mask, prefix] : cases) {
        EXPECT_EQ(prefix_from_netmask(ip(mask)), prefix) << mask;
    }
}

TEST(InterfaceList, OnePerInterfaceFirstAddressNoLoopback) {
    const std::vector<AddressEntry> entries = {
        {"lo", true, ip("127.0.0.1"), ip("255.0.0.0")},
        {"enp3s0", false, ip("192.168.1.20"), ip("255.255.255.0")},
        {"wlp2s0", false, ip("10.0.0.5"), ip("255.255.0.0")},
        {"enp3s0", false, ip("192.168.7.1"), ip("255.255.255.0")},
        // An address label belongs to its interface.
        {"wlp2s0:1", false, ip("10.9.9.9"), ip("255.0.0.0")},
        {"br0:guest", false, ip("172.16.0.1"), ip("255.240.0.0")},
        // The widest scope wins, the first of its addresses; a link-scope address is used
        // where there is nothing wider.
        {"eno1", false, ip("169.254.3.3"), ip("255.255.0.0"), true, 253},
        {"eno1", false, ip("198.51.100.9"), ip("255.255.255.0"), true, 0},
        {"eno1", false, ip("198.51.100.10"), ip("255.255.255.128"), true, 0},
        {"usb0", false, ip("169.254.4.4"), ip("255.255.0.0"), true, 253},
    };
    std::map<std::string, NetworkInterfaceType, std::less<>> types = {
        {"enp3s0", NetworkInterfaceType::Ethernet}, {"wlp2s0", NetworkInterfaceType::Wifi}};
    auto list = build_interface_list(entries, "wlp2s0", [&](std::string_view name) {
        auto it = types.find(name);
        return it == types.end() ? NetworkInterfaceType::Unknown : it->second;
    });
    const NetworkInterfaces expected = {
        {"enp3s0", NetworkInterfaceType::Ethernet, {ip("192.168.1.20"), 24}, false},
        {"wlp2s0", NetworkInterfaceType::Wifi, {ip("10.0.0.5"), 16}, true},
        {"br0", NetworkInterfaceType::Unknown, {ip("172.16.0.1"), 12}, false},
        {"eno1", NetworkInterfaceType::Unknown, {ip("198.51.100.9"), 24}, false},
        {"usb0", NetworkInterfaceType::Unknown, {ip("169.254.4.4"), 16}, false},
    };
    EXPECT_EQ(list, expected);
}

// 169.254/16 is link-local whatever scope flag it was added with; an address of host scope, or in
// 127/8, is no link to peers and is never listed, nor is a link that holds nothing else.
TEST(InterfaceList, AddressesNoPeerCanReach) {
    const std::vector<AddressEntry> entries = {
        // Added without `scope link`: listed ahead of the LAN address of its link.
        {"eno1", false, ip("169.254.7.7"), ip("255.255.0.0"), true, 0},
        {"eno1", false, ip("192.168.50.10"), ip("255.255.255.0"), true, 0},
        // A link with nothing but such an address uses it.
        {"usb0", false, ip("169.254.4.4"), ip("255.255.0.0"), true, 0},
        // A local resolver's link.
        {"dns0", false, ip("127.0.0.2"), ip("255.0.0.0"), true, 254},
        // 127/8 however it is scoped, and host scope whatever the address.
        {"lo9", false, ip("127.0.0.53"), ip("255.0.0.0"), true, 0},
        {"hs0", false, ip("10.1.2.3"), ip("255.255.255.0"), true, 254},
        // A host-scope address before the global one of its link.
        {"eno2", false, ip("127.0.1.1"), ip("255.0.0.0"), true, 254},
        {"eno2", false, ip("198.51.100.9"), ip("255.255.255.0"), true, 0},
    };
    auto list = build_interface_list(
        entries, "", [](std::string_view) { return NetworkInterfaceType::Unknown; });
    std::vector<std::string> listed;
    for (const auto& interface : list)
        listed.push_back(interface.name + " " + inet_display(interface.inet));
    EXPECT_EQ(listed, (std::vector<std::string>{"eno1 192.168.50.10/24", "usb0 169.254.4.4/16",
                                                "eno2 198.51.100.9/24"}));
}

TEST(InterfaceList, DefaultNameWithoutAddressMarksNone) {
    const std::vector<AddressEntry> entries = {
        {"enp3s0", false, ip("192.168.1.20"), ip("255.255.255.0")}};
    auto list = build_interface_list(
        entries, "ppp0", [](std::string_view) { return NetworkInterfaceType::Unknown; });
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].default_, false);
}

TEST(InterfaceList, ThisMachineListsNoLoopback) {
    auto addresses = read_ipv4_addresses();
    ASSERT_TRUE(addresses.ok()) << addresses.error().text();
    auto list = build_interface_list(
        *addresses, "", [](std::string_view) { return NetworkInterfaceType::Unknown; });
    for (const auto& interface : list) {
        EXPECT_FALSE(interface.inet.address.is_loopback()) << interface.name;
    }
}

// A network without a gateway (two machines on one cable) is a network all the same.
TEST(InterfaceList, WithoutADefaultRouteEveryLinkIsListedNoneDefault) {
    std::string why_not;
    auto ns = testing::NetNs::create(&why_not);
    if (!ns) GTEST_SKIP() << why_not;
    ASSERT_TRUE(ns->ip("link set lo up") && ns->add_link("d0") && ns->add_link("d1") &&
                ns->ip("addr add 192.0.2.1/24 dev d0") &&
                ns->ip("addr add 198.51.100.1/24 dev d1"));

    auto list = ns->run_inside([] { return list_network_interfaces(); });
    ASSERT_TRUE(list.ok()) << list.error().text();
    // The type comes from /sys/class/net, which shows the namespace it was mounted in.
    ASSERT_EQ(list->size(), 2u);
    for (const auto& [interface, name, inet] :
         {std::tuple{(*list)[0], "d0", Ipv4Inet{ip("192.0.2.1"), 24}},
          std::tuple{(*list)[1], "d1", Ipv4Inet{ip("198.51.100.1"), 24}}}) {
        EXPECT_EQ(interface.name, name);
        EXPECT_EQ(interface.inet, inet);
        EXPECT_EQ(interface.default_, false) << name;
    }
}

// The kernel lists a link-scope address ahead of the global ones of its link, yet the global
// one is the address that peers behind a gateway reach. A link with nothing but a link-local
// address uses that one. The scope of a labelled address is found too.
TEST(InterfaceList, AGlobalAddressBeforeALinkScopeOne) {
    std::string why_not;
    auto ns = testing::NetNs::create(&why_not);
    if (!ns) GTEST_SKIP() << why_not;
    ASSERT_TRUE(ns->ip("link set lo up") && ns->add_link("d0") && ns->add_link("d1") &&
                ns->add_link("d2") && ns->ip("addr add 192.0.2.1/24 dev d0") &&
                ns->ip("addr add 169.254.7.7/16 dev d0 scope link") &&
                ns->ip("addr add 169.254.9.9/16 dev d1 scope link") &&
                ns->ip("addr add 203.0.113.1/24 dev d2") &&
                ns->ip("addr add 169.254.8.8/16 dev d2 scope link label d2:ll"));

    auto list = ns->run_inside([] { return list_network_interfaces(); });
    ASSERT_TRUE(list.ok()) << list.error().text();
    std::vector<std::string> listed;
    for (const auto& interface : *list)
        listed.push_back(interface.name + " " + inet_display(interface.inet));
    EXPECT_EQ(listed, (std::vector<std::string>{"d0 192.0.2.1/24", "d1 169.254.9.9/16",
                                                "d2 203.0.113.1/24"}));
}

// As some tools add them: 169.254.7.7 without `scope link`, which the kernel lists ahead of the
// LAN address added after it, and 127.0.0.2/8 on a link of its own (host scope).
TEST(InterfaceList, UnreachableAddressesAsTheKernelReportsThem) {
    std::string why_not;
    auto ns = testing::NetNs::create(&why_not);
    if (!ns) GTEST_SKIP() << why_not;
    ASSERT_TRUE(ns->ip("link set lo up") && ns->add_link("d0") && ns->add_link("d1") &&
                ns->ip("addr add 169.254.7.7/16 dev d0") &&
                ns->ip("addr add 192.0.2.1/24 dev d0") &&
                ns->ip("addr add 127.0.0.2/8 dev d1 scope host"));

    auto list = ns->run_inside([] { return list_network_interfaces(); });
    ASSERT_TRUE(list.ok()) << list.error().text();
    std::vector<std::string> listed;
    for (const auto& interface : *list)
        listed.push_back(interface.name + " " + inet_display(interface.inet));
    EXPECT_EQ(listed, (std::vector<std::string>{"d0 192.0.2.1/24"}));
}

}  // namespace
}  // namespace tavirin::net
