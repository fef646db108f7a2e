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

const asio::ip::address flooder = asio::ip::make_address("192.0.2.66");
const asio::ip::address peer = asio::ip::make_address("192.0.2.7");

class FrameBudgetTest : public ::testing::Test {
protected:
    FrameBudget budget{FrameLimits{.held_bytes = 100}};
    std::map<std::string, std::optional<FrameBudget::Share>> frames;

    FrameBudget::Share& open(const std::string& name, const asio::ip::address& from) {
        return frames[name].emplace(budget.open(from));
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
    open("a", peer);
    open("b", flooder);
    EXPECT_TRUE(grow("a", 40));
    EXPECT_TRUE(grow("b", 60));
    EXPECT_EQ(budget.held(), 100u);
    EXPECT_FALSE(ended("a"));
    EXPECT_FALSE(ended("b"));
    frames.erase("b");
    EXPECT_EQ(budget.held(), 40u);
    // Copies share the budget.
    FrameBudget copy = budget;
    auto c = copy.open(flooder);
    EXPECT_TRUE(c.grow(60));
    EXPECT_EQ(budget.held(), 100u);
}

// Past the budget, the address holding the most bytes gives up its oldest frames until the
// new bytes fit; the frames of other addresses keep theirs.
TEST_F(FrameBudgetTest, TheAddressHoldingTheMostGivesUpItsOldestFirst) {
    struct Case {
        const char* what;
        std::string grower;  // which frame asks for more
        std::size_t bytes;
        bool granted;
        std::vector<std::string> given_up;
    };
    const Case cases[] = {
        // The flooder's three frames hold 75, the peer's 20: the peer's next bytes make the
        // flooder's oldest give up, and only as many as it takes.
        {"another address holds the most", "peer", 10, true, {"flood 1"}},
        // The flooder's newest frame asks: its oldest ones give up for it, as many as it takes.
        {"an older frame of the asking address", "flood 3", 10, true, {"flood 1"}},
        {"two older frames of the asking address", "flood 3", 40, true, {"flood 1", "flood 2"}},
        // The asking frame is the oldest of the address that holds the most: it gives up
        // itself, and nobody else does.
        {"the oldest frame of the flooder itself", "flood 1", 10, false, {}},
        // The peer holds the most once its own new bytes count.
        {"the asking frame of another address", "peer", 80, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        frames.clear();
        open("flood 1", flooder);
        open("peer", peer);
        open("flood 2", flooder);
        open("flood 3", flooder);
        open("empty", flooder);  // holds nothing: frees nothing by ending
        ASSERT_TRUE(grow("flood 1", 25));
        ASSERT_TRUE(grow("peer", 20));
        ASSERT_TRUE(grow("flood 2", 25));
        ASSERT_TRUE(grow("flood 3", 25));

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
