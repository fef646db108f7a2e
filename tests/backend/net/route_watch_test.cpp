#include "net/route_watch.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ta_error.hpp"
#include "default_route_ns.hpp"
#include "net/interface_list.hpp"
#include "support/wait.hpp"

namespace tavirin::net {
namespace {

using namespace std::chrono_literals;
using testing::inet;
using testing::namespace_with_default_route;

using test_support::wait_until;

// What the watch hands over, and whether it ended; waited on with a deadline.
class Recorder {
public:
    // Stands in for the listing when set before the watch starts.
    std::function<Result<NetworkInterfaces>()> list;

    RouteWatchHooks hooks() {
        return {[this](const NetworkInterfaces& value) {
                    std::lock_guard lock(mutex_);
                    values_.push_back(value);
                    changed_.notify_all();
                },
                [this] {
                    std::lock_guard lock(mutex_);
                    return reader_gone_;
                },
                [this] { return list ? list() : list_network_interfaces(); }};
    }
    void finish() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    void leave() {
        std::lock_guard lock(mutex_);
        reader_gone_ = true;
    }
    bool wait_values(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return values_.size() >= count; });
    }
    bool wait_end() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return ended_; });
    }
    std::vector<NetworkInterfaces> values() {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<NetworkInterfaces> values_;
    bool reader_gone_ = false;
    bool ended_ = false;
};

// watch_interfaces from `start` on a thread of its own, over notices opened for it; it is
// stopped, if it has not ended by itself, and joined at the latest when this goes.
class WatchThread {
public:
    explicit WatchThread(NetworkInterfaces start,
                         std::function<Result<NetworkInterfaces>()> list = {})
        : events_(RouteEvents::open()), stop_(StopFlag::make()) {
        if (!opened()) return;
        recorder.list = std::move(list);
        thread_ = std::thread([this, start = std::move(start)] {
            tid_ = ::syscall(SYS_gettid);
            watch_interfaces(*events_, start, **stop_, recorder.hooks(), 50ms);
            recorder.finish();
        });
    }
    ~WatchThread() { join(); }
    WatchThread(const WatchThread&) = delete;
    WatchThread& operator=(const WatchThread&) = delete;

    // Whether the notices and the stop flag opened: only then does the watch run.
    bool opened() const { return events_.ok() && stop_.ok(); }
    std::string why_not() const {
        if (!events_.ok()) return events_.error().text();
        return stop_.ok() ? "" : stop_.error().text();
    }
    void stop() { (*stop_)->request(); }
    void join() {
        if (!thread_.joinable()) return;
        stop();
        thread_.join();
    }
    // The watch's thread id once it runs, else 0.
    long tid() const { return tid_; }

    Recorder recorder;

private:
    Result<RouteEvents> events_;
    Result<std::shared_ptr<StopFlag>> stop_;
    std::atomic<long> tid_{0};
    std::thread thread_;
};

NetworkInterfaces d0_at(const char* address, int prefix, bool default_route = true) {
    return {{"d0", NetworkInterfaceType::Unknown, inet(address, prefix), default_route}};
}

// The type comes from /sys/class/net, which shows another namespace: it is left out of the
// comparisons.
NetworkInterfaces without_types(NetworkInterfaces list) {
    for (auto& interface : list) interface.type_ = NetworkInterfaceType::Unknown;
    return list;
}

std::vector<NetworkInterfaces> without_types(std::vector<NetworkInterfaces> lists) {
    for (auto& list : lists) list = without_types(std::move(list));
    return lists;
}

TEST(RouteWatch, ReportsEachNewListAndOutlivesTheDefaultRoute) {
    std::string why_not;
    auto ns = namespace_with_default_route(&why_not);
    if (!ns) GTEST_SKIP() << why_not;

    ns->run_inside([&] {
        auto initial = list_network_interfaces();
        ASSERT_TRUE(initial.ok()) << initial.error().text();
        ASSERT_EQ(without_types(*initial), d0_at("192.0.2.1", 24));
        WatchThread watch(*initial);
        ASSERT_TRUE(watch.opened()) << watch.why_not();

        // A second address after the first changes nothing; removing the first moves the inet.
        ASSERT_TRUE(ns->ip("addr add 192.0.2.130/25 dev d0"));
        ASSERT_TRUE(ns->ip("addr del 192.0.2.1/24 dev d0"));
        EXPECT_TRUE(watch.recorder.wait_values(1));
        // The prefix alone.
        ASSERT_TRUE(ns->ip("addr add 192.0.2.130/26 dev d0"));
        ASSERT_TRUE(ns->ip("addr del 192.0.2.130/25 dev d0"));
        EXPECT_TRUE(watch.recorder.wait_values(2));
        // Without a default route the link is still listed, no longer marked.
        ASSERT_TRUE(ns->ip("route del default"));
        EXPECT_TRUE(watch.recorder.wait_values(3));
        watch.join();

        const std::vector<NetworkInterfaces> expected = {
            d0_at("192.0.2.130", 25), d0_at("192.0.2.130", 26), d0_at("192.0.2.130", 26, false)};
        EXPECT_EQ(without_types(watch.recorder.values()), expected);
    });
}

// The times a thread of this process gave up the processor of its own accord: each time it
// went to sleep, so an unchanged count means it did not wake.
long voluntary_switches(long tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
    return -1;
}

// Whether a thread of this process is asleep ("S" in its stat line).
bool sleeping(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto end_of_name = line.rfind(')');
    return end_of_name != std::string::npos && line.compare(end_of_name, 4, ") S ") == 0;
}

// Between notices the watch sleeps: an idle back end does not wake. The links' own notices
// count: a link taken down leaves the list.
TEST(RouteWatch, SleepsUntilANoticeAndSeesALinkGoDown) {
    std::string why_not;
    auto ns = namespace_with_default_route(&why_not);
    if (!ns) GTEST_SKIP() << why_not;

    ns->run_inside([&] {
        auto initial = list_network_interfaces();
        ASSERT_TRUE(initial.ok()) << initial.error().text();
        WatchThread watch(*initial);
        ASSERT_TRUE(watch.opened()) << watch.why_not();
        EXPECT_TRUE(wait_until([&] { return watch.tid() != 0 && sleeping(watch.tid()); }));
        const long asleep = voluntary_switches(watch.tid());
        EXPECT_FALSE(wait_until([&] { return voluntary_switches(watch.tid()) != asleep; },
                                std::chrono::milliseconds(400)))
            << "the watch woke without a notice";

        EXPECT_TRUE(ns->ip("link set d0 down"));
        EXPECT_TRUE(watch.recorder.wait_values(1)) << "the link went down unseen";
        watch.join();
        EXPECT_EQ(watch.recorder.values(), std::vector<NetworkInterfaces>{NetworkInterfaces{}});
    });
}

TEST(RouteWatch, FirstChangeComparesWithTheGivenStart) {
    std::string why_not;
    auto ns = namespace_with_default_route(&why_not);
    if (!ns) GTEST_SKIP() << why_not;

    ns->run_inside([&] {
        // The start is not the list as it is: the first notice emits though nothing moved.
        WatchThread watch(d0_at("192.0.2.77", 24));
        ASSERT_TRUE(watch.opened()) << watch.why_not();
        ASSERT_TRUE(ns->ip("route add 192.0.2.128/25 via 192.0.2.254 dev d0"));
        EXPECT_TRUE(watch.recorder.wait_values(1));
        watch.stop();
        EXPECT_TRUE(watch.recorder.wait_end());
        watch.join();
        EXPECT_EQ(without_types(watch.recorder.values()),
                  std::vector<NetworkInterfaces>{d0_at("192.0.2.1", 24)});
    });
}

// A listing that fails offers nothing, so the reader keeps the last good list; it is tried
// again without waiting for another notice.
TEST(RouteWatch, AFailedListingKeepsTheLastListAndIsTriedAgain) {
    std::string why_not;
    auto ns = namespace_with_default_route(&why_not);
    if (!ns) GTEST_SKIP() << why_not;

    ns->run_inside([&] {
        std::atomic<int> listings = 0;
        WatchThread watch(d0_at("192.0.2.1", 24), [&]() -> Result<NetworkInterfaces> {
            if (listings++ == 0) return TaError::other("the first listing fails");
            return d0_at("192.0.2.9", 24);
        });
        ASSERT_TRUE(watch.opened()) << watch.why_not();
        ASSERT_TRUE(ns->ip("route add 192.0.2.128/25 via 192.0.2.254 dev d0"));
        EXPECT_TRUE(watch.recorder.wait_values(1)) << "never tried again";
        watch.join();
        EXPECT_GE(listings, 2);
        EXPECT_EQ(watch.recorder.values(), std::vector<NetworkInterfaces>{d0_at("192.0.2.9", 24)});
    });
}

TEST(RouteWatch, EndsWhenTheReaderLeavesOrStopIsAsked) {
    std::string why_not;
    auto ns = namespace_with_default_route(&why_not);
    if (!ns) GTEST_SKIP() << why_not;

    ns->run_inside([&] {
        for (bool by_reader : {true, false}) {
            WatchThread watch(d0_at("192.0.2.1", 24));
            ASSERT_TRUE(watch.opened()) << watch.why_not();
            if (by_reader) {
                // Seen at the next wake-up: the watch does not wake to look.
                watch.recorder.leave();
                EXPECT_TRUE(ns->ip("route add 192.0.2.128/25 via 192.0.2.254 dev d0"));
            } else {
                watch.stop();
            }
            EXPECT_TRUE(watch.recorder.wait_end()) << (by_reader ? "reader gone" : "stop");
        }
    });
}

}  // namespace
}  // namespace tavirin::net
