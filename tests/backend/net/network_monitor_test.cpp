#include "net/network_monitor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "default_route_ns.hpp"
#include "net/interface_list.hpp"

namespace tavirin::net {
namespace {

using namespace std::chrono_literals;
using testing::inet;
using testing::namespace_with_default_route;
using testing::NetNs;

std::size_t thread_count() {
    std::error_code ec;
    auto tasks = std::filesystem::directory_iterator("/proc/self/task", ec);
    return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator{}));
}

// The runtime is made inside the namespace, so its workers (which read the lists) and the
// monitor thread see only the namespace's interfaces.
template <class F>
void run_in_namespace(const NetNs& ns, F scenario) {
    ns.run_inside([&] {
        async::Runtime runtime(async::RuntimeOptions{.workers = 2, .blocking_threads = 1});
        auto done = async::block_on(runtime.handle(), scenario());
        EXPECT_TRUE(done.ok());
    });
}

TEST(NetworkMonitor, StreamsFreshListsAndOutlivesTheDefaultRoute) {
    std::string why_not;
    auto ns = namespace_with_default_route(&why_not);
    if (!ns) GTEST_SKIP() << why_not;

    run_in_namespace(*ns, [&]() -> asio::awaitable<void> {
        auto start = list_network_interfaces();
        EXPECT_TRUE(start.ok());
        if (!start) co_return;
        auto stream = start_interface_monitor(*start);
        EXPECT_TRUE(stream.ok());
        if (!stream) co_return;

        EXPECT_TRUE(ns->ip("addr add 192.0.2.130/25 dev d0"));
        EXPECT_TRUE(ns->ip("addr del 192.0.2.1/24 dev d0"));
        auto changed = co_await async::with_timeout(10s, (*stream)->next());
        EXPECT_TRUE(changed && *changed);
        if (changed && *changed) {
            auto d0 = std::find_if((*changed)->begin(), (*changed)->end(),
                                   [](const auto& i) { return i.name == "d0"; });
            EXPECT_NE(d0, (*changed)->end());
            if (d0 != (*changed)->end()) {
                EXPECT_EQ(d0->inet, inet("192.0.2.130", 25));
                EXPECT_EQ(d0->default_, true);
            }
        }

        EXPECT_TRUE(ns->ip("route del default"));
        auto unmarked = co_await async::with_timeout(10s, (*stream)->next());
        EXPECT_TRUE(unmarked && *unmarked && (*unmarked)->size() == 1u &&
                    (*unmarked)->front().default_ == false)
            << "the link stays listed, no longer marked";
    });
}

TEST(NetworkMonitor, DroppingTheStreamStopsItsThread) {
    std::string why_not;
    auto ns = namespace_with_default_route(&why_not);
    if (!ns) GTEST_SKIP() << why_not;

    run_in_namespace(*ns, [&]() -> asio::awaitable<void> {
        for (const NetworkInterfaces& start :
             {NetworkInterfaces{}, NetworkInterfaces{{"d0", NetworkInterfaceType::Unknown,
                                                      inet("192.0.2.1", 24), true}}}) {
            const auto before = thread_count();
            auto stream = start_interface_monitor(start);
            EXPECT_TRUE(stream.ok());
            EXPECT_EQ(thread_count(), before + 1);
            stream = TaError::other("dropped");
            EXPECT_EQ(thread_count(), before) << "no monitor thread is left behind";
        }
        co_return;
    });
}

TEST(NetworkMonitor, EmptyStartEmitsAtTheFirstChange) {
    std::string why_not;
    auto ns = namespace_with_default_route(&why_not);
    if (!ns) GTEST_SKIP() << why_not;

    run_in_namespace(*ns, [&]() -> asio::awaitable<void> {
        auto stream = start_interface_monitor({});
        EXPECT_TRUE(stream.ok());
        if (!stream) co_return;
        EXPECT_TRUE(ns->ip("route add 192.0.2.128/25 via 192.0.2.254 dev d0"));
        auto changed = co_await async::with_timeout(10s, (*stream)->next());
        EXPECT_TRUE(changed && *changed && !(*changed)->empty());
    });
}

// Two links, eth0 listed first; the default route moves from one to the other after the
// monitor started from the list. The start is the link that carries the default route, so a
// move back to the first listed link is a change too.
TEST(NetworkMonitor, FollowsTheDefaultRouteToEitherLink) {
    struct Move {
        const char* from;
        const char* to;
    };
    for (const Move move : {Move{"d1", "eth0"}, Move{"eth0", "d1"}}) {
        SCOPED_TRACE(std::string(move.from) + " -> " + move.to);
        std::string why_not;
        auto ns = NetNs::create(&why_not);
        if (!ns) GTEST_SKIP() << why_not;
        ASSERT_TRUE(ns->ip("link set lo up") && ns->add_link("eth0") && ns->add_link("d1") &&
                    ns->ip("addr add 192.0.2.1/24 dev eth0") &&
                    ns->ip("addr add 198.51.100.1/24 dev d1") &&
                    ns->ip(std::string("route add default dev ") + move.from));

        run_in_namespace(*ns, [&]() -> asio::awaitable<void> {
            auto start = list_network_interfaces();
            EXPECT_TRUE(start && start->size() == 2u && start->front().name == "eth0");
            if (!start || start->size() != 2u) co_return;
            auto stream = start_interface_monitor(*start);
            EXPECT_TRUE(stream.ok());
            if (!stream) co_return;

            EXPECT_TRUE(ns->ip(std::string("route replace default dev ") + move.to));
            auto changed = co_await async::with_timeout(5s, (*stream)->next());
            EXPECT_TRUE(changed && *changed) << "the move was not reported";
            if (!changed || !*changed) co_return;
            for (const auto& interface : **changed) {
                EXPECT_EQ(interface.default_, interface.name == move.to) << interface.name;
            }
        });
    }
}

// The monitor started from the namespace's two links as listed now; none, with the failure
// recorded, when the listing or the start fails.
std::unique_ptr<InterfaceStream> monitor_from_two_links() {
    auto start = list_network_interfaces();
    EXPECT_TRUE(start && start->size() == 2u);
    if (!start) return nullptr;
    auto stream = start_interface_monitor(*start);
    EXPECT_TRUE(stream.ok());
    if (!stream) return nullptr;
    return std::move(*stream);
}

// The lists a stream gives until one satisfies `done` or `limit` passes; `last` is that one.
struct Followed {
    std::optional<NetworkInterfaces> last;
    bool ended = false;       // the stream ended
    bool empty_seen = false;  // a list without any link came
};

template <class Done>
asio::awaitable<Followed> follow_until(InterfaceStream& stream, Done done,
                                       std::chrono::steady_clock::duration limit = 5s) {
    Followed followed;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= decltype(left)::zero()) co_return followed;
        auto item = co_await async::with_timeout(left, stream.next());
        if (!item) co_return followed;
        if (!*item) {
            followed.ended = true;
            co_return followed;
        }
        followed.empty_seen = followed.empty_seen || (*item)->empty();
        const bool satisfied = done(**item);
        followed.last = std::move(**item);
        if (satisfied) co_return followed;
    }
}

const NetworkInterface* find_link(const NetworkInterfaces& list, std::string_view name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& i) { return i.name == name; });
    return it == list.end() ? nullptr : &*it;
}

std::string names(const std::optional<NetworkInterfaces>& list) {
    if (!list) return "no list";
    std::string text;
    for (const auto& i : *list) text += i.name + " " + inet_display(i.inet) + "; ";
    return text;
}

// d0 holds the default route; eth0 is a link of its own, as the Wi-Fi or Ethernet link that
// the ranking often selects over the default one. Each step changes the links and must give a
// list that shows it.
TEST(NetworkMonitor, FollowsEveryLinkNotOnlyTheDefaultOne) {
    std::string why_not;
    auto ns = namespace_with_default_route(&why_not);
    if (!ns) GTEST_SKIP() << why_not;
    ASSERT_TRUE(ns->add_link("eth0") && ns->ip("addr add 198.51.100.1/24 dev eth0"));

    struct Step {
        const char* what;
        std::vector<std::string> commands;
        std::function<bool(const NetworkInterfaces&)> shows;
    };
    auto eth0_at = [](const char* address, int prefix) {
        return [=](const NetworkInterfaces& list) {
            const auto* eth0 = find_link(list, "eth0");
            return eth0 != nullptr && eth0->inet == inet(address, prefix) &&
                   eth0->default_ == false;
        };
    };
    auto without = [](const char* name) {
        return [=](const NetworkInterfaces& list) {
            return find_link(list, name) == nullptr && find_link(list, "d0") != nullptr;
        };
    };
    const Step steps[] = {
        {"renumbered",
         // Another prefix: a second address of the same subnet would go with the first.
         {"addr add 198.51.100.7/25 dev eth0", "addr del 198.51.100.1/24 dev eth0"},
         eth0_at("198.51.100.7", 25)},
        {"down", {"link set eth0 down"}, without("eth0")},
        {"up", {"link set eth0 up"}, eth0_at("198.51.100.7", 25)},
        {"removed", {"link del eth0"}, without("eth0")},
        {"added",
         {"link add d2 type veth peer name d2p", "link set d2p up", "link set d2 up",
          "addr add 203.0.113.1/24 dev d2"},
         [](const NetworkInterfaces& list) {
             const auto* d2 = find_link(list, "d2");
             return d2 != nullptr && d2->inet == inet("203.0.113.1", 24);
         }},
    };

    run_in_namespace(*ns, [&]() -> asio::awaitable<void> {
        auto stream = monitor_from_two_links();
        if (!stream) co_return;
        // No SCOPED_TRACE: the coroutine may go on on another thread.
        for (const auto& step : steps) {
            for (const auto& command : step.commands) EXPECT_TRUE(ns->ip(command)) << command;
            auto followed = co_await follow_until(*stream, step.shows);
            EXPECT_TRUE(followed.last && step.shows(*followed.last))
                << step.what << ": no list showed it; last: " << names(followed.last)
                << (followed.ended ? " (the stream ended)" : "");
        }
    });
}

// A change is reported, and before the list is read the default route goes: both links are
// still up with their addresses, so the list shows both (none on the default route), never
// an empty list, and the stream goes on.
TEST(NetworkMonitor, TheDefaultRouteGoingBeforeTheListingKeepsTheLinks) {
    std::string why_not;
    auto ns = namespace_with_default_route(&why_not);
    if (!ns) GTEST_SKIP() << why_not;
    ASSERT_TRUE(ns->add_link("eth0") && ns->ip("addr add 198.51.100.1/24 dev eth0"));

    run_in_namespace(*ns, [&]() -> asio::awaitable<void> {
        auto stream = monitor_from_two_links();
        if (!stream) co_return;
        EXPECT_TRUE(ns->ip("route replace default dev eth0"));
        EXPECT_TRUE(ns->ip("route del default"));
        auto both_none_default = [](const NetworkInterfaces& list) {
            return list.size() == 2u && std::none_of(list.begin(), list.end(), [](const auto& i) {
                       return i.default_ == true;
                   });
        };
        auto followed = co_await follow_until(*stream, both_none_default);
        EXPECT_FALSE(followed.empty_seen) << "an empty list came while both links were up";
        EXPECT_FALSE(followed.ended) << "the stream ended";
        EXPECT_TRUE(followed.last && both_none_default(*followed.last))
            << "last: " << names(followed.last);
    });
}

}  // namespace
}  // namespace tavirin::net
