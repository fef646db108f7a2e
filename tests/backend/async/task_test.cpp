/*
 * Checks the life of a task from spawn to join: values, failures, aborts at various moments,
 * detached handles and children. Most tests follow one pattern: a coroutine arms an ExitGuard,
 * hits a Probe to say how far it got, and parks on something that does not end by itself; the test
 * thread waits for the Probe, aborts, and then reads the joined result and the guard's count.
 * Waiting for the Probe first matters, since an abort that comes before the first step leaves the
 * guard unarmed and its count at 0.
 */
#include "async/task.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/multiple_exceptions.hpp>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>

#include "async/children.hpp"
#include "async/select.hpp"
#include "async/signal.hpp"
#include "probe.hpp"
#include "wait_cases.hpp"

namespace tavirin::async {
namespace {

using testing::ExitGuard;
using testing::Probe;

// The guard is armed before `started` is hit, so a test that has seen the hit knows that leaving
// the coroutine must count in `ended`. An abort leaves through the wait, so the last line is
// reached only if the wait completes normally. `wait` is taken by value to keep its captures alive
// in the frame while the awaitable it made is running.
asio::awaitable<void> guarded(Probe* started, Probe* ended,
                              std::function<asio::awaitable<void>()> wait) {
    ExitGuard guard(*ended);
    started->hit();
    co_await wait();
    ADD_FAILURE() << "the wait ended by itself";
}

// Abort while a task waits on each primitive: the exit guard runs exactly once, the join reports
// the cancellation and the primitive lost nothing.
TEST(Task, AbortWhileWaitingOnEachPrimitive) {
    Runtime rt(RuntimeOptions{.workers = 3, .blocking_threads = 2});
    for (const auto& c : testing::wait_cases()) {
        SCOPED_TRACE(c.name);
        testing::Blocker blocker = c.make(rt.handle());
        Probe started, ended;
        auto task = spawn(rt.handle(), guarded(&started, &ended, blocker.wait));
        ASSERT_TRUE(started.wait_for(1));
        task.abort();
        // A repeated abort must change nothing: the guard's count below still has to be 1.
        task.abort();
        auto result = task.wait();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), make_error_code(Errc::task_cancelled));
        EXPECT_EQ(ended.count(), 1);
        // Comes before the check and before the runtime is destroyed, because aborting the task
        // does not free a pool thread that is still inside a blocking job.
        blocker.unblock();
        blocker.check_and_release();
    }
}

// An abort reaching both branches of Asio's `||` makes it throw multiple_exceptions: still an
// abort, not a failure.
TEST(Task, AbortInsideAsioOrEndsAsCancelled) {
    Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 1});
    Probe parked;
    auto branch = [](Probe* p) -> asio::awaitable<void> {
        p->hit();
        co_await async::sleep(std::chrono::hours(1));
    };
    auto task = spawn(rt.handle(), [](auto branch, Probe* p) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        co_await (branch(p) || branch(p));
    }(branch, &parked));
    // Two hits mean that both branches have started, so the abort has two operations to cancel and
    // not just one.
    ASSERT_TRUE(parked.wait_for(2));
    task.abort();
    EXPECT_EQ(task.wait().error(), make_error_code(Errc::task_cancelled));
}

TEST(Task, WhatCountsAsCancellation) {
    auto aborted = std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
    auto failed = std::make_exception_ptr(std::runtime_error("x"));
    // The wrapper carries only its first exception, so a group is judged by that one, and wrapping
    // twice checks that the search goes through every level.
    auto both = [](std::exception_ptr first) {
        return std::make_exception_ptr(asio::multiple_exceptions(first));
    };
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool cancellation;
    };
    const Case cases[] = {
        {"aborted wait", aborted, true},
        {"other error code",
         std::make_exception_ptr(std::system_error(asio::error::connection_reset)), false},
        {"plain exception", failed, false},
        {"group of cancellations", both(aborted), true},
        {"nested groups", both(both(aborted)), true},
        {"group led by a failure", both(failed), false},
        {"nothing", nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_cancellation(c.error), c.cancellation) << c.name;
}

// A child waits until it is aborted; `ready` fires once its guard is armed.
asio::awaitable<void> child(Signal ready, Probe* ended) {
    ExitGuard guard(*ended);
    ready.fire();
    co_await Signal().wait();
}

// Children end with their parent: aborted when it is aborted, and when it returns while they
// still run. A child joined in time gives its value.
TEST(Task, ChildrenEndWithTheirParent) {
    Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 1});
    Probe child_ended, parked;
    Signal first_ready;
    auto aborted = spawn(rt.handle(), [](Signal ready, Probe* ended,
                                         Probe* p) -> asio::awaitable<void> {
        // A local of the parent's coroutine, so it is destroyed whether the body is left by an
        // abort or by a return.
        Children children;
        (void)children.spawn(child(ready, ended));
        co_await ready.wait();
        p->hit();
        co_await Signal().wait();
    }(first_ready, &child_ended, &parked));
    ASSERT_TRUE(parked.wait_for(1));
    EXPECT_EQ(child_ended.count(), 0);
    aborted.abort();
    EXPECT_EQ(aborted.wait().error(), make_error_code(Errc::task_cancelled));
    // Waits for the count and does not read it at once, so the test does not rely on the child
    // having unwound by the time the parent's result is there.
    EXPECT_TRUE(child_ended.wait_for(1));

    auto returned = spawn(rt.handle(), [](Probe* ended) -> asio::awaitable<int> {
        Children children;
        Signal ready;
        (void)children.spawn(child(ready, ended));
        auto value = children.spawn([]() -> asio::awaitable<int> { co_return 7; }());
        // Makes sure the waiting child has armed its guard before the parent returns; otherwise it
        // could be aborted unstarted and never counted.
        co_await ready.wait();
        auto got = co_await value.join();
        co_return got.ok() ? *got : -1;
    }(&child_ended));
    auto value = returned.wait();
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, 7);
    // The probe is shared by both halves: the first child brought it to 1, this one brings it to
    // 2.
    EXPECT_TRUE(child_ended.wait_for(2));
}

// A task aborted before its first step never runs its body; its parameters are released.
TEST(Task, AbortBeforeFirstStepKeepsGuardSilent) {
    Runtime rt(RuntimeOptions{.workers = 1, .blocking_threads = 1});
    // Hold the only worker so that the next task cannot start before the abort.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    Probe holding;
    auto holder =
        spawn(rt.handle(), [](std::shared_future<void> f, Probe* p) -> asio::awaitable<void> {
            p->hit();
            // Blocks the thread itself and does not suspend, which is what keeps the single worker
            // busy.
            f.wait();
            co_return;
        }(opened, &holding));
    ASSERT_TRUE(holding.wait_for(1));

    Probe started, ended;
    auto param = std::make_shared<int>(1);
    auto body = [](std::shared_ptr<int>, Probe* s, Probe* e) -> asio::awaitable<void> {
        ExitGuard guard(*e);
        s->hit();
        co_return;
    };
    auto task = spawn(rt.handle(), body(param, &started, &ended));
    // The order is the point: the abort is requested while the worker is still held, and only then
    // is the gate opened.
    task.abort();
    gate.set_value();
    EXPECT_EQ(task.wait().error(), make_error_code(Errc::task_cancelled));
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(ended.count(), 0);
    // A count of 1 leaves only the local pointer, so the copy in the coroutine frame was already
    // destroyed when wait() returned.
    EXPECT_EQ(param.use_count(), 1);
    ASSERT_TRUE(holder.wait().ok());
}

TEST(Task, JoinYieldsValueOrFailure) {
    Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 1});
    auto value = spawn(rt.handle(), []() -> asio::awaitable<int> { co_return 42; }());
    auto thrown = spawn(rt.handle(), []() -> asio::awaitable<int> {
        throw std::runtime_error("boom");
        // Never reached, but the co_return makes the lambda a coroutine. Without it the throw
        // would happen in the call itself, before spawn() had a task.
        co_return 0;
    }());
    auto joined = block_on(rt.handle(), [](Task<int> a, Task<int> b) -> asio::awaitable<int> {
        auto ra = co_await a.join();
        auto rb = co_await b.join();
        EXPECT_EQ(rb.error(), make_error_code(Errc::background_task_failed));
        co_return *ra;
    }(std::move(value), std::move(thrown)));
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(*joined, 42);
    // The message is fixed and carries nothing of the exception's own text, "boom".
    EXPECT_EQ(make_error_code(Errc::background_task_failed).message(), "background task failed");
}

// Dropping the handle detaches: the task runs on and can still be aborted through a copy of
// its abort handle.
TEST(Task, DroppedHandleDetaches) {
    Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 1});
    Signal go;
    Probe started, ended, reached;
    AbortHandle first, second;
    {
        auto t1 = spawn(rt.handle(), [](Signal s, Probe* r) -> asio::awaitable<void> {
            co_await s.wait();
            r->hit();
        }(go, &reached));
        first = t1.abort_handle();
        auto t2 = spawn(rt.handle(), guarded(&started, &ended, [] { return Signal().wait(); }));
        second = t2.abort_handle();
    }
    go.fire();
    EXPECT_TRUE(reached.wait_for(1));
    ASSERT_TRUE(started.wait_for(1));
    second.abort();
    EXPECT_TRUE(ended.wait_for(1));
    // `reached` is hit before the body ends, so the task may not count as finished yet; either
    // condition shows that it ran on without its handle.
    EXPECT_TRUE(first.is_finished() || reached.count() == 1);
}

TEST(Task, CurrentHandleInsideTask) {
    Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 1});
    auto same =
        block_on(rt.handle(), []() -> asio::awaitable<Handle> { co_return Handle::current(); }());
    EXPECT_TRUE(*same == rt.handle());
    // The test thread is not running a task, so it has no current handle even while `rt` is alive.
    EXPECT_FALSE(Handle::current());
}

}  // namespace
}  // namespace tavirin::async
