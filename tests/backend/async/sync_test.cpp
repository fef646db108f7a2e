/*
 * Checks that the locking and signalling primitives keep their promises while several tasks
 * compete for them. The tests spawn coroutines on a runtime with a few workers, hold them at known
 * points with a Signal or a held permit, and then compare counts that would come out wrong if a
 * lock, a limit or a permit were lost. The runtime is declared first in each test, so it is
 * destroyed last.
 */
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>

#include "async/mutex.hpp"
#include "async/select.hpp"
#include "async/semaphore.hpp"
#include "async/signal.hpp"
#include "async/task.hpp"
#include "async/task_group.hpp"
#include "probe.hpp"

namespace tavirin::async {
namespace {

// Posts the rest of the coroutine to its own executor, so it really suspends and other tasks get a
// turn.
asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The guard is held across suspensions; a plain counter behind it never races.
TEST(Mutex, ExcludesAcrossSuspensions) {
    Runtime rt(RuntimeOptions{.workers = 4, .blocking_threads = 1});
    Mutex<int> counter(0);
    std::vector<Task<void>> tasks;
    for (int t = 0; t < 8; ++t)
        tasks.push_back(spawn(rt.handle(), [](Mutex<int>& m) -> asio::awaitable<void> {
            for (int i = 0; i < 50; ++i) {
                auto guard = co_await m.lock();
                // The read and the write lie on either side of a suspension. Without the lock two
                // tasks could both read 10 and both write 11, and the total would fall short of 8
                // * 50 = 400.
                int seen = *guard;
                co_await yield();
                *guard = seen + 1;
            }
        }(counter)));
    for (auto& t : tasks) EXPECT_TRUE(t.wait().ok());
    EXPECT_EQ(**counter.try_lock(), 400);
}

TEST(Signal, FiresOnceForEveryHandle) {
    Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 1});
    Signal source;
    Signal shared = Signal::when(rt.handle(), source.wait());
    std::vector<Task<void>> waiters;
    // The copied handle dies with this statement while the wait goes on, so a wait must not depend
    // on the handle object that began it.
    for (int i = 0; i < 4; ++i) waiters.push_back(spawn(rt.handle(), Signal(shared).wait()));
    EXPECT_FALSE(shared.fired());
    source.fire();
    for (auto& w : waiters) EXPECT_TRUE(w.wait().ok());
    EXPECT_TRUE(shared.fired());
    EXPECT_TRUE(block_on(rt.handle(), shared.wait()).ok());  // a late handle completes at once
}

// No more than `limit` jobs run at once; the group's spawn() waits for a place.
TEST(TaskGroup, ConcurrencyLimit) {
    Runtime rt(RuntimeOptions{.workers = 4, .blocking_threads = 1});
    constexpr int jobs = 20;
    constexpr std::size_t limit = 3;
    TaskGroup group(rt.handle(), limit);
    Signal go;
    std::atomic<int> running{0}, most{0};
    testing::Probe started, spawned;
    auto job = [](Signal go, std::atomic<int>* running, std::atomic<int>* most,
                  testing::Probe* started) -> asio::awaitable<void> {
        int now = ++*running;
        // Raises the maximum without a lock: a failed exchange reloads `seen`, and the loop ends
        // once the stored value is at least `now`.
        int seen = most->load();
        while (now > seen && !most->compare_exchange_weak(seen, now)) {
        }
        started->hit();
        co_await go.wait();
        --*running;
    };
    // State is passed as arguments because parameters are copied into the coroutine frame, while
    // captures would die with the closure at the end of this statement.
    auto spawner =
        spawn(rt.handle(),
              [](TaskGroup& group, decltype(job) job, Signal go, std::atomic<int>* running,
                 std::atomic<int>* most, testing::Probe* started,
                 testing::Probe* spawned) -> asio::awaitable<void> {
                  for (int i = 0; i < jobs; ++i) {
                      co_await group.spawn(job(go, running, most, started));
                      spawned->hit();
                  }
                  co_await group.join();
              }(group, job, go, &running, &most, &started, &spawned));
    ASSERT_TRUE(started.wait_for(static_cast<int>(limit)));
    ASSERT_TRUE(spawned.wait_for(static_cast<int>(limit)));
    // Nothing ends before `go`: a fourth spawn could only get through a broken limit.
    EXPECT_EQ(spawned.count(), static_cast<int>(limit));
    EXPECT_EQ(started.count(), static_cast<int>(limit));
    EXPECT_EQ(group.running(), limit);
    go.fire();
    EXPECT_TRUE(spawner.wait().ok());
    EXPECT_EQ(started.count(), jobs);
    EXPECT_EQ(most.load(), static_cast<int>(limit));
    EXPECT_EQ(group.running(), 0u);
}

TEST(Semaphore, PermitsComeBack) {
    Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 1});
    Semaphore sem(2);
    auto r = block_on(rt.handle(), [](Semaphore& sem) -> asio::awaitable<void> {
        auto a = co_await sem.acquire();
        auto b = co_await sem.acquire();
        EXPECT_EQ(sem.available(), 0u);
        auto third = co_await with_timeout(std::chrono::milliseconds(5), sem.acquire());
        EXPECT_FALSE(third);
        // If a permit went to the acquire that timed out, it would be lost and the next acquire()
        // would never end.
        a.release();
        auto c = co_await sem.acquire();
        EXPECT_EQ(sem.available(), 0u);
    }(sem));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(sem.available(), 2u);
}

}  // namespace
}  // namespace tavirin::async
