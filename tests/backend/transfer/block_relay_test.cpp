#include "transfer/block_relay.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "async/runtime.hpp"
#include "async/signal.hpp"
#include "async/task.hpp"
#include "core/page_aligned.hpp"
#include "transfer/limits.hpp"

namespace tavirin::transfer {
namespace {

constexpr std::size_t relay_test_block = 16;

// One case: blocks numbered from 0, each marked with its number by the filler, which ends after
// `count` blocks (the last one half full). Either side may fail at a block, or the drain stop.
struct RelayCase {
    const char* name;
    int count;
    std::optional<int> fill_fails_at;
    std::optional<int> drain_ends_at;  // the drain's last block
    bool drain_fails = false;          // ... which it fails instead of stopping after it
    std::vector<int> expected_drained;
    bool expected_ok;
};

// What one relay run saw.
struct RelayRun {
    Result<void> result;
    std::vector<int> drained;           // the blocks drained, in order
    std::set<const std::byte*> blocks;  // every distinct block the filler was lent
    int fills_started = 0;
    int fills_ended = 0;
};

asio::awaitable<RelayRun> run_relay(RelayCase c) {
    RelayRun run{Result<void>{}, {}, {}, 0, 0};
    // When the drain ends early, the fill after its last block is under way (it waits for the
    // drain's end), so the relay has a fill to wait for when the drain is done.
    async::Signal next_fill_waiting;
    async::Signal drain_ended;
    int next = 0;
    auto fill = [&](FileBlock block) -> asio::awaitable<FilledBlock> {
        ++run.fills_started;
        run.blocks.insert(block.data());
        const int number = next++;
        if (c.drain_ends_at && number == *c.drain_ends_at + 1) {
            next_fill_waiting.fire();
            co_await drain_ended.wait();
        }
        ++run.fills_ended;
        if (number == c.fill_fails_at)
            co_return FilledBlock{std::move(block), TaError::other("read failed"), true};
        block.at(0) = static_cast<std::byte>(number);
        const bool last = number + 1 == c.count;
        co_return FilledBlock{std::move(block), last ? relay_test_block / 2 : relay_test_block,
                              last};
    };
    auto drain = [&](FileBlock& block, std::size_t n) -> asio::awaitable<Result<bool>> {
        const int number = static_cast<int>(block.at(0));
        EXPECT_EQ(n, number + 1 == c.count ? relay_test_block / 2 : relay_test_block);
        run.drained.push_back(number);
        if (number != c.drain_ends_at) co_return true;
        co_await next_fill_waiting.wait();
        drain_ended.fire();
        if (c.drain_fails) co_return TaError::other("write failed");
        co_return false;
    };
    run.result = co_await relay_chunks(relay_test_block, fill, drain);
    co_return run;
}

std::vector<int> first_numbers(int n) {
    std::vector<int> numbers;
    for (int i = 0; i < n; ++i) numbers.push_back(i);
    return numbers;
}

// Every block drained once, in order, through no more than three blocks; a failure of either
// side is the relay's result; and the relay returns only after every fill it started has ended,
// also when the drain ends while the next fill is under way.
TEST(BlockRelayTest, DrainsInOrderAndWaitsForEveryFill) {
    const RelayCase cases[] = {
        {"one short block", 1, {}, {}, false, {0}, true},
        {"many blocks", 40, {}, {}, false, first_numbers(40), true},
        {"the fill fails", 10, 6, {}, false, first_numbers(6), false},
        {"the first fill fails", 10, 0, {}, false, {}, false},
        {"the drain stops", 10, {}, 4, false, first_numbers(5), true},
        {"the drain stops at the first block", 10, {}, 0, false, {0}, true},
        {"the drain fails", 10, {}, 7, true, first_numbers(8), false},
    };
    async::Runtime runtime(async::RuntimeOptions{.workers = 2, .blocking_threads = 1});
    for (const RelayCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = async::block_on(runtime.handle(), run_relay(c));
        ASSERT_TRUE(run.ok());
        EXPECT_EQ(run->result.ok(), c.expected_ok);
        EXPECT_EQ(run->drained, c.expected_drained);
        EXPECT_LE(run->blocks.size(), relay_blocks);
        EXPECT_EQ(run->fills_started, run->fills_ended);
    }
}

// Every block the relay lends starts on a page, whatever malloc does: here with the mmap threshold
// the desktop program fixes, under which a plain allocation of a chunk starts 16 bytes into its
// page. Also a block that comes back empty, as one lost with its job does, is made anew on a page.
TEST(BlockRelayTest, LendsBlocksThatStartOnAPage) {
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    constexpr int count = 12;
    constexpr int lost_at = 5;
    std::vector<std::uintptr_t> starts;
    int next = 0;
    auto fill = [&](FileBlock block) -> asio::awaitable<FilledBlock> {
        starts.push_back(reinterpret_cast<std::uintptr_t>(block.data()));
        const bool last = ++next == count;
        const std::size_t size = block.size();
        co_return FilledBlock{std::move(block), size, last};
    };
    int drained = 0;
    auto drain = [&](FileBlock& block, std::size_t) -> asio::awaitable<Result<bool>> {
        if (drained++ == lost_at) block = FileBlock{};
        co_return true;
    };
    async::Runtime runtime(async::RuntimeOptions{.workers = 2, .blocking_threads = 1});
    auto run = async::block_on(runtime.handle(), relay_chunks(chunk_size, fill, drain));
    ASSERT_TRUE(run.ok());
    EXPECT_TRUE(run->ok());
    ASSERT_EQ(starts.size(), static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < starts.size(); ++i)
        EXPECT_EQ(starts[i] % page_size(), 0u) << "block " << i << " starts at " << starts[i];
}

}  // namespace
}  // namespace tavirin::transfer
