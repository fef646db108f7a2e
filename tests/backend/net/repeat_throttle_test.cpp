// A repeated failure is reported once, then at most once an interval, with the count of those
// held back in between.

#include "net/repeat_throttle.hpp"

#include <gtest/gtest.h>

namespace tavirin::net {
namespace {

using namespace std::chrono_literals;

TEST(RepeatThrottle, FirstThenAtMostOnceAnInterval) {
    RepeatThrottle throttle(60s);
    const auto start = RepeatThrottle::clock::time_point() + 1h;
    struct Case {
        std::chrono::milliseconds at;
        std::optional<std::size_t> reported;  // the held-back count, when reported
    };
    const Case cases[] = {
        {0ms, 0},
        {1ms, std::nullopt},
        {59'999ms, std::nullopt},
        {60s, 2},
        {60'001ms, std::nullopt},
        {200s, 1},
        {201s, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at.count());
        EXPECT_EQ(throttle.report(start + c.at), c.reported);
    }
}

}  // namespace
}  // namespace tavirin::net
