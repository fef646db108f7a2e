// The one bound on open receives of all devices: past it the address holding the most gives up
// first, its own offer refused, another's making its oldest receive give up.
#include "core/open_receives.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavirin::transfer {
namespace {

asio::ip::address host(int n) {
    return asio::ip::make_address("192.0.2." + std::to_string(n));
}

TEST(OpenReceives, PastTheBoundTheAddressHoldingTheMostGivesUpFirst) {
    struct Case {
        const char* name;
        std::vector<int> open;  // the hosts of the open receives, oldest first
        int from;               // the host of the new offer
        bool admitted;
        int gives_up;  // the place (index into open) told to give up; -1: none
    };
    const Case cases[] = {
        {"below the bound", {1, 1}, 1, true, -1},
        {"the flooding host's own offer", {1, 1, 2}, 1, false, -1},
        {"another host's offer", {1, 1, 2}, 3, true, 0},
        {"the oldest of the host holding the most", {2, 1, 1}, 3, true, 1},
        {"as many as the most", {1, 2, 3}, 3, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t bound = c.open.size() == 2 ? 3 : c.open.size();
        auto receives = std::make_shared<OpenReceives>(bound);
        std::vector<OpenReceives::Place> places;
        for (int h : c.open) places.push_back(*receives->admit(host(h)));
        auto place = receives->admit(host(c.from));
        EXPECT_EQ(place.has_value(), c.admitted);
        for (std::size_t i = 0; i < places.size(); ++i)
            EXPECT_EQ(places[i].give_up().fired(), static_cast<int>(i) == c.gives_up) << i;
    }
}

TEST(OpenReceives, APlaceGivingUpIsAskedOnceAndFreesItsPlaceWhenItGoes) {
    auto receives = std::make_shared<OpenReceives>(2);
    std::optional<OpenReceives::Place> first = receives->admit(host(1));
    std::optional<OpenReceives::Place> second = receives->admit(host(1));
    auto honest = receives->admit(host(2));
    ASSERT_TRUE(honest);
    EXPECT_TRUE(first->give_up().fired());
    // The next honest offer asks the flooding host's other receive, not the one already going.
    auto again = receives->admit(host(3));
    ASSERT_TRUE(again);
    EXPECT_TRUE(second->give_up().fired());
    // Both have gone: the bound holds the two honest ones; a third host's offer is admitted
    // only by making one of them give up.
    first.reset();
    second.reset();
    EXPECT_FALSE(receives->admit(host(2)));
    auto third = receives->admit(host(4));
    ASSERT_TRUE(third);
    EXPECT_TRUE(honest->give_up().fired());
}

}  // namespace
}  // namespace tavirin::transfer
