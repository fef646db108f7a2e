/*
 * Takes one coroutine through a basic operation on each primitive in turn, so the headers are
 * compiled together and work side by side on one runtime. The primitives live on the test's stack
 * and the coroutine uses them by reference, which holds because block_on() returns only with the
 * coroutine's result.
 */
#include <gtest/gtest.h>

#include "async/blocking.hpp"
#include "async/broadcast.hpp"
#include "async/mutex.hpp"
#include "async/queue.hpp"
#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/semaphore.hpp"
#include "async/signal.hpp"
#include "async/task.hpp"
#include "async/task_group.hpp"
#include "async/watch.hpp"

namespace tavirin::async {
namespace {

TEST(Smoke, Compiles) {
    Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 1});
    Watch<int> w(1);
    auto rx = w.subscribe();
    Broadcast<int> b(4);
    auto brx = b.subscribe();
    auto [qtx, qrx] = make_queue<int>(2);
    Mutex<int> m(0);
    Semaphore sem(1);
    Signal sig;
    // The captures sit in a temporary closure, not in the coroutine frame. The closure lasts until
    // the end of this full expression, so the coroutine has to end inside block_on().
    auto r = block_on(rt.handle(), [&]() -> asio::awaitable<int> {
        w.send_replace(2);
        EXPECT_TRUE(co_await rx.changed());
        b.send(3);
        auto got = co_await brx.recv();
        EXPECT_EQ(*got, 3);
        co_await qtx.push(4);
        auto v = co_await qrx.pop();
        EXPECT_EQ(*v, 4);
        {
            auto g = co_await m.lock();
            *g = 5;
        }
        auto p = co_await sem.acquire();
        sig.fire();
        co_await sig.wait();
        // Nothing was sent since the last changed() and pop(), so only branch 0, the sleep, can
        // end.
        auto s = co_await select(sleep(std::chrono::milliseconds(5)), rx.changed(), qrx.pop());
        EXPECT_EQ(s.index(), 0u);
        auto t = co_await with_timeout(std::chrono::milliseconds(1), rx.changed());
        EXPECT_FALSE(t);
        auto blk = co_await spawn_blocking(Handle::current(), [] { return 6; });
        EXPECT_EQ(*blk, 6);
        TaskGroup group(Handle::current(), 2);
        co_await group.spawn(sleep(std::chrono::milliseconds(1)));
        co_await group.join();
        auto [a, c] = co_await join(sleep(std::chrono::milliseconds(1)),
                                    [&]() -> asio::awaitable<int> { co_return 7; }());
        (void)a;
        co_return c;
    }());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 7);
}

}  // namespace
}  // namespace tavirin::async
