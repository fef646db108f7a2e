// The transport hand-over list: waits, order, and the bounds that keep a peer from piling
// connections up.
#include "core/transport_list.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "backend/core/fake_os.hpp"
#include "core/memory_stream.hpp"
#include "core/storage.hpp"
#include "support/wait.hpp"

namespace tavirin {
namespace {

using namespace std::chrono_literals;

// A stream whose peer end the test keeps, to tell which connection came back.
struct Tagged {
    Stream ours;
    std::shared_ptr<ByteStream> theirs;
};
Tagged tagged() {
    auto [a, b] = memory_stream_pair();
    return {make_stream(a), b};
}

using test_support::wait_until;

class TransportListTest : public ::testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> op) {
        return std::move(async::block_on(runtime.handle(), std::move(op)).value());
    }
    void run(asio::awaitable<void> op) {
        ASSERT_TRUE(async::block_on(runtime.handle(), std::move(op)));
    }

    async::Runtime runtime{async::RuntimeOptions{.workers = 2, .blocking_threads = 1}};
};

TEST_F(TransportListTest, TakeBeforeAndAfterPutFirstInFirstOut) {
    TransportList list;
    // Started before the put: it completes right after.
    auto early = async::spawn(runtime.handle(), list.take(1, 10));
    auto first = tagged();
    ByteStream* first_stream = first.ours.writer.stream();
    run(list.put(1, 10, std::move(first.ours)));
    EXPECT_EQ(early.wait().value().writer.stream(), first_stream);

    // Two with equal ids and one with another: taken in the order filed.
    auto a = tagged();
    auto b = tagged();
    auto other = tagged();
    ByteStream* a_stream = a.ours.writer.stream();
    ByteStream* b_stream = b.ours.writer.stream();
    run(list.put(2, 20, std::move(a.ours)));
    run(list.put(2, 21, std::move(other.ours)));
    run(list.put(2, 20, std::move(b.ours)));
    EXPECT_EQ(run(list.take(2, 20)).writer.stream(), a_stream);
    EXPECT_EQ(run(list.take(2, 20)).writer.stream(), b_stream);
    EXPECT_EQ(run(list.size()), 1u);
}

TEST_F(TransportListTest, OneMoreThanTheLimitClosesTheOldest) {
    TransportList list(TransportList::Limits{.max_waiting = 2, .max_wait = 60s});
    auto oldest = tagged();
    auto middle = tagged();
    auto newest = tagged();
    run(list.put(1, 1, std::move(oldest.ours)));
    run(list.put(1, 2, std::move(middle.ours)));
    run(list.put(1, 3, std::move(newest.ours)));
    EXPECT_EQ(run(list.size()), 2u);
    // The oldest one's peer reads the end of the stream.
    std::uint8_t byte;
    auto [ec, n] = run(oldest.theirs->read_some(asio::buffer(&byte, 1)));
    EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(TransportListTest, ConnectionNobodyTakesIsClosedAfterTheWait) {
    TransportList list(TransportList::Limits{.max_waiting = 64, .max_wait = 50ms});
    auto waiting = tagged();
    run(list.put(1, 1, std::move(waiting.ours)));
    // Nobody touches the list again: its own timer closes the connection.
    std::uint8_t byte;
    auto [ec, n] = run(waiting.theirs->read_some(asio::buffer(&byte, 1)));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(run(list.size()), 0u);
}

TEST_F(TransportListTest, StorageHandsTransportsOver) {
    Storage storage(async::Signal(), std::make_shared<fakes::FakeOs>());
    auto waiting = async::spawn(runtime.handle(), storage.take_transport(5, 50));
    auto filed = tagged();
    ByteStream* stream = filed.ours.writer.stream();
    run(storage.put_transport(5, 51, std::move(tagged().ours)));
    run(storage.put_transport(5, 50, std::move(filed.ours)));
    ASSERT_TRUE(wait_until([&] { return waiting.is_finished(); }));
    EXPECT_EQ(waiting.wait().value().writer.stream(), stream);
}

}  // namespace
}  // namespace tavirin
