#include "async/select.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "async/signal.hpp"
#include "async/task.hpp"
#include "probe.hpp"

namespace tavirin::async {
namespace {

using namespace std::chrono_literals;
using testing::ExitGuard;
using testing::Probe;

asio::awaitable<int> value_after(Signal go, int v) {
    co_await go.wait();
    co_return v;
}

asio::awaitable<void> guarded_forever(Probe* ended) {
    ExitGuard guard(*ended);
    co_await Signal().wait();
}

asio::awaitable<int> fails() {
    throw std::runtime_error("failed");
    co_return 0;
}

// Notes its index when it starts, and ends at once.
asio::awaitable<std::size_t> note_start(std::vector<std::size_t>* started, std::size_t index) {
    started->push_back(index);
    co_return index;
}

class SelectTest : public ::testing::Test {
protected:
    Runtime rt{RuntimeOptions{.workers = 2, .blocking_threads = 1}};
};

// The first to complete wins; a loser that had started is cancelled and has unwound by the time
// select() returns.
TEST_F(SelectTest, FirstWinsLosersUnwoundBeforeReturn) {
    Probe ended;
    Signal go;
    go.fire();
    auto r = block_on(rt.handle(), [](Probe* ended, Signal go) -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
            int before = ended->count();
            auto won = co_await select(guarded_forever(ended), value_after(go, 5));
            EXPECT_EQ(won.index(), 1u);
            EXPECT_EQ(std::get<1>(won), 5);
            EXPECT_LE(ended->count() - before, 1);  // started and unwound, or never started
        }
    }(&ended, go));
    EXPECT_TRUE(r.ok());
}

TEST_F(SelectTest, WinnerExceptionIsRethrown) {
    auto r = block_on(rt.handle(), []() -> asio::awaitable<bool> {
        try {
            co_await select(fails(), value_after(Signal(), 1));
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(*r);
}

TEST_F(SelectTest, TimeoutAndJoin) {
    auto r = block_on(rt.handle(), []() -> asio::awaitable<void> {
        Signal go;
        auto late = co_await with_timeout(1ms, value_after(go, 1));
        EXPECT_EQ(late, std::nullopt);
        go.fire();
        auto in_time = co_await with_timeout(1h, value_after(go, 2));
        EXPECT_EQ(in_time, std::optional<int>(2));
        auto slept = co_await with_timeout(1h, sleep(1ms));
        EXPECT_TRUE(slept);
        auto [a, b] = co_await join(value_after(go, 3), sleep(1ms));
        EXPECT_EQ(a, 3);
        (void)b;
    }());
    EXPECT_TRUE(r.ok());
}

// join() starts its operations in argument order, every time: a caller relies on it to hand a
// file job to another thread before a socket write that completes on the spot. select() keeps
// its random start: with every branch ready at once, the one started first wins, and over many
// rounds each of them does.
TEST_F(SelectTest, JoinStartsInArgumentOrderSelectInRandomOrder) {
    constexpr int rounds = 60;
    auto r = block_on(rt.handle(), []() -> asio::awaitable<void> {
        std::set<std::size_t> select_winners;
        for (int round = 0; round < rounds; ++round) {
            std::vector<std::size_t> joined;
            auto [a, b, c] = co_await join(note_start(&joined, 0), note_start(&joined, 1),
                                           note_start(&joined, 2));
            EXPECT_EQ(joined, (std::vector<std::size_t>{0, 1, 2})) << "round " << round;
            EXPECT_EQ(std::tuple(a, b, c), std::tuple(0u, 1u, 2u));

            std::vector<std::size_t> selected;
            auto won = co_await select(note_start(&selected, 0), note_start(&selected, 1),
                                       note_start(&selected, 2));
            EXPECT_EQ(selected, std::vector<std::size_t>{won.index()}) << "round " << round;
            select_winners.insert(won.index());
        }
        EXPECT_EQ(select_winners, (std::set<std::size_t>{0, 1, 2}));
    }());
    EXPECT_TRUE(r.ok());
}

}  // namespace
}  // namespace tavirin::async
