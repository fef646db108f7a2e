// The one bound on open receives of all devices: past it the address holding the most gives up
// first, its own offer refused, that of an address holding at least two fewer making its oldest
// receive give up.
#include "core/open_receives.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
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
        {"one fewer than the most: the place would only swap", {1, 1, 2}, 2, false, -1},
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
    auto receives = std::make_shared<OpenReceives>(3);
    std::optional<OpenReceives::Place> first = receives->admit(host(1));
    std::optional<OpenReceives::Place> second = receives->admit(host(1));
    std::optional<OpenReceives::Place> third = receives->admit(host(1));
    auto honest = receives->admit(host(2));
    ASSERT_TRUE(honest);
    EXPECT_TRUE(first->give_up().fired());
    // The next honest offer asks the flooding host's next receive, not the one already going.
    auto again = receives->admit(host(3));
    ASSERT_TRUE(again);
    EXPECT_TRUE(second->give_up().fired());
    EXPECT_FALSE(third->give_up().fired());
    // Both have gone: the bound holds one receive of each host. Another offer, of theirs or of a
    // fourth host, would only move the imbalance: it is refused and nobody gives up.
    first.reset();
    second.reset();
    EXPECT_FALSE(receives->admit(host(2)));
    EXPECT_FALSE(receives->admit(host(4)));
    for (const auto* place : {&*third, &*honest, &*again}) EXPECT_FALSE(place->give_up().fired());
    // A place that frees is anyone's.
    third.reset();
    EXPECT_TRUE(receives->admit(host(4)));
}

// Devices whose sends outnumber the bound each offer again, at once, what gave up or was
// refused (as their senders do once an attempt ends), with no receive ever ending on its own:
// the give-ups stop, and the places end shared out evenly.
TEST(OpenReceives, ReOffersOfWhatGaveUpEndInFairSharesWithoutEndlessGiveUps) {
    struct Case {
        const char* name;
        std::size_t bound;
        std::vector<std::size_t> wanted;  // per host: the sends it keeps open at most
    };
    const Case cases[] = {
        {"five devices of sixteen", 64, std::vector<std::size_t>(5, 16)},
        {"thirty devices of three", 64, std::vector<std::size_t>(30, 3)},
        {"a flooding host beside three devices", 64, {200, 16, 16, 16}},
        {"one that wants few beside two that want many", 10, {2, 16, 16}},
    };
    constexpr int offers = 1'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto receives = std::make_shared<OpenReceives>(c.bound);
        // Lists: a place cannot be assigned, only moved in and dropped.
        std::vector<std::list<OpenReceives::Place>> held(c.wanted.size());
        int give_ups = 0;
        int late_give_ups = 0;  // in the second half of the offers
        int made = 0;
        for (int round = 0; made < offers; ++round) {
            for (std::size_t h = 0; h < held.size() && made < offers; ++h) {
                if (held[h].size() >= c.wanted[h]) continue;
                ++made;
                if (auto place = receives->admit(host(static_cast<int>(h) + 1)))
                    held[h].push_back(std::move(*place));
                // A receive told to give up ends at once, and frees its place.
                for (auto& places : held) {
                    const auto gone = std::erase_if(
                        places, [](const OpenReceives::Place& p) { return p.give_up().fired(); });
                    give_ups += static_cast<int>(gone);
                    if (made > offers / 2) late_give_ups += static_cast<int>(gone);
                }
            }
        }
        EXPECT_EQ(late_give_ups, 0) << give_ups << " give-ups in all";
        EXPECT_LE(give_ups, static_cast<int>(c.bound));
        // Every host that wants more than it holds holds at least as many as any other, less one.
        std::size_t total = 0;
        std::size_t most = 0;
        for (const auto& places : held) {
            total += places.size();
            most = std::max(most, places.size());
        }
        EXPECT_EQ(total, c.bound);
        for (std::size_t h = 0; h < held.size(); ++h) {
            if (held[h].size() < c.wanted[h]) {
                EXPECT_GE(held[h].size() + 1, most) << "host " << h;
            }
        }
    }
}

// The `n`th address of a host that greets from as many addresses as it likes (198.18.0.0/15).
asio::ip::address address(std::uint32_t n) {
    return asio::ip::address_v4(0xC612'0000 + n);
}

// A host that greets from as many addresses as there are places, each holding one receive open
// for good, keeps nobody out: an honest device's offer, made at every step, gets a place within
// a bound. So it does beside a host of twice as many addresses that offers from every address
// without a place at every step, before the honest device: the place goes to the next address
// in the round, not to the fastest. And beside a host of more addresses than the places and the
// waiting list hold together, all offering since before the honest device: its wait is a turn,
// and a turn more for each bound's worth of addresses ahead of it in the round (between the
// last address that took a place and it), however many come after. Once in, the honest
// receive keeps its place a turn.
TEST(OpenReceives, AnHonestOfferGetsAPlaceWithinABoundHoweverManyAddressesHoldOne) {
    using namespace std::chrono_literals;
    const auto turn = std::chrono::duration_cast<std::chrono::seconds>(OpenReceives::turn);
    struct Case {
        const char* name;
        std::size_t bound;
        std::uint32_t addresses;     // of the flooding host, each holding one receive for as long
                                     // as it may: 1, 2, ... leaving out the honest device's
        std::uint32_t honest;        // the honest device's address
        std::chrono::seconds every;  // between two offers of one address
        std::chrono::seconds within;
    };
    constexpr auto more_than_remembered =
        static_cast<std::uint32_t>(OpenReceives::most_waiting + 100);
    const Case cases[] = {
        {"as many addresses as places, each holding one", 64, 64, 250, 1s, turn + 1s},
        {"twice as many, re-offering at every step", 64, 128, 250, 1s, 2 * turn + 1s},
        // The first 4 take the free places; the 8 below the honest address are two turns' worth
        // ahead of it in the round, and it takes its place in the third. (A small bound keeps
        // the offers of so many addresses few.)
        {"more than the places and the waiting list hold, two bounds' worth ahead in the round", 4,
         more_than_remembered, 13, 4s, 3 * turn + 4s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto receives = std::make_shared<OpenReceives>(c.bound);
        const auto start = OpenReceives::Clock::now();
        std::vector<std::optional<OpenReceives::Place>> flood(c.addresses);
        auto flood_address = [&](std::size_t i) {
            const auto n = static_cast<std::uint32_t>(i) + 1;
            return address(n < c.honest ? n : n + 1);
        };
        std::optional<OpenReceives::Place> honest;
        std::optional<std::chrono::seconds> admitted;
        std::chrono::seconds t{0};
        for (; t <= c.within + turn; t += c.every) {
            const auto now = start + t;
            // The host's receives end only when told to give up, and it offers at once again.
            for (std::size_t i = 0; i < flood.size(); ++i) {
                if (flood[i] && flood[i]->give_up().fired()) flood[i].reset();
                if (flood[i]) continue;
                if (auto place = receives->admit(flood_address(i), now))
                    flood[i].emplace(std::move(*place));
            }
            if (!honest) {
                if (auto place = receives->admit(address(c.honest), now)) {
                    honest.emplace(std::move(*place));
                    admitted = t;
                }
            } else {
                if (t >= *admitted + turn) break;
                ASSERT_FALSE(honest->give_up().fired())
                    << "within a turn, at " << t.count() << " s";
            }
        }
        ASSERT_TRUE(admitted) << "the honest device is still refused after " << t.count() << " s";
        EXPECT_LE(*admitted, c.within);
    }
}

constexpr auto turn_seconds = std::chrono::duration_cast<std::chrono::seconds>(OpenReceives::turn);
constexpr auto pause_seconds =
    std::chrono::duration_cast<std::chrono::seconds>(OpenReceives::longest_pause);

// One address of a host, in simulated time: it offers at `first` and every `every` after (never
// again when zero) while it holds no place, and its receive ends only when told to give up.
struct Offering {
    asio::ip::address from;
    std::chrono::seconds first;
    std::chrono::seconds every{0};
};

// Whether an honest device at `honest` gets a place within what the round promises it with
// `ahead` addresses before it in the round: a turn and a pause, and as much more for each
// bound's worth of them. It offers from the start and again every pause, each time after the
// host's offers of that second (made in the order given).
::testing::AssertionResult admitted_as_promised(std::size_t bound,
                                                const std::vector<Offering>& host,
                                                const asio::ip::address& honest,
                                                std::size_t ahead) {
    using namespace std::chrono_literals;
    const auto within = static_cast<int>(ahead / bound + 1) * (turn_seconds + pause_seconds);
    const auto limit = within + 10 * turn_seconds;
    auto receives = std::make_shared<OpenReceives>(bound);
    const auto start = OpenReceives::Clock::now();
    std::vector<std::optional<OpenReceives::Place>> held(host.size());
    for (std::chrono::seconds t{0}; t <= limit; t += 1s) {
        for (std::size_t i = 0; i < host.size(); ++i) {
            const Offering& o = host[i];
            if (held[i] && held[i]->give_up().fired()) held[i].reset();
            const bool offers =
                t == o.first || (o.every > 0s && t > o.first && (t - o.first) % o.every == 0s);
            if (held[i] || !offers) continue;
            if (auto place = receives->admit(o.from, start + t)) held[i].emplace(std::move(*place));
        }
        if (t % pause_seconds != 0s || !receives->admit(honest, start + t)) continue;
        if (t <= within) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "promised a place within " << within.count()
                                             << " s, got it at " << t.count() << " s";
    }
    return ::testing::AssertionFailure() << "promised a place within " << within.count()
                                         << " s, still refused after " << limit.count() << " s";
}

// A host holds every place with addresses after the honest device's and offers once from each
// of many addresses before it: each counts as waiting for a while, but none holds the round
// past the bound. One that offers just as the one before stops counting as waiting does not
// keep the places from moving; a burst of them is called, and passed once they have stopped.
TEST(OpenReceives, AddressesThatOfferOnceEachDoNotHoldTheRoundPastTheBound) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::uint32_t addresses;  // before the honest device's, each offering once
        std::uint32_t at_once;    // in the same second
        std::chrono::seconds apart;
    };
    const Case cases[] = {
        {"one after another, each as long as it counts as waiting", 30, 1, 15s},
        {"five a second", 320, 5, 1s},
    };
    constexpr std::size_t bound = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Offering> host;
        for (std::uint32_t n = 0; n < bound; ++n)
            host.push_back({address(20'000 + n), 0s, pause_seconds});
        for (std::uint32_t n = 0; n < c.addresses; ++n)
            host.push_back({address(1 + n), static_cast<int>(n / c.at_once) * c.apart});
        EXPECT_TRUE(admitted_as_promised(bound, host, address(10'000), c.addresses));
    }
}

// A host keeps the waiting list full with addresses before the honest device's (4,196 of them;
// 128 after it, half of which hold every place), each offering once a turn, shortly before the
// places move, so that they have stopped waiting when the turn comes, or soon after. The list
// forgets them before the honest device, which has offered since, and the round calls it in its
// turn instead of passing it for the addresses after it.
TEST(OpenReceives, AHostThatKeepsTheWaitingListFullSkipsNoHonestDevice) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::chrono::seconds before_turn;  // when the addresses before the honest device offer
    };
    const Case cases[] = {
        {"stopped waiting when the turn comes", 16s},
        {"called in the turn, and passed once stopped", 4s},
    };
    constexpr std::size_t bound = 64;
    constexpr auto before = static_cast<std::uint32_t>(OpenReceives::most_waiting + 100);
    constexpr std::uint32_t after = 2 * bound;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Offering> host;
        for (std::uint32_t n = 1; n <= before; ++n)
            host.push_back({address(n), turn_seconds - c.before_turn, turn_seconds});
        for (std::uint32_t n = 1; n <= after; ++n)
            host.push_back({address(before + 1 + n), 0s, pause_seconds});
        EXPECT_TRUE(admitted_as_promised(bound, host, address(before + 1), before));
    }
}

// Devices that each offer again every pause, all in the same second in the reverse order of
// their addresses, so that each next one in the round has offered just before the one ahead of
// it takes its place: the places that have had their turn go to as many addresses at once, not
// one a pause, so that a turn moves every place.
TEST(OpenReceives, PlacesThatHaveHadTheirTurnMoveTogetherWhateverOrderTheAddressesOfferIn) {
    using namespace std::chrono_literals;
    constexpr std::size_t bound = 64;
    constexpr std::uint32_t devices = 200;  // before the honest device's
    std::vector<Offering> host;
    for (std::uint32_t n = devices; n >= 1; --n) host.push_back({address(n), 0s, pause_seconds});
    EXPECT_TRUE(admitted_as_promised(bound, host, address(devices + 1), devices));
}

}  // namespace
}  // namespace tavirin::transfer
