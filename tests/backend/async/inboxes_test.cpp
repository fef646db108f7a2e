#include "async/inboxes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "probe.hpp"

namespace tavirin::async {
namespace {

using namespace std::chrono_literals;

class InboxesTest : public ::testing::Test {
protected:
    ~InboxesTest() override { rt.shutdown(); }

    std::size_t send(int value) { return block_on(rt.handle(), tx.send(value)).value(); }
    static Inboxes<int>::Wanted odd() {
        return [](int v) { return v % 2 != 0; };
    }

    Runtime rt{RuntimeOptions{.workers = 2, .blocking_threads = 1}};
    Inboxes<int> tx;
};

// Values others asked for never take a receiver's room; its own come whole and in order, and only
// more of its own than it holds cut it off: what it holds, Lagged with the rest, then Closed.
TEST_F(InboxesTest, OnlyItsOwnValuesFillAnInbox) {
    struct Case {
        int others;
        int own;
        std::uint64_t missed;  // 0: not cut off
    };
    for (const Case c : {Case{500, 3, 0}, Case{0, 4, 1}, Case{500, 7, 4}}) {
        SCOPED_TRACE(::testing::Message() << c.others << " others, " << c.own << " own");
        auto rx = tx.subscribe(odd(), 3);
        for (int i = 0; i < c.others; ++i) send(2 * i);
        for (int i = 0; i < c.own; ++i) EXPECT_EQ(send(2 * i + 1), i < 3 ? 1u : 0u);
        for (int i = 0; i < std::min(c.own, 3); ++i) EXPECT_EQ(*rx.try_recv(), 2 * i + 1);
        EXPECT_EQ(rx.cut_off(), c.missed != 0);
        if (c.missed) {
            auto lagged = rx.try_recv();
            EXPECT_TRUE(lagged.lagged());
            EXPECT_EQ(lagged.missed(), c.missed);
            EXPECT_TRUE(rx.try_recv().closed());
        } else {
            EXPECT_TRUE(rx.try_recv().empty());
        }
    }
    EXPECT_EQ(send(1), 0u);  // nobody asks any more: dropped
}

// A full holding inbox holds the send back until its receiver takes one; nothing is lost, and a
// receiver that does not want the value does not hold it back.
TEST_F(InboxesTest, AFullHoldingInboxHoldsTheSenderBack) {
    auto handler = tx.subscribe(odd(), 1, WhenFull::hold_sender);
    EXPECT_EQ(send(1), 1u);
    EXPECT_EQ(send(2), 0u);  // not the handler's: passes
    auto held = spawn(rt.handle(), tx.send(3));
    testing::Probe never;
    EXPECT_FALSE(never.wait_for(1, 200ms));
    EXPECT_FALSE(held.is_finished());
    EXPECT_EQ(*handler.try_recv(), 1);
    EXPECT_EQ(held.wait().value(), 1u);
    EXPECT_EQ(*handler.try_recv(), 3);
}

// taken(n) completes once no inbox holds value n: each took it, or went without.
TEST_F(InboxesTest, TakenOnceNoInboxHoldsTheValue) {
    auto first = tx.subscribe(odd(), 4);
    auto second = std::make_unique<Inboxes<int>::Inbox>(tx.subscribe(odd(), 4));
    auto seq = block_on(rt.handle(), tx.send_tracked(1)).value();
    ASSERT_TRUE(seq);
    EXPECT_FALSE(block_on(rt.handle(), tx.send_tracked(2)).value());  // nobody asked for it
    auto waiting = spawn(rt.handle(), tx.taken(*seq));
    testing::Probe never;
    EXPECT_FALSE(never.wait_for(1, 100ms));  // parked
    // One inbox taking it wakes the waiter, which finds the other still holding it.
    EXPECT_EQ(*first.try_recv(), 1);
    EXPECT_FALSE(never.wait_for(1, 100ms));
    EXPECT_FALSE(waiting.is_finished());
    second.reset();
    EXPECT_TRUE(waiting.wait().ok());
}

// taken(n) looks for value n only: an inbox that holds an older value of another receiver's
// (one that is busy and reads nothing) does not hold it back, and the inbox that holds n behind
// a value of its own does, until it took n.
TEST_F(InboxesTest, TakenWaitsForThatValueOnly) {
    std::optional busy(tx.subscribe([](int v) { return v % 2 == 0; }, 4));  // never reads
    auto reader = tx.subscribe(odd(), 4);
    EXPECT_EQ(send(0), 1u);
    EXPECT_EQ(send(1), 1u);
    auto seq = block_on(rt.handle(), tx.send_tracked(3)).value();
    ASSERT_TRUE(seq);
    testing::Probe done;
    auto waiting = spawn(
        rt.handle(),
        [](Inboxes<int>& tx, std::uint64_t seq, testing::Probe& done) -> asio::awaitable<void> {
            co_await tx.taken(seq);
            done.hit();
        }(tx, *seq, done));
    EXPECT_EQ(*reader.try_recv(), 1);
    EXPECT_FALSE(done.wait_for(1, 100ms)) << "the reader still holds the value";
    EXPECT_EQ(*reader.try_recv(), 3);
    EXPECT_TRUE(done.wait_for(1)) << "a value of another receiver held the wait back";
    busy.reset();
    EXPECT_TRUE(waiting.wait().ok());
}

// When the last sender goes, each receiver gets what it holds, then Closed; one waiting wakes.
TEST_F(InboxesTest, ClosedOnLastSender) {
    auto sender = std::make_unique<Inboxes<int>>();
    auto holding = sender->subscribe(odd(), 4);
    auto waiting = sender->subscribe(odd(), 4);
    EXPECT_EQ(block_on(rt.handle(), sender->send(1)).value(), 2u);
    EXPECT_EQ(*waiting.try_recv(), 1);
    auto woken = spawn(rt.handle(), waiting.recv());
    auto copy = std::make_unique<Inboxes<int>>(*sender);
    sender.reset();
    EXPECT_TRUE(holding.try_recv().ok());
    EXPECT_TRUE(holding.try_recv().empty());
    copy.reset();
    EXPECT_TRUE(holding.try_recv().closed());
    EXPECT_TRUE(woken.wait().value().closed());
}

}  // namespace
}  // namespace tavirin::async
