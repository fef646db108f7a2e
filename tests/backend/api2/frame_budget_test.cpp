// The budget of unfinished frames: what it grants, and which frame gives up once it is spent.
#include "api2/frame_budget.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/task.hpp"

namespace tavirin::api2 {
namespace {

using namespace std::chrono_literals;

class FrameBudgetTest : public ::testing::Test {
protected:
    // The budget's clock, moved by hand.
    std::chrono::steady_clock::time_point now{};
    FrameBudget budget{FrameLimits{.held_bytes = 100, .clock = [this] { return now; }}};
    std::map<std::string, std::optional<FrameBudget::Share>> frames;

    FrameBudget::Share& open(const std::string& name) {
        return frames[name].emplace(budget.open());
    }
    bool grow(const std::string& name, std::size_t bytes) { return frames.at(name)->grow(bytes); }
    // Whether the frame has been told to give up: its ended() completes at once.
    bool ended(const std::string& name) {
        auto done = async::block_on(
            runtime.handle(),
            async::with_timeout(std::chrono::milliseconds(50), frames.at(name)->ended()));
        return done.ok() && done->has_value();
    }

    async::Runtime runtime{async::RuntimeOptions{.workers = 1, .blocking_threads = 1}};
};

TEST_F(FrameBudgetTest, FramesWithinTheBudgetHoldTheirBytesUntilTheyGo) {
    open("a");
    open("b");
    EXPECT_TRUE(grow("a", 40));
    EXPECT_TRUE(grow("b", 60));
    EXPECT_EQ(budget.held(), 100u);
    EXPECT_FALSE(ended("a"));
    EXPECT_FALSE(ended("b"));
    frames.erase("b");
    EXPECT_EQ(budget.held(), 40u);
    // Copies share the budget.
    FrameBudget copy = budget;
    auto c = copy.open();
    EXPECT_TRUE(c.grow(60));
    EXPECT_EQ(budget.held(), 100u);
}

// Past the budget, the unfinished frames whose bytes came slowest give up, slowest first, as
// many as it takes for the new bytes to fit; never a frame faster than the one that asks, nor
// a whole one. When that cannot make room, the asking frame gives up and nobody else does.
TEST_F(FrameBudgetTest, TheSlowestFramesGiveUpFirst) {
    struct Case {
        const char* what;
        std::string grower;  // which frame asks for more, ten seconds after the first began
        std::size_t bytes;
        bool granted;
        std::vector<std::string> given_up;
    };
    const Case cases[] = {
        // Two crawling frames came at 2.5 and about 3 bytes a second, a walking one at 5: a new
        // frame's bytes make the slowest give up, and only as many as it takes.
        {"one crawling frame", "new", 10, true, {"crawl 1"}},
        {"both crawling frames", "new", 40, true, {"crawl 1", "crawl 2"}},
        {"every unfinished frame", "new", 60, true, {"crawl 1", "crawl 2", "walk"}},
        // The whole frame keeps its bytes: without them the new ones cannot fit, so the new
        // frame gives up alone.
        {"more than the unfinished frames hold", "new", 81, false, {}},
        // An older frame that still comes faster than the crawling ones makes them give up too.
        {"a slower frame for a faster older one", "walk", 10, true, {"crawl 1"}},
        // Only the slower frames may make room: when they cannot, the asking one gives up.
        {"more than the slower frames hold", "walk", 60, false, {}},
        // The slowest frame asks: it gives up itself, and nobody else does.
        {"the slowest frame itself", "crawl 1", 6, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        frames.clear();
        now = {};
        open("crawl 1");
        open("whole");
        ASSERT_TRUE(grow("crawl 1", 25));
        ASSERT_TRUE(grow("whole", 20));  // slower still, but whole
        frames.at("whole")->whole();
        now += 2s;
        open("crawl 2");
        ASSERT_TRUE(grow("crawl 2", 25));
        now += 3s;
        open("walk");
        ASSERT_TRUE(grow("walk", 25));
        now += 5s;
        open("new");
        open("empty");  // holds nothing: frees nothing by ending

        EXPECT_EQ(grow(c.grower, c.bytes), c.granted);
        std::vector<std::string> given_up;
        for (const auto& [name, share] : frames) {
            if (ended(name)) given_up.push_back(name);
        }
        EXPECT_EQ(given_up, c.given_up);
        EXPECT_LE(budget.held(), 100u);
        // A frame that gave up gets nothing more, and its end hands back nothing twice.
        for (const auto& name : given_up) EXPECT_FALSE(grow(name, 1));
        const std::size_t held = budget.held();
        for (const auto& name : given_up) frames.erase(name);
        EXPECT_EQ(budget.held(), held);
    }
}

}  // namespace
}  // namespace tavirin::api2
