// Frames whose bytes come slowly or not at all, over in-memory streams: a frame's memory grows
// with the bytes that came, never from its length alone; a frame ends once its bytes stall;
// unfinished frames share one budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api2/api2.hpp"
#include "backend/api2/api2_fixture.hpp"
#include "core/memory_stream.hpp"
#include "support/counted_reads.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator counts what is allocated (GCC ships no header that declares it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace tavirin::api2::testing {
namespace {

// The bytes the process's allocations hold right now.
long long heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const auto info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
#endif
}

// A clock for the budget that moves only when told, from any thread.
class StillClock {
public:
    std::function<std::chrono::steady_clock::time_point()> reader() {
        return [this] { return std::chrono::steady_clock::time_point(since_.load()); };
    }
    void advance(std::chrono::steady_clock::duration by) { since_ = since_.load() + by; }

private:
    std::atomic<std::chrono::steady_clock::duration> since_{};
};

// Writes `count` bytes a little at a time, about 50 KB a second.
asio::awaitable<void> trickle(StreamWriter& writer, std::size_t count) {
    const std::vector<std::uint8_t> piece(512, 0x08);
    for (std::size_t sent = 0; sent + piece.size() <= count; sent += piece.size()) {
        if (co_await writer.write_all(asio::buffer(piece))) co_return;
        co_await async::sleep(std::chrono::milliseconds(10));
    }
}

std::vector<std::uint8_t> length_of(std::uint32_t len) {
    return bytes(
        {int(len >> 24), int((len >> 16) & 0xFF), int((len >> 8) & 0xFF), int(len & 0xFF)});
}

class FrameBounds : public Api2Test {
protected:
    // One connection: the near side writes, the far side's reads are counted.
    struct Connection {
        std::shared_ptr<std::atomic<std::uint64_t>> counted =
            std::make_shared<std::atomic<std::uint64_t>>(0);
        Stream near;
        Stream far;
        // The bytes read from the far side so far.
        std::size_t read() const { return *counted; }
    };
    static std::unique_ptr<Connection> connect(std::size_t capacity = 64 * 1024) {
        auto [a, b] = memory_stream_pair(capacity);
        auto connection = std::make_unique<Connection>();
        connection->near = make_stream(a);
        connection->far =
            make_stream(std::make_shared<test_support::CountedReads>(b, connection->counted));
        return connection;
    }
    // Reads one frame from the connection as a task of its own.
    async::Task<RecvOutcome> start_reading(Connection& connection,
                                           const std::optional<FrameBudget>& budget) {
        if (budget) return async::spawn(rt(), recv_msg(connection.far.reader, *budget));
        return async::spawn(rt(), recv_msg(connection.far.reader));
    }
    static void stop(std::vector<async::Task<RecvOutcome>>& tasks) {
        for (auto& task : tasks) {
            task.abort();
            (void)task.wait();
        }
    }
};

TEST_F(FrameBounds, AnAnnouncedLengthTakesNoMemoryBeforeItsBytes) {
    // Each frame announces the longest length there is and sends one byte of it.
    constexpr int frames = 8;
    const std::optional<FrameBudget> readings[] = {std::nullopt, FrameBudget()};
    for (const auto& budget : readings) {
        SCOPED_TRACE(budget ? "within a budget" : "without a budget");
        std::vector<std::unique_ptr<Connection>> connections;
        std::vector<async::Task<RecvOutcome>> reading;
        const long long heap_before = heap_in_use();
        for (int i = 0; i < frames; ++i) {
            connections.push_back(connect());
            auto head = length_of(max_frame_len);
            head.push_back(0x08);
            write_raw(connections.back()->near.writer, head);
            reading.push_back(start_reading(*connections.back(), budget));
        }
        ASSERT_TRUE(wait_until([&] {
            return std::all_of(connections.begin(), connections.end(),
                               [](const auto& c) { return c->read() == 5; });
        }));
        EXPECT_LT(heap_in_use() - heap_before, 1 << 20)
            << frames << " frames that announced " << max_frame_len << " bytes and sent one";
        // Each holds at most one step of reading ahead in the budget.
        if (budget) {
            EXPECT_LE(budget->held(), std::size_t{frames} * 64 * 1024);
        }
        stop(reading);
        if (budget) {
            EXPECT_EQ(budget->held(), 0u);
        }
    }
}

TEST_F(FrameBounds, AFrameOfSeveralMebibytesTakesMemoryAsItsBytesCome) {
    const std::string text(6 << 20, 'n');
    std::vector<std::uint8_t> frame;
    ASSERT_FALSE(encode_frame(set_name(7, text), frame));
    const std::size_t half = frame.size() / 2;
    FrameBudget budget;
    auto connection = connect();
    auto reading = start_reading(*connection, budget);
    const long long heap_before = heap_in_use();
    write_raw(connection->near.writer, {frame.begin(), frame.begin() + half});
    ASSERT_TRUE(wait_until([&] { return connection->read() == half; }));
    // What came, at most doubled by the growth of the buffer.
    EXPECT_GE(budget.held(), half - 4);
    EXPECT_LE(budget.held(), 2 * half);
    EXPECT_LT(heap_in_use() - heap_before, static_cast<long long>(2 * half + (1 << 20)));

    write_raw(connection->near.writer, {frame.begin() + half, frame.end()});
    auto got = reading.wait().value();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->id(), 7u);
    EXPECT_EQ(got->set_name_pub(), text);
    // The message's bytes stay in the budget until its reader lets them go.
    ASSERT_TRUE(got.held());
    EXPECT_GE(budget.held(), text.size());
    got.held().reset();
    EXPECT_EQ(budget.held(), 0u);
}

TEST_F(FrameBounds, AFrameNotWholeWithinItsTimeLimitFails) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> sent;
    };
    auto begun = length_of(100);
    begun.insert(begun.end(), 10, 0x08);
    const Case cases[] = {
        {"its length alone", length_of(100)},
        {"part of its body", begun},
    };
    FrameBudget budget(FrameLimits{.silence_limit = std::chrono::milliseconds(200)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto connection = connect();
        write_raw(connection->near.writer, c.sent);
        auto got =
            async::block_on(rt(), async::with_timeout(std::chrono::seconds(10),
                                                      recv_msg(connection->far.reader, budget)))
                .value();
        ASSERT_TRUE(got.has_value()) << "still waiting after 10 s";
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error().kind(), FrameError::Kind::TimedOut);
        EXPECT_EQ(budget.held(), 0u);
    }
}

// A frame that crawls over a slow link keeps coming: it is read whole however long it takes.
// One that stalls ends a time limit after its last byte, not after its length.
TEST_F(FrameBounds, AFrameIsCutOnlyWhenItsBytesStall) {
    using Clock = std::chrono::steady_clock;
    constexpr auto limit = std::chrono::milliseconds(300);
    constexpr auto pace = std::chrono::milliseconds(40);
    std::vector<std::uint8_t> frame;
    ASSERT_FALSE(encode_frame(set_name(9, std::string(24, 'c')), frame));
    struct Case {
        const char* what;
        std::size_t sent;  // the frame's bytes the peer sends, one every `pace`
    };
    // Each takes several limits to come: cut as its length came, neither would get far.
    const Case cases[] = {{"whole", frame.size()}, {"stalled", 14}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FrameBudget budget(FrameLimits{.silence_limit = limit});
        auto connection = connect();
        auto last_byte = std::make_shared<std::atomic<Clock::time_point>>();
        auto writing = async::spawn(
            rt(),
            [](StreamWriter& writer, std::vector<std::uint8_t> bytes,
               std::shared_ptr<std::atomic<Clock::time_point>> last,
               std::chrono::milliseconds every) -> asio::awaitable<void> {
                for (const std::uint8_t& byte : bytes) {
                    if (co_await writer.write_all(asio::buffer(&byte, 1))) co_return;
                    *last = Clock::now();
                    co_await async::sleep(every);
                }
            }(connection->near.writer, {frame.begin(), frame.begin() + c.sent}, last_byte, pace));
        auto got =
            async::block_on(rt(), async::with_timeout(std::chrono::seconds(10),
                                                      recv_msg(connection->far.reader, budget)))
                .value();
        const auto ended = Clock::now();
        ASSERT_TRUE(got.has_value()) << "still waiting after 10 s";
        if (c.sent == frame.size()) {
            ASSERT_TRUE(*got) << got->error().text();
            EXPECT_EQ((*got)->set_name_pub(), std::string(24, 'c'));
        } else {
            ASSERT_FALSE(*got);
            EXPECT_EQ(got->error().kind(), FrameError::Kind::TimedOut);
            EXPECT_EQ(connection->read(), c.sent) << "cut before its last byte";
            EXPECT_GE(ended - last_byte->load(), limit);
            EXPECT_EQ(budget.held(), 0u);
        }
        (void)writing.wait();
    }
}

TEST_F(FrameBounds, PastTheBudgetAStalledFrameGivesUpForAFasterOne) {
    StillClock clock;
    FrameBudget budget(FrameLimits{.held_bytes = 256 * 1024, .clock = clock.reader()});

    // The flooder's frame announces 1 MiB and sends 200 KiB of it, most of the budget, and
    // then nothing for a second.
    auto stalled = connect();
    auto stalled_reading = start_reading(*stalled, budget);
    auto begun = length_of(1 << 20);
    begun.insert(begun.end(), 200 * 1024, 0x08);
    write_raw(stalled->near.writer, begun);
    ASSERT_TRUE(wait_until([&] { return stalled->read() == begun.size(); }));
    clock.advance(std::chrono::seconds(1));

    // A peer's frame that does not fit beside it makes the flooder's give up, and arrives.
    auto sending = connect();
    auto reading = start_reading(*sending, budget);
    send(sending->near.writer, set_name(9, std::string(100 * 1024, 'p')));
    auto got = reading.wait().value();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->set_name_pub().size(), 100u * 1024);

    auto given_up = stalled_reading.wait().value();
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error().kind(), FrameError::Kind::OverBudget);
    got.held().reset();
    EXPECT_EQ(budget.held(), 0u);
}

// A crowd of addresses, each holding a frame that has stalled or trickles, fills most of the
// budget: a peer's larger frame that comes at full speed makes the crowd's frames give up, and
// arrives at its first try.
TEST_F(FrameBounds, ACrowdOfCrawlingFramesGivesWayToAFastLargerOne) {
    StillClock clock;
    FrameBudget budget(FrameLimits{.held_bytes = 8 << 20, .clock = clock.reader()});
    constexpr int crowd = 30;
    constexpr std::uint32_t crowd_len = 256 * 1024;
    constexpr std::size_t head_start = 192 * 1024;
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<async::Task<RecvOutcome>> crowd_reading;
    std::vector<async::Task<void>> trickles;
    for (int i = 0; i < crowd; ++i) {
        connections.push_back(connect(1 << 20));
        Connection& c = *connections.back();
        crowd_reading.push_back(start_reading(c, budget));
        const bool stalled = i % 2 == 0;
        // A stalled frame sends all but its last byte; a trickling one starts with most of its
        // bytes and sends the rest a little at a time, never the last.
        auto begun = length_of(crowd_len);
        begun.insert(begun.end(), stalled ? crowd_len - 1 : head_start, 0x08);
        write_raw(c.near.writer, begun);
        if (stalled) continue;
        trickles.push_back(async::spawn(rt(), trickle(c.near.writer, crowd_len - head_start - 1)));
    }
    ASSERT_TRUE(wait_until([&] { return budget.held() >= crowd * std::size_t{crowd_len}; }));
    // The crowd's frames have come for ten seconds when the peer's begins.
    clock.advance(std::chrono::seconds(10));

    const std::string text(6 << 20, 't');
    auto sending = connect();
    auto reading = start_reading(*sending, budget);
    const Msg message = set_name(9, text);
    auto writing = async::spawn(rt(), send_msg(sending->near.writer, message));
    auto got = reading.wait().value();
    const std::size_t held = budget.held();
    writing.abort();
    (void)writing.wait();
    for (auto& task : trickles) {
        task.abort();
        (void)task.wait();
    }
    stop(crowd_reading);
    ASSERT_TRUE(got) << "the peer's frame failed: " << got.error().text();
    EXPECT_EQ(got->set_name_pub().size(), text.size());
    EXPECT_LE(held, std::size_t{8 << 20});
    got.held().reset();
    EXPECT_EQ(budget.held(), 0u);
}

// A device's connection reads no further large message while one it read is not yet taken by
// every handler: a peer sending large messages faster than the device handles them waits in
// its own stream, however many it sends.
TEST_F(FrameBounds, ALargeMessageIsTakenBeforeTheNextIsRead) {
    auto record = Api2::create(rt(), {}, DeviceId(1));
    auto slow = record->subscribe();  // a handler that takes nothing for now
    auto connection = connect(4 << 20);
    auto attached = record->attach({std::move(connection->far), loopback});
    const std::string big(300 * 1024, 'b');
    std::vector<std::uint8_t> frame;
    ASSERT_FALSE(encode_frame(set_name(1, big), frame));
    for (std::uint64_t id = 1; id <= 4; ++id) send(connection->near.writer, set_name(id, big));

    ASSERT_TRUE(wait_until([&] { return connection->read() >= frame.size(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(connection->read(), 2 * frame.size()) << "read ahead of what was handled";
    for (std::uint64_t id = 1; id <= 4; ++id) {
        auto got = next_within(slow);
        ASSERT_TRUE(got) << "message " << id << " never came";
        EXPECT_EQ(got->id(), id);
    }
    EXPECT_FALSE(attached->is_closed());
}

// The wait after a large message is for that message only: a large text that its handler takes
// at once lets the reader go on, while another task, busy elsewhere, still holds an older
// message of its own unread.
TEST_F(FrameBounds, ALargeMessageWaitsForNoOtherTasksMessages) {
    auto record = Api2::create(rt(), {}, DeviceId(1));
    auto busy = record->subscribe([](const Msg& msg) { return msg.id() == 1; });
    auto texts = record->subscribe([](const Msg& msg) { return msg.has_send_message_req(); });
    auto after = record->subscribe([](const Msg& msg) { return msg.id() == 3; });
    auto connection = connect(4 << 20);
    FrameBudget budget(FrameLimits{.silence_limit = std::chrono::milliseconds(300)});
    auto attached = record->attach({std::move(connection->far), loopback}, budget);
    send(connection->near.writer, set_name(1, "cancel"));
    Msg text;
    text.set_id(2);
    text.mutable_send_message_req()->set_text(std::string(300 * 1024, 't'));
    send(connection->near.writer, text);
    send(connection->near.writer, set_name(3, "after"));

    auto got = next_within(texts);
    ASSERT_TRUE(got) << "the large text never came";
    EXPECT_EQ(got->id(), 2u);
    EXPECT_TRUE(next_within(after)) << "the reader stopped after the large text";
    EXPECT_FALSE(attached->is_closed());
    auto held = busy.try_recv();
    ASSERT_TRUE(held.ok()) << "the busy task's message waits for it";
    EXPECT_EQ(held->set_name_pub(), "cancel");
}

// A large message that a handler does not take within the frame time limit ends the connection.
TEST_F(FrameBounds, ALargeMessageNotTakenInTimeEndsTheConnection) {
    auto record = Api2::create(rt(), {}, DeviceId(1));
    auto stuck = record->subscribe();
    auto connection = connect(4 << 20);
    FrameBudget budget(FrameLimits{.silence_limit = std::chrono::milliseconds(300)});
    auto attached = record->attach({std::move(connection->far), loopback}, budget);
    send(connection->near.writer, set_name(1, std::string(300 * 1024, 'b')));
    EXPECT_TRUE(wait_until([&] { return attached->is_closed(); }));
    EXPECT_EQ(budget.held(), 0u);
    // Small messages never wait for their handlers.
    auto small = connect();
    auto again = record->attach({std::move(small->far), loopback}, budget);
    for (std::uint64_t id = 1; id <= 10; ++id) send(small->near.writer, set_name(id, "small"));
    EXPECT_TRUE(wait_until([&] { return small->read() > 0 && !again->is_closed(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(again->is_closed());
}

}  // namespace
}  // namespace tavirin::api2::testing
