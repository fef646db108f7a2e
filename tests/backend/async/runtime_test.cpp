#include "async/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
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

// The grace runs out while the only worker is held and a task's start waits behind it: the
// shutdown still ends, both tasks end as cancelled (a wait() returns), the queued body never
// runs and its parameters are released, and nothing touches the runtime after it is gone.
TEST(Runtime, ShutdownPastTheGraceFinishesTheTasksLeft) {
    auto param = std::make_shared<int>(1);
    Probe holding, started;
    Task<void> holder, queued;
    {
        Runtime rt(RuntimeOptions{.workers = 1, .blocking_threads = 1,
                                  .shutdown_grace = std::chrono::milliseconds(0)});
        std::promise<void> gate;
        holder = spawn(rt.handle(),
                       [](std::shared_future<void> opened, Probe* p) -> asio::awaitable<void> {
                           p->hit();
                           opened.wait();
                           // A step that is queued when the workers stop, too.
                           co_await async::sleep(std::chrono::hours(1));
                       }(gate.get_future().share(), &holding));
        ASSERT_TRUE(holding.wait_for(1));
        queued = spawn(rt.handle(),
                       [](std::shared_ptr<int>, Probe* s) -> asio::awaitable<void> {
                           s->hit();
                           co_return;
                       }(param, &started));

        std::thread stopper([&] { rt.shutdown(); });
        // The worker is let go only once the shutdown has stopped the context.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!rt.handle().context().stopped() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(rt.handle().context().stopped());
        gate.set_value();
        stopper.join();

        // Checked before wait(), which would otherwise block for good.
        ASSERT_TRUE(holder.is_finished());
        ASSERT_TRUE(queued.is_finished());
        EXPECT_EQ(holder.wait().error(), make_error_code(Errc::task_cancelled));
        EXPECT_EQ(queued.wait().error(), make_error_code(Errc::task_cancelled));
    }
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(param.use_count(), 1);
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
