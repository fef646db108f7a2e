#include "async/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "async/blocking.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "probe.hpp"
#include "wait_cases.hpp"

namespace tavirin::async {
namespace {

using testing::ExitGuard;
using testing::Probe;

asio::awaitable<void> parked(Probe* started, Probe* ended,
                             std::function<asio::awaitable<void>()> wait) {
    ExitGuard guard(*ended);
    started->hit();
    co_await wait();
}

// Shutdown with a task parked on every primitive: it returns, and every guard ran exactly once.
TEST(Runtime, ShutdownWithTasksWaiting) {
    auto cases = testing::wait_cases();
    std::vector<testing::Blocker> blockers;
    Probe started, ended;
    std::vector<Task<void>> tasks;
    {
        Runtime rt(RuntimeOptions{.workers = 4, .blocking_threads = 2});
        for (const auto& c : cases) blockers.push_back(c.make(rt.handle()));
        for (auto& b : blockers)
            tasks.push_back(spawn(rt.handle(), parked(&started, &ended, b.wait)));
        ASSERT_TRUE(started.wait_for(static_cast<int>(cases.size())));
        // The blocking job must be let go, or joining the blocking pool would wait for it.
        for (auto& b : blockers) b.unblock();
        rt.shutdown();
        EXPECT_EQ(ended.count(), static_cast<int>(cases.size()));
        for (auto& t : tasks) EXPECT_TRUE(t.is_finished());

        // Refused after shutdown: the body never runs.
        Probe late;
        auto refused = spawn(
            rt.handle(), parked(&late, &late, [] { return async::sleep(std::chrono::hours(1)); }));
        EXPECT_EQ(refused.wait().error(), make_error_code(Errc::task_cancelled));
        EXPECT_EQ(late.count(), 0);
    }
}

TEST(Runtime, BlockingJobsAnswerOrFail) {
    Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 2});
    auto r = block_on(rt.handle(), []() -> asio::awaitable<int> {
        auto ok = co_await spawn_blocking([] { return 5; });
        auto thrown = co_await spawn_blocking([]() -> int { throw std::runtime_error("x"); });
        EXPECT_EQ(thrown.error(), make_error_code(Errc::background_task_failed));
        auto nothing = co_await spawn_blocking([] {});
        EXPECT_TRUE(nothing.ok());
        co_return *ok;
    }());
    EXPECT_EQ(*r, 5);
}

// A job that the pool drops before it ran answers "background task failed".
TEST(Runtime, DroppedBlockingJobFails) {
    auto state = std::make_shared<detail::BlockingState<int>>();
    {
        detail::BlockingJob<int, int (*)()> job(state, [] { return 1; });
    }
    EXPECT_TRUE(state->done);
    EXPECT_EQ(state->error.message(), "background task failed");
}

}  // namespace
}  // namespace tavirin::async
