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
    RouteWatchHooks hooks() {
        return {[this](const Ipv4Inet& value) {
                    std::lock_guard lock(mutex_);
                    values_.push_back(value);
                    changed_.notify_all();
                },
                [this] {
                    std::lock_guard lock(mutex_);
                    return reader_gone_;
                }};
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
    std::vector<Ipv4Inet> values() {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Ipv4Inet> values_;
    bool reader_gone_ = false;
    bool ended_ = false;
};

// watch_default_route from `start` on a thread of its own, over notices opened for it; it is
// stopped, if it has not ended by itself, and joined at the latest when this goes.
class WatchThread {
public:
    explicit WatchThread(Ipv4Inet start) : events_(RouteEvents::open()), stop_(StopFlag::make()) {
        if (!opened()) return;
        thread_ = std::thread([this, start] {
            tid_ = ::syscall(SYS_gettid);
            watch_default_route(*events_, start, **stop_, recorder.hooks());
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

TEST(RouteWatch, ReportsAddressAndPrefixChangesAndEndsWithTheDefaultRoute) {
    std::string why_not;
    auto ns = namespace_with_default_route(&why_not);
    if (!ns) GTEST_SKIP() << why_not;

    ns->run_inside([&] {
        auto initial = default_interface();
        ASSERT_TRUE(initial.ok()) << initial.error().text();
        ASSERT_EQ(*initial, inet("192.0.2.1", 24));
        WatchThread watch(**initial);
        ASSERT_TRUE(watch.opened()) << watch.why_not();

        // A second address after the first changes nothing; removing the first moves the inet.
        ASSERT_TRUE(ns->ip("addr add 192.0.2.130/25 dev d0"));
        ASSERT_TRUE(ns->ip("addr del 192.0.2.1/24 dev d0"));
        EXPECT_TRUE(watch.recorder.wait_values(1));
        // The prefix alone.
        ASSERT_TRUE(ns->ip("addr add 192.0.2.130/26 dev d0"));
        ASSERT_TRUE(ns->ip("addr del 192.0.2.130/25 dev d0"));
        EXPECT_TRUE(watch.recorder.wait_values(2));
        ASSERT_TRUE(ns->ip("route del default"));
        EXPECT_TRUE(watch.recorder.wait_end());
        watch.join();

        const std::vector<Ipv4Inet> expected = {inet("192.0.2.130", 25), inet("192.0.2.130", 26)};
        EXPECT_EQ(watch.recorder.values(), expected);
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
// count: taking the link down flushes its routes without a route notice.
TEST(RouteWatch, SleepsUntilANoticeAndSeesALinkGoDown) {
    std::string why_not;
    auto ns = namespace_with_default_route(&why_not);
    if (!ns) GTEST_SKIP() << why_not;

    ns->run_inside([&] {
        WatchThread watch(inet("192.0.2.1", 24));
        ASSERT_TRUE(watch.opened()) << watch.why_not();
        EXPECT_TRUE(wait_until([&] { return watch.tid() != 0 && sleeping(watch.tid()); }));
        const long asleep = voluntary_switches(watch.tid());
        EXPECT_FALSE(wait_until([&] { return voluntary_switches(watch.tid()) != asleep; },
                                std::chrono::milliseconds(400)))
            << "the watch woke without a notice";

        EXPECT_TRUE(ns->ip("link set d0 down"));
        EXPECT_TRUE(watch.recorder.wait_end()) << "the default route went with the link";
        watch.join();
        EXPECT_TRUE(watch.recorder.values().empty());
    });
}

TEST(RouteWatch, FirstChangeComparesWithTheGivenStart) {
    std::string why_not;
    auto ns = namespace_with_default_route(&why_not);
    if (!ns) GTEST_SKIP() << why_not;

    ns->run_inside([&] {
        // The start is not the default interface: the first notice emits though it did not move.
        WatchThread watch(inet("192.0.2.77", 24));
        ASSERT_TRUE(watch.opened()) << watch.why_not();
        ASSERT_TRUE(ns->ip("route add 192.0.2.128/25 via 192.0.2.254 dev d0"));
        EXPECT_TRUE(watch.recorder.wait_values(1));
        watch.stop();
        EXPECT_TRUE(watch.recorder.wait_end());
        watch.join();
        EXPECT_EQ(watch.recorder.values(), std::vector<Ipv4Inet>{inet("192.0.2.1", 24)});
    });
}

TEST(RouteWatch, EndsWhenTheReaderLeavesOrStopIsAsked) {
    std::string why_not;
    auto ns = namespace_with_default_route(&why_not);
    if (!ns) GTEST_SKIP() << why_not;

    ns->run_inside([&] {
        for (bool by_reader : {true, false}) {
            WatchThread watch(inet("192.0.2.1", 24));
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
