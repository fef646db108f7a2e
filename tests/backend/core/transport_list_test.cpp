// The transport hand-over list: waits, order, and the bounds that keep a peer from piling
// connections up.
#include "core/transport_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "backend/core/fake_os.hpp"
#include "core/memory_stream.hpp"
#include "core/storage.hpp"
#include "core/tcp_stream.hpp"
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

    // Two TCP streams joined over 127.0.0.1: the list reads a peer's end from the socket.
    std::pair<std::shared_ptr<TcpStream>, std::shared_ptr<TcpStream>> tcp_pair() {
        auto& context = runtime.handle().context();
        asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket client(context);
        client.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket server(context);
        acceptor.accept(server);
        return {std::make_shared<TcpStream>(std::move(client), nullptr),
                std::make_shared<TcpStream>(std::move(server), nullptr)};
    }

    // Whether the stream operation failed (block_on carries no bare error code).
    static asio::awaitable<bool> failed(asio::awaitable<std::error_code> op) {
        std::error_code error = co_await std::move(op);
        co_return static_cast<bool>(error);
    }

    // The connection filed under (7, transport), which must be there: a wait that does not end
    // soon fails the test rather than hanging it.
    Stream take_soon(TransportList& list, TransportId transport) {
        auto taking = async::spawn(runtime.handle(), list.take(7, transport));
        EXPECT_TRUE(wait_until([&] { return taking.is_finished(); }, 2s));
        if (!taking.is_finished()) {
            taking.abort();
            return {};
        }
        return std::move(taking.wait().value());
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

// A peer that sent its greeting and left (its transfer ended before this side's task took the
// connection) leaves nothing waiting here for long once every byte it wrote was read; a peer
// that wrote bytes nobody read yet (the whole of a small file, named late to this side) keeps
// them for its task however long it is gone, and so does a peer that is still there.
TEST_F(TransportListTest, ConnectionWhosePeerLeftIsClosedSoonOthersWaitIntact) {
    TransportList list;
    const std::vector<std::uint8_t> written{1, 2, 3, 4, 5};
    enum class Unread { none, in_kernel, in_reader };
    struct Case {
        TransportId id;
        bool writes;
        Unread left;  // where the bytes wait; read here before the filing when none
        bool leaves;
        bool kept;
    };
    // Those kept although their peer left are filed first: a list that closed them for their
    // peer's end would close them no later than the others.
    const Case cases[] = {
        {1, true, Unread::in_kernel, true, true}, {2, true, Unread::in_reader, true, true},
        {3, false, Unread::none, true, false},    {4, true, Unread::none, true, false},
        {5, false, Unread::none, false, true},    {6, true, Unread::in_kernel, false, true},
    };
    // The peers that stay keep their writer: releasing it would end their sending direction.
    std::map<TransportId, StreamWriter> staying;
    for (const Case& c : cases) {
        auto [peer, ours] = tcp_pair();
        StreamWriter writer(peer);
        Stream stream = make_stream(ours);
        if (c.writes) {
            ASSERT_FALSE(run(failed(writer.write_all(asio::buffer(written)))));
        }
        if (c.writes && c.left == Unread::none) {
            std::vector<std::uint8_t> read(written.size());
            ASSERT_FALSE(run(failed(stream.reader.read_exact(asio::buffer(read)))));
        }
        while (c.writes && c.left == Unread::in_reader &&
               stream.reader.buffered().size() < written.size()) {
            ASSERT_FALSE(run(failed(stream.reader.fill())));
        }
        run(list.put(7, c.id, std::move(stream)));
        if (!c.leaves) staying.emplace(c.id, std::move(writer));
    }
    ASSERT_EQ(run(list.size()), std::size(cases));

    // The ones whose peer left with nothing unread are closed, the others still wait.
    const auto kept = static_cast<std::size_t>(
        std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.kept; }));
    EXPECT_TRUE(wait_until([&] { return run(list.size()) == kept; }))
        << run(list.size()) << " wait, " << kept << " expected";

    // What a kept connection's peer wrote comes whole to the task that takes it; one that wrote
    // nothing yet still carries what its peer writes next.
    for (const Case& c : cases) {
        if (!c.kept) continue;
        SCOPED_TRACE(static_cast<std::uint64_t>(c.id));
        Stream taken = take_soon(list, c.id);
        ASSERT_TRUE(taken.reader.stream());
        std::vector<std::uint8_t> expected = c.writes ? written : std::vector<std::uint8_t>{9};
        if (!c.writes) {
            ASSERT_FALSE(run(failed(staying.at(c.id).write_all(asio::buffer(expected)))));
        }
        std::vector<std::uint8_t> read(expected.size());
        EXPECT_FALSE(run(failed(taken.reader.read_exact(asio::buffer(read)))));
        EXPECT_EQ(read, expected);
    }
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
