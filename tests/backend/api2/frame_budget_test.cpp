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

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * kib;

class FrameBudgetTest : public ::testing::Test {
protected:
    // The budget's clock, moved by hand.
    std::chrono::steady_clock::time_point now{};
    FrameBudget budget{FrameLimits{.held_bytes = 100, .clock = [this] { return now; }}};
    std::map<std::string, std::optional<FrameBudget::Share>> frames;

    // A fresh budget of `bytes`, no frame open.
    void make_budget(std::size_t bytes) {
        frames.clear();
        budget = FrameBudget(FrameLimits{.held_bytes = bytes, .clock = [this] { return now; }});
    }
    void at(double seconds) {
        now = std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(seconds)));
    }
    FrameBudget::Share& open(const std::string& name) {
        return frames[name].emplace(budget.open());
    }
    // A frame begun `from` seconds in takes `bytes` and gets them in `pieces` equal pieces, the
    // last one `to` seconds in, each asked for just before it comes, as a reader does.
    void comes(const std::string& name, std::size_t bytes, int pieces, double from, double to) {
        for (int i = 1; i <= pieces; ++i) {
            at(from + (to - from) * i / pieces);
            ASSERT_TRUE(grow(name, bytes / pieces)) << name;
            frames.at(name)->came(bytes / pieces);
        }
    }
    bool grow(const std::string& name, std::size_t bytes) { return frames.at(name)->grow(bytes); }
    // Whether the frame has been told to give up: its ended() completes at once.
    bool ended(const std::string& name) {
        auto done = async::block_on(
            runtime.handle(),
            async::with_timeout(std::chrono::milliseconds(10), frames.at(name)->ended()));
        return done.ok() && done->has_value();
    }
    // The frames told to give up, by name; a frame that gave up gets nothing more, and its end
    // hands back nothing twice.
    std::vector<std::string> given_up() {
        std::vector<std::string> names;
        for (const auto& [name, share] : frames) {
            if (ended(name)) names.push_back(name);
        }
        for (const auto& name : names) EXPECT_FALSE(grow(name, 1));
        const std::size_t held = budget.held();
        for (const auto& name : names) frames.erase(name);
        EXPECT_EQ(budget.held(), held);
        return names;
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

// Past the budget, the unfinished frames that made the least progress lately give up, slowest
// first, as many as it takes for the new bytes to fit; never a frame faster than the one that
// asks, nor a whole one. When that cannot make room, the asking frame gives up and nobody else
// does.
TEST_F(FrameBudgetTest, TheFramesSlowestLatelyGiveUpFirst) {
    struct Case {
        const char* what;
        std::string grower;  // which frame asks for more, ten seconds in
        std::size_t bytes;
        bool granted;
        std::vector<std::string> given_up;
    };
    // Ten seconds in, four frames of 1 MiB each and a whole one fill the budget: one silent
    // for ten seconds, one crawling at 40 KB/s, one whose bytes came at once and that has been
    // silent for 100 ms, one that still comes at 20 MB/s. A new frame asks for its first bytes.
    const Case cases[] = {
        {"the frame silent longest", "new", 8 * kib, true, {"stalled long"}},
        {"it and the crawling frame", "new", 1536 * kib, true, {"crawl", "stalled long"}},
        {"and the frame silent lately, however fast its bytes came before",
         "new",
         2560 * kib,
         true,
         {"crawl", "stalled lately", "stalled long"}},
        // A frame that has just begun does not push out one that comes at network speed.
        {"not the one that comes fast", "new", 3584 * kib, false, {}},
        // Without the whole frame's bytes the new ones cannot fit: nobody gives up for them.
        {"more than the unfinished frames hold", "new", 4 * mib + 1, false, {}},
        // The fast frame makes room among the slower ones, and only as much as it needs.
        {"for the fast frame", "fast", mib, true, {"stalled long"}},
        {"more than the slower frames hold", "fast", 3 * mib + 1, false, {}},
        // The crawling frame still outpaces the one silent for ten seconds, not the others.
        {"for the crawling frame", "crawl", 64 * kib, true, {"stalled long"}},
        {"for the crawling frame, beyond the silent one", "crawl", mib + 1, false, {}},
        // The slowest frame asks: it gives up itself, and nobody else does.
        {"the slowest frame itself", "stalled long", 8 * kib, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make_budget(4 * mib + 512 * kib);
        at(0);
        open("stalled long");
        open("crawl");
        open("whole");
        comes("stalled long", mib, 16, 0, 0.05);
        comes("crawl", 624 * kib, 1, 0, 0);
        comes("crawl", 400 * kib, 100, 0, 10);
        comes("whole", 512 * kib, 8, 0, 0.01);
        frames.at("whole")->whole();
        at(9.89);
        open("stalled lately");
        comes("stalled lately", mib, 16, 9.89, 9.9);
        at(9.95);
        open("fast");
        comes("fast", mib, 16, 9.95, 10);
        open("new");
        open("empty");  // holds nothing: frees nothing by ending
        ASSERT_EQ(budget.held(), budget.limits().held_bytes);

        EXPECT_EQ(grow(c.grower, c.bytes), c.granted);
        EXPECT_EQ(given_up(), c.given_up);
        EXPECT_LE(budget.held(), budget.limits().held_bytes);
    }
}

// A frame that has just begun asks for its first bytes while one other frame holds the whole
// budget: that frame gives up only if it is not coming at network speed.
TEST_F(FrameBudgetTest, AFrameThatJustBeganPushesOutOnlyAFrameNotComing) {
    // Bytes that came in equal pieces, the last one at `to` seconds in.
    struct Run {
        std::size_t bytes;
        int pieces;
        double from;
        double to;
    };
    struct Case {
        const char* what;
        double began;           // "held", seconds in
        std::vector<Run> runs;  // what came of "held", up to ten seconds in
        bool given_up;
    };
    const Case cases[] = {
        {"one that comes at 20 MB/s", 9.95, {{mib, 16, 9.95, 10}}, false},
        // Its average since it began, 9.5 MB/s, is faster than the new frame's first bytes.
        {"one whose bytes came at once, silent for 100 ms", 9.89, {{mib, 16, 9.89, 9.9}}, true},
        {"one crawling at 40 KB/s", 0, {{624 * kib, 1, 0, 0}, {400 * kib, 100, 0, 10}}, true},
        {"one sending large pieces far apart", 0, {{mib, 16, 0, 10}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make_budget(mib);
        at(c.began);
        open("held");
        for (const auto& run : c.runs) comes("held", run.bytes, run.pieces, run.from, run.to);
        at(10);
        open("new");
        EXPECT_EQ(grow("new", 8 * kib), c.given_up);
        EXPECT_EQ(given_up(),
                  c.given_up ? std::vector<std::string>{"held"} : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace tavirin::api2
