#include "async/queue.hpp"

#include <gtest/gtest.h>

#include "async/select.hpp"
#include "async/task.hpp"
#include "probe.hpp"

namespace tavirin::async {
namespace {

TEST(Queue, TryPushFullAndClosed) {
    auto [tx, rx] = make_queue<int>(2);
    EXPECT_EQ(tx.try_push(1), TryPush::pushed);
    EXPECT_EQ(tx.try_push(2), TryPush::pushed);
    EXPECT_EQ(tx.try_push(3), TryPush::full);
    EXPECT_FALSE(tx.is_closed());
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_push(4), TryPush::closed);
    EXPECT_EQ(rx.try_pop(), std::optional<int>(1));  // queued items survive the close
    Runtime rt(RuntimeOptions{.workers = 1, .blocking_threads = 1});
    auto rest = block_on(rt.handle(), [](QueueReceiver<int>& rx) -> asio::awaitable<int> {
        auto second = co_await rx.pop();
        auto end = co_await rx.pop();  // closed and empty, although a sender is still there
        co_return end ? -1 : *second;
    }(rx));
    EXPECT_EQ(*rest, 2);
}

// push() waits for room; pop() ends with nothing once the senders are gone and it is empty;
// push() answers false once the receiver is gone.
TEST(Queue, PushWaitsPopEndsReceiverGone) {
    Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 1});
    auto [tx, rx] = make_queue<int>(1);
    testing::Probe pushed;
    auto pusher =
        spawn(rt.handle(), [](QueueSender<int> tx, testing::Probe* p) -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                bool pushed = co_await tx.push(i);
                EXPECT_TRUE(pushed);
                p->hit();
            }
        }(tx, &pushed));
    ASSERT_TRUE(pushed.wait_for(1));
    EXPECT_EQ(pushed.count(), 1);  // the second push waits for room
    auto drained = block_on(
        rt.handle(), [](QueueReceiver<int>& rx, QueueSender<int> tx) -> asio::awaitable<int> {
            { QueueSender<int> last = std::move(tx); }
            int sum = 0;
            for (;;) {
                auto v = co_await rx.pop();
                if (!v) break;
                sum += *v;
            }
            co_return sum;
        }(rx, std::move(tx)));
    EXPECT_EQ(*drained, 0 + 1 + 2);
    EXPECT_TRUE(pusher.wait().ok());

    auto [tx2, rx2] = make_queue<int>(1);
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(*block_on(rt.handle(), tx2.push(1)));
}

// A pop() that loses a select loses no item, also while a producer is pushing concurrently.
TEST(Queue, LosingPopLosesNoItem) {
    Runtime rt(RuntimeOptions{.workers = 4, .blocking_threads = 1});
    constexpr int items = 500;
    auto [tx, rx] = make_queue<int>(4);
    auto producer = spawn(rt.handle(), [](QueueSender<int> tx) -> asio::awaitable<void> {
        for (int i = 0; i < items; ++i) {
            bool pushed = co_await tx.push(i);
            EXPECT_TRUE(pushed);
        }
    }(std::move(tx)));
    auto consumer = block_on(rt.handle(), [](QueueReceiver<int> rx) -> asio::awaitable<int> {
        int next = 0;
        int lost_selects = 0;
        for (;;) {
            auto r = co_await select(rx.pop(), testing::ready());
            if (r.index() == 1) {
                ++lost_selects;
                continue;
            }
            auto item = std::get<0>(std::move(r));
            if (!item) break;
            EXPECT_EQ(*item, next);
            ++next;
        }
        EXPECT_GT(lost_selects, 0);
        co_return next;
    }(std::move(rx)));
    EXPECT_EQ(*consumer, items);
    EXPECT_TRUE(producer.wait().ok());
}

}  // namespace
}  // namespace tavirin::async
