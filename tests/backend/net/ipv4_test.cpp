/*
 * Checks the arithmetic that turns an address and prefix length into a network and an inclusive
 * address range. The first test passes the computed network on to the range function; the second
 * gives the range function an address that is not on a network boundary.
 */
#include "net/ipv4.hpp"

#include <gtest/gtest.h>

namespace tavirin::net {
namespace {

using asio::ip::make_address_v4;

struct NetworkCase {
    const char* address;
    std::uint8_t prefix_len;
    const char* network;
    const char* last;
    // 64 bits, because a /0 range holds 4294967296 addresses, one more than 32 bits can count.
    std::uint64_t size;
};

TEST(Ipv4, NetworkAndHostRange) {
    // Prefix lengths above 32 act as /32 in the masking.
    const NetworkCase cases[] = {
        {"192.168.1.20", 24, "192.168.1.0", "192.168.1.255", 256},
        {"10.1.2.3", 8, "10.0.0.0", "10.255.255.255", 16777216},
        {"172.16.5.9", 16, "172.16.0.0", "172.16.255.255", 65536},
        {"192.0.2.7", 31, "192.0.2.6", "192.0.2.7", 2},
        {"192.0.2.7", 32, "192.0.2.7", "192.0.2.7", 1},
        {"192.0.2.7", 33, "192.0.2.7", "192.0.2.7", 1},
        {"192.0.2.7", 255, "192.0.2.7", "192.0.2.7", 1},
        {"203.0.113.77", 0, "0.0.0.0", "255.255.255.255", 4294967296},
        {"255.255.255.255", 1, "128.0.0.0", "255.255.255.255", 2147483648},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.address << "/" << int(c.prefix_len));
        auto network = ipv4_network(make_address_v4(c.address), c.prefix_len);
        EXPECT_EQ(network.address, make_address_v4(c.network));
        // The length comes back as given, even 33 or 255.
        EXPECT_EQ(network.prefix_len, c.prefix_len);
        auto range = ipv4_host_range(network.address, c.prefix_len);
        EXPECT_EQ(range.first, make_address_v4(c.network));
        EXPECT_EQ(range.last, make_address_v4(c.last));
        EXPECT_EQ(range.size(), c.size);
        EXPECT_TRUE(range.contains(make_address_v4(c.address)));
    }
}

TEST(Ipv4, HostRangeStartsAtTheGivenAddress) {
    // The range is not re-aligned: it runs from the address as given.
    auto range = ipv4_host_range(make_address_v4("192.0.2.9"), 29);
    // A /29 leaves three host bits: 9 with those bits set is 15, so the range runs from .9 to .15
    // and leaves out .8 of the same block.
    EXPECT_EQ(range.first, make_address_v4("192.0.2.9"));
    EXPECT_EQ(range.last, make_address_v4("192.0.2.15"));
    EXPECT_FALSE(range.contains(make_address_v4("192.0.2.8")));
    EXPECT_FALSE(range.contains(make_address_v4("192.0.2.16")));
}

}  // namespace
}  // namespace tavirin::net
