// The network interface tasks: the rank by which an interface is chosen, following the
// machine's list, and the interface monitor's restarts.

#include "process/network_interfaces.hpp"

#include <gtest/gtest.h>

#include "async/watch.hpp"
#include "net/interface_list.hpp"
#include "net/interface_type.hpp"
#include "process/tasks.hpp"
#include "process_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tavirin::process {
namespace {

using testing::ProcessLog;
using testing::TestDevice;
using testing::wait_until;
using Type = NetworkInterfaceType;

NetworkInterface iface(const char* name, Type type, const char* address,
                       std::optional<bool> on_default_route = false, std::uint8_t prefix = 24) {
    return NetworkInterface{
        name, type, {asio::ip::make_address_v4(address), prefix}, on_default_route};
}

TEST(InitialNetworkInterface, ChoosesByRank) {
    struct Case {
        const char* what;
        NetworkInterfaces list;
        std::string chosen;
    };
    const std::vector<Case> cases = {
        {"wifi before ethernet",
         {iface("eth", Type::Ethernet, "10.0.0.5"), iface("wlan", Type::Wifi, "192.168.1.7")},
         "wlan"},
        {"hotspot before wifi",
         {iface("wlan", Type::Wifi, "192.168.1.7"), iface("ap", Type::Hotspot, "10.0.0.1")},
         "ap"},
        {"192 before 172",
         {iface("a", Type::Unknown, "172.16.0.2", false, 16),
          iface("b", Type::Unknown, "192.168.0.2")},
         "b"},
        {"172 before other unknowns",
         {iface("a", Type::Unknown, "10.1.1.1"), iface("b", Type::Unknown, "172.16.0.2")},
         "b"},
        {"default route first among unknowns",
         {iface("a", Type::Unknown, "192.168.0.2"), iface("b", Type::Unknown, "10.1.1.1", true, 8)},
         "b"},
        {"the default flag counts only for unknowns",
         {iface("cell", Type::Cellular, "10.0.0.9", true), iface("x", Type::Unknown, "10.1.1.1")},
         "x"},
        {"ethernet before the default route's unknown",
         {iface("a", Type::Unknown, "10.1.1.1", true), iface("eth", Type::Ethernet, "10.0.0.5")},
         "eth"},
        {"cellular last",
         {iface("cell", Type::Cellular, "192.168.5.5"), iface("x", Type::Unknown, "10.9.9.9")},
         "x"},
        {"the earlier of equal ranks",
         {iface("first", Type::Ethernet, "10.0.0.1"), iface("second", Type::Ethernet, "10.0.0.2")},
         "first"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(initial_network_interface(c.list).name, c.chosen) << c.what;
    }
    EXPECT_EQ(initial_network_interface({}), default_loopback_interface());
    EXPECT_EQ(default_loopback_interface().inet.address.to_string(), "127.0.0.1");
    EXPECT_EQ(default_loopback_interface().inet.prefix_len, 24);
}

// A bridge is an ARPHRD_ETHER link like the wired LAN link, yet has no hardware behind it: the
// LAN link wins the start whichever of the two the kernel lists first, whether its hardware
// shows or it is of no known kind and holds the default route.
TEST(InitialNetworkInterface, TheLanLinkWinsOverAnIdleBridge) {
    test_support::TempDir sys;
    sys.write("dk0/type", "1\n");
    sys.write("dk0/bridge/.keep", "");
    sys.write("eth0/type", "1\n");
    sys.write("eth0/device/.keep", "");
    sys.write("lan0/type", "1\n");
    const auto type_of = [&](std::string_view name) {
        return net::interface_type(sys.path(), name);
    };
    const auto v4 = [](const char* text) { return asio::ip::make_address_v4(text); };
    const net::AddressEntry bridge{"dk0", false, v4("172.17.0.1"), v4("255.255.0.0")};
    for (const char* lan : {"eth0", "lan0"}) {
        const net::AddressEntry lan_entry{lan, false, v4("192.168.50.10"), v4("255.255.255.0")};
        for (const auto& entries :
             {std::vector{bridge, lan_entry}, std::vector{lan_entry, bridge}}) {
            const auto list = net::build_interface_list(entries, lan, type_of);
            EXPECT_EQ(initial_network_interface(list).name, lan)
                << lan << ", listed " << list.front().name << " first";
        }
    }
}

// The start's pick and what the device selects as the machine's list changes afterwards, as the
// choosing task answers each list. Only the user's pick is a choice; the device's own selection
// gives way to the link the start would pick from the list as it is now, when that ranks better.
TEST(FollowInterfaces, TheDevicesOwnSelectionGivesWayToABetterLink) {
    const auto bridge = iface("dk0", Type::Unknown, "172.17.0.1", false, 16);
    const auto cable = iface("eth0", Type::Ethernet, "192.168.50.10", true);
    const auto wifi = iface("wlan0", Type::Wifi, "192.168.1.7", true);
    const auto wifi_aside = iface("wlan0", Type::Wifi, "192.168.1.7", false);
    const auto vpn = iface("tun0", Type::Unknown, "100.64.3.7", true, 32);
    const auto lan = iface("lan0", Type::Unknown, "192.0.2.1", true);
    const auto lan_aside = iface("lan0", Type::Unknown, "192.0.2.1", false);
    const auto second_cable = iface("eth1", Type::Ethernet, "10.0.0.5", false);
    const auto other_lan = iface("lan1", Type::Unknown, "10.1.0.5", false);
    const auto other_lan_default = iface("lan1", Type::Unknown, "10.1.0.5", true);

    struct Step {
        NetworkInterfaces list;
        std::string selected;  // after the list, and after the user's pick when there is one
        const char* user_picks = nullptr;  // a link of `list`
    };
    struct Scenario {
        const char* what;
        NetworkInterfaces at_start;
        std::string picked;
        std::vector<Step> steps;
    };
    const std::vector<Scenario> scenarios = {
        {"the cable gets its address beside a bridge",
         {bridge},
         "dk0",
         {{{bridge, cable}, "eth0"}}},
        {"Wi-Fi connects beside a bridge", {bridge}, "dk0", {{{bridge, wifi}, "wlan0"}}},
        {"Wi-Fi connects beside a VPN that holds the default route",
         {vpn},
         "tun0",
         {{{vpn, wifi_aside}, "wlan0"}}},
        {"the bridge goes and comes back while the LAN stands in",
         {bridge},
         "dk0",
         {{{cable}, "eth0"}, {{bridge, cable}, "eth0"}}},
        {"a VPN comes up with the default route while the device is on its Wi-Fi",
         {wifi},
         "wlan0",
         {{{vpn, wifi_aside}, "wlan0"}, {{wifi_aside, vpn}, "wlan0"}}},
        {"... or on a LAN link of no known kind that held the default route",
         {lan},
         "lan0",
         {{{vpn, lan_aside}, "lan0"}}},
        {"a link that ranks the same moves nothing, though the start would pick it first",
         {cable},
         "eth0",
         {{{second_cable, cable}, "eth0"}}},
        {"the user's pick sticks beside a better link and comes back after an outage",
         {bridge, cable},
         "eth0",
         {{{bridge, cable}, "dk0", "dk0"},
          {{cable, bridge}, "dk0"},
          {{cable}, "eth0"},
          {{cable, bridge}, "dk0"}}},
        {"after an outage the device comes back to its link from a stand-in that ranks alike",
         {cable, second_cable},
         "eth0",
         {{{second_cable}, "eth1"},
          {{second_cable, cable}, "eth0"},
          {{cable}, "eth0"},
          {{cable, second_cable}, "eth0"}}},
        {"... and from a link of no known kind that took the default route meanwhile",
         {lan, other_lan},
         "lan0",
         {{{other_lan_default}, "lan1"}, {{other_lan_default, lan_aside}, "lan0"}}},
        {"... and from a VPN that took the default route, after a blip of its LAN link",
         {lan},
         "lan0",
         {{{vpn, lan_aside}, "lan0"}, {{vpn}, "tun0"}, {{vpn, lan_aside}, "lan0"}}},
        {"... unless a link is listed that ranks better than its link did",
         {lan},
         "lan0",
         {{{second_cable}, "eth1"}, {{second_cable, lan}, "eth1"}}},
        {"a better link the device moved to is the one it comes back to",
         {bridge},
         "dk0",
         {{{bridge, cable}, "eth0"},
          {{bridge, second_cable}, "eth1"},
          {{bridge, second_cable, cable}, "eth0"}}},
        {"a link that stands in for the user's pick gives way to a better one",
         {cable},
         "eth0",
         {{{cable}, "eth0", "eth0"},
          {{bridge}, "dk0"},
          {{bridge, wifi}, "wlan0"},
          {{bridge, wifi, cable}, "eth0"}}},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.what);
        Storage storage(async::Signal(), std::make_shared<fakes::FakeOs>());
        select_at_start(storage, scenario.at_start);
        OwnLink own;  // as the choosing task keeps it
        EXPECT_EQ(storage.current_interface().name, scenario.picked);
        for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
            const Step& step = scenario.steps[i];
            storage.reselect_interface([&](const auto& current, const auto& chosen) {
                return follow_interfaces(step.list, current, chosen, own);
            });
            if (step.user_picks) {
                for (const auto& interface : step.list) {
                    if (interface.name == step.user_picks) storage.set_current_interface(interface);
                }
            }
            EXPECT_EQ(storage.current_interface().name, step.selected) << "step " << i;
        }
    }
}

// Counts the publications of the selected interface.
asio::awaitable<void> count_changes(Storage::Subscriber<NetworkInterface> selected,
                                    std::shared_ptr<std::atomic<int>> count) {
    for (;;) {
        const bool more = co_await selected.changed();
        if (!more) co_return;
        ++*count;
    }
}

TEST(AutoChangeCurrentNetwork, FollowsTheMachinesList) {
    TestDevice device(1, "desk");
    const auto wifi = iface("wlan0", Type::Wifi, "192.168.1.7");
    const auto eth = iface("eth0", Type::Ethernet, "10.0.0.5");
    device.storage->set_current_interface(wifi);
    auto changes = std::make_shared<std::atomic<int>>(0);
    device.start(count_changes(device.storage->subscribe_current_interface(), changes));
    device.start(auto_change_current_network(device.storage));
    // The list present when the task subscribes counts as seen: publish until it answers.
    ASSERT_TRUE(wait_until([&] {
        device.storage->set_interfaces({eth});
        return wait_until([&] { return device.storage->current_interface() == eth; },
                          std::chrono::milliseconds(50));
    }));
    ASSERT_TRUE(wait_until([&] { return *changes == 1; }));
    // The user then chooses the link that stands in for wlan0: a choice that publishes
    // nothing, yet wlan0 no longer takes the selection back.
    device.storage->set_current_interface(eth);

    struct Step {
        const char* what;
        NetworkInterfaces list;
        NetworkInterface selected;
        int changes;  // publications of the selection so far
    };
    const auto wide = iface("wlan0", Type::Wifi, "192.168.1.7", false, 16);
    const std::vector<Step> steps = {
        {"same address and prefix under another name and type",
         {wifi, iface("eth-renamed", Type::Unknown, "10.0.0.5", true)},
         eth,
         1},
        {"the selected address is gone",
         {iface("cell", Type::Cellular, "10.9.0.1"), wifi},
         wifi,
         2},
        {"same address, other prefix", {wide}, wide, 3},
        {"nothing left", {}, default_loopback_interface(), 4},
        {"still nothing: the placeholder is not published again",
         {},
         default_loopback_interface(),
         4},
        {"back", {eth}, eth, 5},
        {"the chosen link goes: another stands in", {wifi}, wifi, 6},
        {"another link comes: the stand-in stays",
         {wifi, iface("x", Type::Unknown, "10.7.0.1")},
         wifi,
         6},
        {"the chosen link is back under a new address: it takes the selection back",
         {wifi, iface("eth0", Type::Ethernet, "10.0.0.6")},
         iface("eth0", Type::Ethernet, "10.0.0.6"),
         7},
        {"a new default flag alone moves nothing",
         {wifi, iface("eth0", Type::Ethernet, "10.0.0.6", true)},
         iface("eth0", Type::Ethernet, "10.0.0.6"),
         7},
        {"the chosen link is renumbered while it stays: followed, though wifi ranks higher",
         {wifi, iface("eth0", Type::Ethernet, "10.0.0.8")},
         iface("eth0", Type::Ethernet, "10.0.0.8"),
         8},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        device.storage->set_interfaces(step.list);
        EXPECT_TRUE(wait_until([&] {
            return *changes == step.changes && device.storage->current_interface() == step.selected;
        }));
    }
    EXPECT_EQ(*changes, 8);
}

TEST(MonitorNetworkInterfaces, BackoffDoublesUpToItsMost) {
    const MonitorBackoff backoff{};
    std::vector<long> waits;
    auto delay = backoff.first;
    for (int i = 0; i < 7; ++i) {
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
        delay = next_backoff(delay, backoff);
    }
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
}

// The platform's stream ends at once, as it would if its notices failed: the monitor waits
// longer before each restart instead of spinning. Each start lists the interfaces once and
// publishes the list when it differs from the stored one: what changed while nobody watched
// is not lost, and an unchanged list is not published again.
TEST(MonitorNetworkInterfaces, StreamThatEndsAtOnceIsRestartedWithBackoff) {
    ProcessLog log;
    TestDevice device(1, "desk");
    const auto eth = iface("eth0", Type::Ethernet, "10.0.0.5");
    // Nothing stored: the system's list becomes the stored one; the stream then reports wlan0,
    // which is gone again by the first restart.
    device.os->set_interfaces(NetworkInterfaces{eth});
    device.os->set_monitor_lists({{eth, iface("wlan0", Type::Wifi, "192.168.1.7")}});
    using std::chrono::milliseconds;
    device.start(monitor_network_interfaces(device.storage, {milliseconds(40), milliseconds(160)}));

    const std::string stopped =
        "error os network interfaces monitor stopped, restarting; this occurs on mac";
    ASSERT_TRUE(wait_until([&] { return log.count(stopped) >= 6; }));
    EXPECT_EQ(device.storage->interfaces(), NetworkInterfaces{eth});
    EXPECT_EQ(log.count("trace network interfaces changed [NetworkInterface { name: \"eth0\", "
                        "type_: Ethernet, inet: 10.0.0.5/24, default: Some(false) }]"),
              2u)
        << "at the first start and at the first restart";
    EXPECT_TRUE(log.has(
        "trace network interfaces changed [NetworkInterface { name: \"eth0\", type_: Ethernet, "
        "inet: 10.0.0.5/24, default: Some(false) }, NetworkInterface { name: \"wlan0\", type_: "
        "Wifi, inet: 192.168.1.7/24, default: Some(false) }]"));
    std::vector<std::chrono::steady_clock::time_point> ends;
    for (const auto& line : log.lines()) {
        if (line.text == stopped) ends.push_back(line.at);
    }
    // 40 ms after the stream that delivered, then 80, 160, 160, 160.
    const std::vector<long> least = {40, 80, 160, 160, 160};
    for (std::size_t i = 0; i < least.size(); ++i) {
        const auto gap = std::chrono::duration_cast<milliseconds>(ends[i + 1] - ends[i]).count();
        EXPECT_GE(gap, least[i]) << "restart " << i + 1;
    }
}

}  // namespace
}  // namespace tavirin::process
