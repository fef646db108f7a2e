/*
 * Checks the broadcast channel from both ends: what a receiver sees of a ring of limited capacity,
 * and when values and the channel itself go away. Three tests stay on the test's thread, where
 * try_recv() tells a value, a lag, an empty and a closed channel apart without waiting. The other
 * two spawn a coroutine that owns a receiver and reads until the channel closes, so they must drop
 * the last sender before they wait for its result.
 */
#include "async/broadcast.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "async/select.hpp"
#include "async/task.hpp"
#include "probe.hpp"

namespace tavirin::async {
namespace {

using namespace std::chrono_literals;

// What a receiver that read nothing gets after `sent` values: an optional lag, then the rest.
TEST(Broadcast, LagReportsMissedCountThenOldestHeld) {
    struct Case {
        std::size_t capacity;
        int sent;
        std::uint64_t missed;  // 0: no lag
        int first_after;
    };
    // With capacity 4 and 10 sent, 0 to 5 are overwritten: the lag reports 6 missed and reading
    // goes on at 6, then 7, 8 and 9.
    const Case cases[] = {
        {4, 4, 0, 0}, {4, 5, 1, 1}, {4, 10, 6, 6}, {1, 3, 2, 2}, {128, 129, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " sent " << c.sent);
        Broadcast<int> tx(c.capacity);
        auto rx = tx.subscribe();
        // The answer is the number of receivers, so it stays 1 even when the value pushes out an
        // unread one.
        for (int i = 0; i < c.sent; ++i) EXPECT_EQ(tx.send(i), 1u);
        auto first = rx.try_recv();
        if (c.missed) {
            ASSERT_TRUE(first.lagged());
            EXPECT_EQ(first.missed(), c.missed);
            first = rx.try_recv();
        }
        ASSERT_TRUE(first.ok());
        EXPECT_EQ(*first, c.first_after);
        for (int i = c.first_after + 1; i < c.sent; ++i) EXPECT_EQ(*rx.try_recv(), i);
        EXPECT_TRUE(rx.try_recv().empty());
    }
}

TEST(Broadcast, OnlyWhatIsSentAfterSubscribing) {
    Broadcast<int> tx(8);
    EXPECT_EQ(tx.send(1), 0u);  // no receiver: dropped
    auto early = tx.subscribe();
    tx.send(2);
    // Starts at the present end, not at the place `early` has reached: 2 is still unread there,
    // yet `late` gets only 3.
    auto late = early.resubscribe();
    tx.send(3);
    EXPECT_EQ(*early.try_recv(), 2);
    EXPECT_EQ(*early.try_recv(), 3);
    EXPECT_EQ(*late.try_recv(), 3);
    EXPECT_TRUE(late.try_recv().empty());
}

// The channel closes when the last sender goes: what is left is still delivered, then Closed.
TEST(Broadcast, ClosedOnLastSender) {
    Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 1});
    auto tx = std::make_unique<Broadcast<int>>(4);
    auto rx = tx->subscribe();
    auto waiting = tx->subscribe();
    // The receiver is a parameter, not a capture: the coroutine's frame keeps its parameters,
    // while the lambda object is gone after this statement.
    auto waiter = spawn(rt.handle(), [](Broadcast<int>::Receiver rx) -> asio::awaitable<int> {
        int values = 0;
        for (;;) {
            auto r = co_await rx.recv();
            if (!r.ok()) break;
            ++values;
        }
        EXPECT_TRUE(rx.try_recv().closed());
        co_return values;
    }(std::move(waiting)));
    auto second = std::make_unique<Broadcast<int>>(*tx);
    tx->send(1);
    tx.reset();
    EXPECT_TRUE(rx.try_recv().ok());
    EXPECT_TRUE(rx.try_recv().empty());  // a sender is left
    second->send(2);
    second.reset();
    EXPECT_EQ(*rx.try_recv(), 2);
    EXPECT_TRUE(rx.try_recv().closed());
    EXPECT_TRUE(rx.try_recv().closed());
    auto woke = waiter.wait();
    ASSERT_TRUE(woke.ok());
    EXPECT_EQ(*woke, 2);
}

// A value is released as soon as every receiver has taken it, and when a receiver goes.
TEST(Broadcast, ValuesReleasedWhenTakenByAll) {
    Broadcast<std::shared_ptr<int>> tx(4);
    auto a = tx.subscribe();
    auto value = std::make_shared<int>(1);
    {
        auto b = tx.subscribe();
        tx.send(value);
        // Two receivers are due the value, but the channel holds one copy: the test's reference
        // and the channel's make 2.
        EXPECT_EQ(value.use_count(), 2);
        EXPECT_TRUE(a.try_recv().ok());
        EXPECT_EQ(value.use_count(), 2);
    }
    EXPECT_EQ(value.use_count(), 1);
}

// A recv() that loses a select takes nothing; many threads sending to one follower lose nothing.
TEST(Broadcast, LosingRecvTakesNothingUnderConcurrentSenders) {
    Runtime rt(RuntimeOptions{.workers = 4, .blocking_threads = 1});
    constexpr int per_thread = 200;
    // Room for more than the 600 values sent in all, so a slow follower can't lag.
    Broadcast<int> tx(1024);
    auto rx = tx.subscribe();
    auto follower = spawn(rt.handle(), [](Broadcast<int>::Receiver rx) -> asio::awaitable<int> {
        int got = 0;
        for (;;) {
            auto r = co_await select(rx.recv(), testing::ready());
            if (r.index() == 1) continue;
            auto v = std::get<0>(std::move(r));
            if (v.closed()) break;
            EXPECT_FALSE(v.lagged());
            ++got;
        }
        co_return got;
    }(std::move(rx)));
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([tx]() mutable {
            for (int i = 0; i < per_thread; ++i) tx.send(i);
        });
    // Joined threads have dropped their copies of the sender; moving `tx` into a scope drops the
    // last one, without which the follower would never finish.
    for (auto& s : senders) s.join();
    { Broadcast<int> gone = std::move(tx); }
    auto got = follower.wait();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 3 * per_thread);
}

}  // namespace
}  // namespace tavirin::async
