// The small parts of a transfer task: debug forms of what a wait read, the progress rule, the
// hash of a file, the task channel.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <fstream>

#include "async/runtime.hpp"
#include "async/select.hpp"
#include "backend/core/fake_os.hpp"
#include "backend/transfer/memory_link.hpp"
#include "transfer/file_hash.hpp"
#include "transfer/limits.hpp"
#include "transfer/progress.hpp"
#include "transfer/task_channel.hpp"

namespace tavirin::transfer {
namespace {

TEST(TaskParts, WhatAWaitReadAsProtocolErrorsShowIt) {
    EXPECT_EQ(debug_read(std::nullopt), "None");
    EXPECT_EQ(debug_read(file_pos_msg(0)), "Some(FilePos(0))");
    EXPECT_EQ(debug_read(hash_msg(17)), "Some(Hash(17))");
    EXPECT_EQ(debug_read(send_ok_msg()), "Some(SendOk)");
    EXPECT_EQ(debug_read(recv_ok_msg()), "Some(RecvOk)");
    EXPECT_EQ(debug_read(cancel_msg()), "Some(Cancel)");
}

TEST(TaskParts, ProgressIsReportedAtMostOnceASecond) {
    const auto start = ProgressMeter::Clock::now();
    ProgressMeter meter(start);
    EXPECT_EQ(meter.due(start + std::chrono::milliseconds(500), 1), std::nullopt);
    EXPECT_EQ(meter.due(start + std::chrono::seconds(1), 1), std::nullopt);
    // 3 MiB in 1.5 s is 2 MB/s.
    auto speed = meter.due(start + std::chrono::milliseconds(1500), 3 * 1024 * 1024);
    ASSERT_TRUE(speed);
    EXPECT_FLOAT_EQ(*speed, 2.0f);
    EXPECT_EQ(meter.due(start + std::chrono::milliseconds(2400), 1), std::nullopt);
}

// The speed is the bytes over the time in which they moved: a wait before the first byte
// (behind a long text) and a stall leave it as it is; a brief pause of the link lowers it.
TEST(TaskParts, TheSpeedCountsOnlyTheTimeInWhichBytesMoved) {
    constexpr std::uint64_t KiB = 1024;
    const auto start = ProgressMeter::Clock::now();
    ProgressMeter meter(start);
    struct Look {
        int ms;
        std::uint64_t moved;
        std::optional<float> speed;
    };
    // clang-format off
    const Look looks[] = {
        {10'000, 0, 0.0f},  // nothing moved yet
        {20'000, 0, 0.0f},
        {20'250, 256 * KiB, {}},  // a quarter of a MiB a quarter of a second from here on
        {20'500, 512 * KiB, {}},
        {20'750, 768 * KiB, {}},
        {21'000, 1024 * KiB, {}},
        {21'250, 1280 * KiB, 1.0f},
        {80'000, 1280 * KiB, 1.0f},  // a stall
        {80'250, 1536 * KiB, {}},
        {81'250, 1536 * KiB, 1.0f},  // a pause of two seconds, then 2 MiB at once:
        {82'250, 3584 * KiB, {}},    // 3.5 MiB in 3.5 s
        {82'500, 3584 * KiB, 1.0f},
        {82'750, 3000 * KiB, {}},  // a count that went back is no move
        {83'000, 3584 * KiB, {}},
        {83'750, 3584 * KiB, 1.0f},
    };
    // clang-format on
    for (const Look& look : looks) {
        SCOPED_TRACE(look.ms);
        EXPECT_EQ(meter.due(start + std::chrono::milliseconds(look.ms), look.moved), look.speed);
    }
}

class Hashing : public ::testing::Test {
protected:
    ~Hashing() override { runtime.shutdown(); }
    std::uint64_t hash_of_file(std::uint64_t size) {
        auto path = os->root() / "f";
        std::string bytes(size, '\0');
        for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(size));
        expected = XXH3_64bits(bytes.data(), bytes.size());
        auto result =
            async::block_on(runtime.handle(), hash_file_task(os, Uri::from_path(path.string())));
        return result.value().value();
    }
    std::shared_ptr<fakes::FakeOs> os = std::make_shared<fakes::FakeOs>();
    async::Runtime runtime{async::RuntimeOptions{.workers = 1, .blocking_threads = 1}};
    std::uint64_t expected = 0;
};

TEST_F(Hashing, WholeFileInBlocks) {
    for (std::uint64_t size : {0ull, 1ull, 65536ull, 65537ull, 200000ull}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(hash_of_file(size), expected);
    }
}

// A resumed send hashes the part the receiver has first: up to a limit, and stopped between
// blocks when the transfer is no longer wanted.
TEST_F(Hashing, PrefixStopsAtItsLimitOrBetweenBlocks) {
    const std::uint64_t size = 2 * hash_block_size + 5;
    (void)hash_of_file(size);
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    struct Case {
        std::uint64_t limit;
        int blocks_allowed;
        std::uint64_t fed;
    };
    for (const Case c :
         {Case{hash_block_size + 10, 9, hash_block_size + 10}, Case{size + 100, 9, size},
          Case{size, 1, hash_block_size}, Case{size, 0, 0}}) {
        SCOPED_TRACE(c.limit);
        auto body = [&]() -> asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> {
            auto opened = co_await os->open_for_read(Uri::from_path((os->root() / "f").string()));
            auto file = std::move(opened).value();
            auto hash = std::make_shared<StreamHash>();
            int left = c.blocks_allowed;
            std::function<bool()> go_on = [&left] { return left-- > 0; };
            auto fed = co_await hash_from_start(file->file(), hash, c.limit, std::move(go_on));
            co_return std::pair{fed.value(), hash->digest()};
        };
        auto [fed, digest] = async::block_on(runtime.handle(), body()).value();
        EXPECT_EQ(fed, c.fed);
        EXPECT_EQ(digest, XXH3_64bits(bytes.data(), fed));
    }
}

TEST_F(Hashing, MissingFileIsNotFound) {
    auto result = async::block_on(runtime.handle(),
                                  hash_file_task(os, Uri::from_path((os->root() / "no").string())));
    EXPECT_EQ(result.value().error(), TaError::user_friendly("not found"));
}

// A task's channel, and the device's record of the peer that its messages arrive at.
class Channel : public ::testing::Test {
protected:
    ~Channel() override { runtime.shutdown(); }

    void arrive(::api2::Msg msg) {
        ASSERT_TRUE(async::block_on(runtime.handle(), record.incoming.send(std::move(msg))).ok());
    }
    std::optional<TaskMsg> read() {
        auto read = async::block_on(runtime.handle(), channel.read());
        EXPECT_TRUE(read.ok());
        return read.ok() ? std::move(read.value()) : std::nullopt;
    }

    async::Runtime runtime{async::RuntimeOptions{.workers = 1, .blocking_threads = 1}};
    testing::PeerRecord record;
    testing::MemoryPeerLink link{DeviceId(2), record, std::nullopt};
    const TransferId mine = new_transfer_id();
    TaskChannel channel{link, mine};
};

TEST_F(Channel, TakesOnlyItsTasksMessagesWithACase) {
    arrive(task_envelope(new_transfer_id(), file_size_msg(1)));  // another task
    ::api2::Msg no_task = task_envelope(mine, file_size_msg(2));
    no_task.mutable_send_task_msg()->clear_task_id();
    arrive(no_task);
    ::api2::Msg no_case = task_envelope(mine, file_size_msg(3));
    no_case.mutable_send_task_msg()->clear_inner();
    arrive(no_case);
    arrive(task_envelope(mine, file_size_msg(4)));

    auto got = read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->file_size(), 4u);
}

// A task that has not read yet: however many messages of other tasks come meanwhile, its own
// are all there, in order; only more of its own than it holds cut it off, after what it holds.
TEST_F(Channel, OnlyItsOwnMessagesCanCutItOff) {
    struct Case {
        std::size_t others;
        std::size_t own;
    };
    for (const Case c :
         {Case{1000, 1}, Case{1000, task_channel_capacity}, Case{0, task_channel_capacity + 1}}) {
        SCOPED_TRACE(::testing::Message() << c.others << " others, " << c.own << " own");
        TaskChannel late(link, mine);
        for (std::size_t i = 0; i < c.others; ++i)
            arrive(task_envelope(new_transfer_id(), file_pos_msg(i)));
        for (std::size_t i = 0; i < c.own; ++i) arrive(task_envelope(mine, file_pos_msg(i)));
        const std::size_t held = std::min(c.own, task_channel_capacity);
        for (std::size_t i = 0; i < held; ++i) {
            auto got = async::block_on(runtime.handle(), late.read()).value();
            ASSERT_TRUE(got) << "message " << i;
            EXPECT_EQ(got->file_pos(), i);
        }
        EXPECT_EQ(late.cut_off(), c.own > task_channel_capacity);
        if (late.cut_off()) {
            EXPECT_FALSE(async::block_on(runtime.handle(), late.read()).value());
        }
    }
}

}  // namespace
}  // namespace tavirin::transfer
