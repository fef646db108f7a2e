/*
 * Checks which interface name is taken from route table text in the Linux layout, and that the
 * live table can be read. The first test hands fixed texts straight to default_route_interface, so
 * its results do not depend on the machine's network. The second calls read_route_table and looks
 * only at how the text begins.
 */
#include "net/route_table.hpp"

#include <gtest/gtest.h>

namespace tavirin::net {
namespace {

// Two default routes (a VPN-less laptop on wired and wireless); the wired one is listed first.
constexpr const char* two_defaults =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "enp3s0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "enp3s0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "wlp2s0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "wlp2s0\t0000000A\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n";

TEST(RouteTable, DefaultInterfaceIsThatOfTheFirstDefaultRow) {
    struct Case {
        const char* label;
        std::string text;
        // Empty when no row is a default route, which includes a table without rows and an empty
        // text.
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"two default rows", two_defaults, "enp3s0"},
        // Metric is not looked at: table order decides.
        {"first default has the higher metric",
         "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
         "wlp2s0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\n"
         "enp3s0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\n",
         "wlp2s0"},
        // A VPN that routes everything through two half routes (0.0.0.0/1 and 128.0.0.0/1)
        // holds no default route: only a row of prefix length 0 is one.
        {"two half routes before the default row",
         "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
         "tun0\t00000000\t0100400A\t0003\t0\t0\t0\t00000080\n"
         "tun0\t00000080\t0100400A\t0003\t0\t0\t0\t00000080\n"
         "br0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\n",
         "br0"},
        {"only half routes",
         "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
         "tun0\t00000000\t0100400A\t0003\t0\t0\t0\t00000080\n"
         "tun0\t00000080\t0100400A\t0003\t0\t0\t0\t00000080\n",
         std::nullopt},
        {"no default row",
         "Iface\tDestination\tGateway\tFlags\n"
         "enp3s0\t0001A8C0\t00000000\t0001\n",
         std::nullopt},
        {"only the header", "Iface\tDestination\tGateway\tFlags\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"no trailing newline",
         "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
         "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000",
         "eth0"},
        {"short rows are skipped",
         "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
         "broken\n"
         "eth2\t00000000\n"
         "eth1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\n",
         "eth1"},
    };
    for (const auto& c : cases) {
        // A mismatch does not end the loop, so the label tells which table it came from.
        EXPECT_EQ(default_route_interface(c.text), c.expected) << c.label;
    }
}

TEST(RouteTable, ReadsThisThreadsTable) {
    auto table = read_route_table();
    ASSERT_TRUE(table.ok());
    // Rows differ between machines, so only the header's first word is compared.
    EXPECT_TRUE(table->starts_with("Iface")) << *table;
}

}  // namespace
}  // namespace tavirin::net
