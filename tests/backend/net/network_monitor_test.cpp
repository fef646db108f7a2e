#include "net/network_monitor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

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

TEST(NetworkMonitor, StreamsFreshListsUntilTheDefaultRouteGoes) {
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
        auto ended = co_await async::with_timeout(10s, (*stream)->next());
        EXPECT_TRUE(ended && !*ended) << "the stream ends with the default route";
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

}  // namespace
}  // namespace tavirin::net
