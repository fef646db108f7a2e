/*
 * Drives a Watch, which holds one versioned value, from plain test code and from coroutines on a
 * runtime. A receiver remembers the version it has seen: has_changed() compares, changed() waits
 * for a newer one and marks it seen. The simple rules come first, then departing senders, lost
 * selects and publishers racing a follower.
 */
#include "async/watch.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <thread>

#include "async/queue.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "probe.hpp"

namespace tavirin::async {
namespace {

using namespace std::chrono_literals;

class WatchTest : public ::testing::Test {
protected:
    Runtime rt{RuntimeOptions{.workers = 4, .blocking_threads = 1}};
};

TEST_F(WatchTest, SubscriberStartsAtCurrentVersionAndSeesOnlyTheNewest) {
    Watch<int> tx(0);
    tx.send_replace(1);
    auto rx = tx.subscribe();
    // The value 1 was published before subscribe(), so it counts as seen, though get() still reads
    // it.
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.get(), 1);
    tx.send_replace(2);
    tx.send_replace(3);
    EXPECT_TRUE(rx.has_changed());
    auto r = block_on(rt.handle(), [](Watch<int>::Receiver& rx) -> asio::awaitable<int> {
        bool changed = co_await rx.changed();
        EXPECT_TRUE(changed);
        EXPECT_FALSE(rx.has_changed());
        co_return *rx.borrow();
    }(rx));
    EXPECT_EQ(*r, 3);
}

TEST_F(WatchTest, SendIfSubscribedKeepsOldValueWithoutReceivers) {
    Watch<int> tx(7);
    // With nobody subscribed, send() reports false and leaves 7 in place, unlike send_replace().
    EXPECT_FALSE(tx.send(8));
    EXPECT_EQ(tx.get(), 7);
    EXPECT_EQ(tx.receiver_count(), 0u);
    {
        auto rx = tx.subscribe();
        auto copy = rx;
        EXPECT_EQ(tx.receiver_count(), 2u);
        EXPECT_TRUE(tx.send(9));
        EXPECT_TRUE(copy.has_changed());
    }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.get(), 9);
}

TEST_F(WatchTest, ConditionalPublicationStoresAlwaysWakesOnlyOnChange) {
    Watch<int> tx(1);
    auto rx = tx.subscribe();
    // The callback edits the stored value in place; its result decides only whether receivers are
    // told, so 2 is readable but not flagged.
    EXPECT_FALSE(tx.send_if_modified([](int& v) {
        v = 2;
        return false;
    }));
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.get(), 2);
    EXPECT_TRUE(tx.send_if_modified([](int& v) {
        v = 3;
        return true;
    }));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(*rx.borrow_and_update(), 3);
    EXPECT_FALSE(rx.has_changed());
}

// The last sender going wakes a waiting receiver: an unseen change first, then false.
TEST_F(WatchTest, SenderGoneWakesReceivers) {
    auto tx = std::make_unique<Watch<bool>>(false);
    auto rx = tx->subscribe();
    auto waiter = spawn(rt.handle(), [](Watch<bool>::Receiver rx) -> asio::awaitable<int> {
        int changes = 0;
        for (;;) {
            bool changed = co_await rx.changed();
            if (!changed) break;
            ++changes;
        }
        co_return changes;
    }(rx));
    {
        // The copy keeps the channel open across tx.reset(); the end of this block drops the last
        // sender, just after it published true.
        Watch<bool> second = *tx;
        tx.reset();
        second.send_replace(true);
    }
    auto changes = waiter.wait();
    ASSERT_TRUE(changes.ok());
    EXPECT_LE(*changes, 1);
    EXPECT_TRUE(rx.sender_gone());
    EXPECT_TRUE(rx.get());
}

// A changed() that loses a select leaves the change unseen, whether it lost before it ran or
// while it was parked.
TEST_F(WatchTest, LosingChangedLeavesChangeUnseen) {
    Watch<int> tx(0);
    auto rx = tx.subscribe();
    auto r = block_on(rt.handle(),
                      [](Watch<int>& tx, Watch<int>::Receiver& rx) -> asio::awaitable<void> {
                          int lost = 0;
                          for (int i = 1; i <= 200; ++i) {
                              tx.send_replace(i);
                              auto won = co_await select(rx.changed(), testing::ready());
                              // Index 1 means ready() won. The dropped changed() must not have
                              // marked version i as seen, or the second changed() would park for
                              // good.
                              if (won.index() == 1) {
                                  ++lost;
                                  EXPECT_TRUE(rx.has_changed());
                                  bool changed = co_await rx.changed();
                                  EXPECT_TRUE(changed);
                              }
                              EXPECT_FALSE(rx.has_changed());
                          }
                          EXPECT_GT(lost, 0);
                          auto parked = co_await select(rx.changed(), sleep(1ms));
                          EXPECT_EQ(parked.index(), 1u);
                          // Nothing was unseen before this select, so changed() really parked and
                          // the sleep won. The abandoned wait must not swallow a later
                          // publication.
                          tx.send_replace(-1);
                          EXPECT_TRUE(rx.has_changed());
                      }(tx, rx));
    EXPECT_TRUE(r.ok());
}

// Publishers on plain threads, a follower task that selects between the watch and a queue: the
// follower sees the final value and every queued item exactly once, in order, then the queue's
// end. A publisher slower than the pushes leaves the follower waiting on the watch alone.
TEST_F(WatchTest, FollowerUnderConcurrentPublishers) {
    constexpr int items = 300;
    // Static because EXPECT_EQ in the captureless follower binds it by reference, which a plain
    // local constexpr would not allow. At 600 it is the publisher's final value.
    static constexpr int last = 2 * items;
    Watch<int> tx(0);
    auto rx = tx.subscribe();
    auto [qtx, qrx] = make_queue<int>(8);
    auto follower = spawn(
        rt.handle(), [](Watch<int>::Receiver rx, QueueReceiver<int> q) -> asio::awaitable<int> {
            int next = 0;
            int last_seen = 0;
            for (;;) {
                // Either side may lose a round. A losing pop() must not take an item: if it
                // dropped item 5, the next pop would give 6 while next is still 5.
                auto r = co_await select(rx.changed(), q.pop());
                if (r.index() == 0) {
                    last_seen = *rx.borrow_and_update();
                    continue;
                }
                auto item = std::get<1>(std::move(r));
                if (!item) break;
                EXPECT_EQ(*item, next);
                ++next;
            }
            // The queue may end while the watch is still moving, say at 412. Intermediate values
            // may be skipped, but the wait goes on until 600 is read.
            while (last_seen != last) {
                bool changed = co_await rx.changed();
                if (!changed) break;
                last_seen = *rx.borrow_and_update();
            }
            EXPECT_EQ(last_seen, last);
            co_return next;
        }(rx, std::move(qrx)));
    std::thread publisher([&] {
        for (int i = 1; i <= last; ++i) tx.send_replace(i);
    });
    auto pushed = block_on(rt.handle(), [](QueueSender<int> q) -> asio::awaitable<void> {
        // The queue ends here, with its last sender.
        QueueSender<int> sender = std::move(q);
        for (int i = 0; i < items; ++i) {
            bool pushed = co_await sender.push(i);
            EXPECT_TRUE(pushed);
        }
    }(std::move(qtx)));
    // Joined before the ASSERT below, which returns from the test on failure: destroying a
    // joinable std::thread terminates the program.
    publisher.join();
    EXPECT_TRUE(pushed.ok());
    auto got = follower.wait();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, items);
}

}  // namespace
}  // namespace tavirin::async
