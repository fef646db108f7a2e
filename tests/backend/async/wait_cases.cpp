/*
 * Builds, for each primitive, a wait that does not end by itself, together with a check to run
 * after that wait was aborted and, where a thread is held, a step that lets it go. Each maker
 * first brings its primitive into the blocking state, such as a full queue or a held lock, and
 * returns closures that share it. The shared pointers keep that state alive after the maker has
 * returned. A caller starts the wait, aborts it or shuts the runtime down, unblocks, and may then
 * run the check, which looks for a value, place or permit lost to the aborted waiter.
 */
#include "wait_cases.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "async/blocking.hpp"
#include "async/broadcast.hpp"
#include "async/inboxes.hpp"
#include "async/mutex.hpp"
#include "async/queue.hpp"
#include "async/select.hpp"
#include "async/semaphore.hpp"
#include "async/signal.hpp"
#include "async/task.hpp"
#include "async/task_group.hpp"
#include "async/watch.hpp"

namespace tavirin::async::testing {
namespace {

using namespace std::chrono_literals;

// Gives every wait the same void type by dropping the result. An exception, and so a cancellation,
// still passes through to the task.
template <class T>
asio::awaitable<void> discard(asio::awaitable<T> op) {
    co_await std::move(op);
}

Blocker watch_changed(const Handle&) {
    auto tx = std::make_shared<Watch<int>>(0);
    auto rx = std::make_shared<Watch<int>::Receiver>(tx->subscribe());
    return {[rx] { return discard(rx->changed()); },
            [tx, rx] {
                tx->send_replace(1);
                // Seen from the same receiver that was waiting: the abort must not leave it deaf
                // to later changes.
                EXPECT_TRUE(rx->has_changed());
            }};
}

Blocker broadcast_recv(const Handle&) {
    auto tx = std::make_shared<Broadcast<int>>(4);
    auto rx = std::make_shared<Broadcast<int>::Receiver>(tx->subscribe());
    return {[rx] { return discard(rx->recv()); },
            [tx, rx] {
                // The 1 is the number of receivers reached, so the aborted recv() has not
                // unsubscribed this one.
                EXPECT_EQ(tx->send(7), 1u);
                auto got = rx->try_recv();
                ASSERT_TRUE(got.ok());
                EXPECT_EQ(*got, 7);
            }};
}

Blocker inbox_recv(const Handle& rt) {
    auto tx = std::make_shared<Inboxes<int>>();
    auto rx = std::make_shared<Inboxes<int>::Inbox>(tx->subscribe([](int) { return true; }, 2));
    return {[rx] { return discard(rx->recv()); },
            [rt, tx, rx] {
                EXPECT_EQ(block_on(rt, tx->send(7)).value(), 1u);
                auto got = rx->try_recv();
                ASSERT_TRUE(got.ok());
                EXPECT_EQ(*got, 7);
            }};
}

// A send that a full holding inbox holds back.
Blocker inbox_send_held_back(const Handle& rt) {
    // With room for one value and WhenFull::hold_sender, the first send fills the inbox and
    // completes, and the second has to wait until 1 is taken out.
    auto tx = std::make_shared<Inboxes<int>>();
    auto rx = std::make_shared<Inboxes<int>::Inbox>(
        tx->subscribe([](int) { return true; }, 1, WhenFull::hold_sender));
    EXPECT_EQ(block_on(rt, tx->send(1)).value(), 1u);
    return {[tx] { return discard(tx->send(2)); },
            [rx] {
                EXPECT_EQ(*rx->try_recv(), 1);
                // The aborted send must leave nothing behind: 2 may not slip in once 1 has made
                // room.
                EXPECT_TRUE(rx->try_recv().empty());
            }};
}

Blocker queue_pop(const Handle&) {
    auto [tx, rx] = make_queue<int>(2);
    auto s = std::make_shared<QueueSender<int>>(std::move(tx));
    auto r = std::make_shared<QueueReceiver<int>>(std::move(rx));
    return {[r] { return discard(r->pop()); },
            [s, r] {
                EXPECT_EQ(s->try_push(5), TryPush::pushed);
                EXPECT_EQ(r->try_pop(), std::optional<int>(5));
            }};
}

Blocker queue_push_full(const Handle&) {
    auto [tx, rx] = make_queue<int>(1);
    auto s = std::make_shared<QueueSender<int>>(std::move(tx));
    auto r = std::make_shared<QueueReceiver<int>>(std::move(rx));
    EXPECT_EQ(s->try_push(1), TryPush::pushed);
    return {[s] { return discard(s->push(2)); },
            [r] {
                EXPECT_EQ(r->try_pop(), std::optional<int>(1));
                // After 1 is taken the queue has to be empty, which shows that the aborted push
                // did not deliver its 2 late.
                EXPECT_EQ(r->try_pop(), std::nullopt);
            }};
}

Blocker mutex_lock(const Handle&) {
    auto m = std::make_shared<Mutex<int>>(0);
    // The guard is kept in a shared optional so that the check can drop it at a chosen moment;
    // until then lock() has to wait.
    auto held = std::make_shared<std::optional<Mutex<int>::Guard>>(m->try_lock());
    return {[m] { return discard(m->lock()); },
            [m, held] {
                // The lock must be free after this. Had it been passed to the aborted waiter, the
                // try_lock() would fail.
                held->reset();
                EXPECT_TRUE(m->try_lock().has_value());
            }};
}

// Takes the only permit inside a short coroutine, since acquire() has to be awaited, and moves it
// into shared storage that outlives that coroutine.
Blocker semaphore_acquire(const Handle& rt) {
    auto sem = std::make_shared<Semaphore>(1);
    auto held = std::make_shared<std::optional<Semaphore::Permit>>();
    (void)block_on(
        rt,
        [](std::shared_ptr<Semaphore> s, std::shared_ptr<std::optional<Semaphore::Permit>> h)
            -> asio::awaitable<void> { h->emplace(co_await s->acquire()); }(sem, held))
        .ok();
    return {[sem] { return discard(sem->acquire()); },
            [sem, held] {
                held->reset();
                EXPECT_EQ(sem->available(), 1u);
            }};
}

Blocker signal_wait(const Handle&) {
    auto signal = std::make_shared<Signal>();
    return {[signal] { return signal->wait(); },
            [signal] {
                signal->fire();
                EXPECT_TRUE(signal->fired());
            }};
}

Blocker task_join(const Handle& rt) {
    auto never = std::make_shared<Signal>();
    auto other = std::make_shared<Task<void>>(spawn(rt, never->wait()));
    return {[other] { return discard(other->join()); },
            [other, never] {
                // Aborting a task that waits in join() must not abort the task it was joining.
                // Firing the signal then lets that other task end.
                EXPECT_FALSE(other->is_finished());
                never->fire();
            }};
}

// The timer shares no state with anyone, so there is nothing to check afterwards.
Blocker timer(const Handle&) {
    return {[] { return sleep(1h); }, [] {}};
}

// The job blocks a pool thread on the gate, and aborting the waiting task does not wake that
// thread. Opening the gate is therefore a step of its own, which a caller can take before shutting
// down. It may run only once, as a second set_value() throws.
Blocker blocking_job(const Handle& rt) {
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    return {[rt, opened] { return discard(spawn_blocking(rt, [opened] { opened.wait(); })); },
            [] {}, [gate] { gate->set_value(); }};
}

// Reuses two other cases, so both their checks run after one abort: the cancellation has to reach
// each branch without losing anything. Neither of them needs unblocking.
Blocker select_of_two(const Handle& rt) {
    auto watch = watch_changed(rt);
    auto queue = queue_pop(rt);
    return {[watch, queue] { return discard(select(watch.wait(), queue.wait())); },
            [watch, queue] {
                watch.check_and_release();
                queue.check_and_release();
            },
            [] {}};
}

// join() needs both results, so the one-hour sleep alone would hold it even if the signal fired.
Blocker join_of_two(const Handle&) {
    auto signal = std::make_shared<Signal>();
    return {[signal] { return discard(join(sleep(1h), signal->wait())); },
            [signal] { signal->fire(); }};
}

Blocker task_group_place(const Handle& rt) {
    auto group = std::make_shared<TaskGroup>(rt, 1);
    auto never = std::make_shared<Signal>();
    // Fills the group's only place with a task that does not end, so the next spawn() has to wait
    // for one.
    EXPECT_TRUE(block_on(rt, group->spawn(never->wait())).ok());
    return {[group, never] { return group->spawn(never->wait()); },
            [group] {
                // Still 1: the aborted spawn() neither took a place nor freed the one in use.
                EXPECT_EQ(group->running(), 1u);
                group->abort_all();
            }};
}

}  // namespace

// Each entry pairs a name for test traces with a maker that has not run yet, so every test builds
// fresh state on its own runtime. Callers loop over the list and take expected counts from its
// size, so a new case needs only an entry here, provided that its wait suspends and does not block
// a worker.
std::vector<WaitCase> wait_cases() {
    return {
        {"watch_changed", watch_changed},
        {"broadcast_recv", broadcast_recv},
        {"inbox_recv", inbox_recv},
        {"inbox_send_held_back", inbox_send_held_back},
        {"queue_pop", queue_pop},
        {"queue_push_full", queue_push_full},
        {"mutex_lock", mutex_lock},
        {"semaphore_acquire", semaphore_acquire},
        {"signal_wait", signal_wait},
        {"task_join", task_join},
        {"timer", timer},
        {"blocking_job", blocking_job},
        {"select_of_two", select_of_two},
        {"join_of_two", join_of_two},
        {"task_group_place", task_group_place},
    };
}

}  // namespace tavirin::async::testing
