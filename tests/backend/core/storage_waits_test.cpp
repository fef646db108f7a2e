// The waiting operations of Storage, driven step by step on one io_context: poll() runs
// everything that is ready, so "still waiting" is an exact statement, not a timing guess.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <optional>

#include "async/error.hpp"

#include "backend/core/storage_fixture.hpp"

namespace tavirin::testing_storage {
namespace {

// Checks that a wait on Storage stays parked until its own event arrives: a matching app state, an
// interrupt, the termination signal or an abort. start() spawns the wait and settles, so it is
// already parked or finished when the caller sees the flag. After each event the test must call
// settle() again before reading the flag, because resumed coroutines run only inside poll(). The
// discovery test needs no loop, since it reads its receivers directly.
class StorageWaitTest : public StorageTest {
protected:
    // Starts the operation; the flag turns true when it completes.
    std::shared_ptr<bool> start(asio::awaitable<void> operation) {
        // Shared with the coroutine, so a wait still parked when the test body returns never holds
        // a dangling flag.
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(
            io,
            [](asio::awaitable<void> op, std::shared_ptr<bool> flag) -> asio::awaitable<void> {
                // The operation and flag are parameters, not captures: the coroutine frame keeps
                // its own copies, while the lambda object dies at the end of this statement.
                co_await std::move(op);
                *flag = true;
            }(std::move(operation), done),
            [](std::exception_ptr e) {
                // Thrown out of poll(), so a failed wait surfaces in settle() instead of looking
                // like one that is still parked.
                if (e) std::rethrow_exception(e);
            });
        settle();
        return done;
    }
    void settle() {
        // A context that ran out of work is stopped, and poll() would then return without running
        // anything.
        io.restart();
        io.poll();
    }

    // Destroyed before the inherited members, so coroutines still parked go away while storage
    // exists.
    asio::io_context io;
};

TEST_F(StorageWaitTest, WaitAppState) {
    EXPECT_TRUE(*start(storage.wait_app_state(false))) << "already false: no wait";

    auto resumed = start(storage.wait_app_state(true));
    EXPECT_FALSE(*resumed);
    storage.set_app_state(false);
    settle();
    EXPECT_FALSE(*resumed) << "a publication of the other value does not end it";
    storage.set_app_state(true);
    settle();
    EXPECT_TRUE(*resumed);

    auto paused = start(storage.wait_app_state(false));
    EXPECT_FALSE(*paused);
    storage.set_app_state(false);
    settle();
    EXPECT_TRUE(*paused);
}

TEST_F(StorageWaitTest, InterruptSentBeforeTheWaitStartedIsLost) {
    storage.send_interrupt();
    auto interrupted = start(storage.interrupted());
    EXPECT_FALSE(*interrupted);

    storage.send_interrupt();
    settle();
    EXPECT_TRUE(*interrupted);
}

TEST_F(StorageWaitTest, TerminationEndsTheInterruptWaitAndLaterHandles) {
    auto interrupted = start(storage.interrupted());
    auto stopped = start(storage.terminate_signal().wait());
    EXPECT_FALSE(*interrupted);
    EXPECT_FALSE(*stopped);

    terminate.fire();
    settle();
    EXPECT_TRUE(*interrupted);
    EXPECT_TRUE(*stopped);
    EXPECT_TRUE(*start(storage.terminate_signal().wait())) << "a late handle completes at once";
}

// Aborted while both of its waits are parked, the interrupt wait ends as one plain
// cancellation: a task running it then ends as cancelled, not as "background task failed".
TEST_F(StorageWaitTest, AbortedInterruptWaitEndsAsACancellation) {
    asio::cancellation_signal abort;
    // Three states: empty while the wait runs, a null pointer after a normal end, an exception
    // after a failure.
    std::optional<std::exception_ptr> outcome;
    asio::co_spawn(io, storage.interrupted(),
                   asio::bind_cancellation_slot(abort.slot(),
                                                [&](std::exception_ptr e) { outcome = e; }));
    settle();
    ASSERT_FALSE(outcome) << "nothing interrupted it yet";
    abort.emit(asio::cancellation_type::terminal);
    settle();
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_TRUE(async::is_cancellation(*outcome));
    try {
        std::rethrow_exception(*outcome);
    } catch (const std::system_error& e) {
        EXPECT_TRUE(async::is_aborted(e.code()));
    } catch (...) {
        ADD_FAILURE() << "not a plain cancellation";
    }
}

TEST_F(StorageWaitTest, DiscoverySubscribersSeeOnlyLaterAddresses) {
    auto sender = storage.multicast_discovery_sender();
    const auto first = asio::ip::make_address("192.0.2.1");
    const auto second = asio::ip::make_address("192.0.2.2");
    EXPECT_EQ(sender.send(first), 0u) << "nobody listens yet";

    auto rx = storage.subscribe_multicast_discovery();
    sender.send(second);
    auto got = rx.try_recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, second);
    // Empty after one read: the address sent before subscribing was not kept for this receiver.
    EXPECT_TRUE(rx.try_recv().empty());

    auto ping = storage.subscribe_ping_discovery();
    storage.ping_discovery_sender().send(asio::ip::make_address_v4("192.0.2.3"));
    EXPECT_TRUE(ping.try_recv().ok());
}

}  // namespace
}  // namespace tavirin::testing_storage
