// The desktop's open file: its position moves only when a caller has a result, the block calls
// hand their bytes to the job and back, and its owner can wait for jobs that outlived callers.

#include "desktop/desktop_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tavirin::desktop {
namespace {

std::string text_of(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

class DesktopFileTest : public ::testing::Test {
protected:
    DesktopFileTest() {
        root.write("f", "0123456789");
        file = std::make_unique<DesktopFile>(::open((root.path() / "f").c_str(), O_RDWR));
    }
    ~DesktopFileTest() override { runtime.shutdown(); }

    template <class T>
    T run(asio::awaitable<T> body) {
        return async::block_on(runtime.handle(), std::move(body)).value();
    }

    // Keeps the only blocking thread busy until the returned promise is set, so a job posted
    // meanwhile cannot run before its caller gave up waiting.
    std::promise<void> hold_blocking_pool() {
        std::promise<void> release;
        auto held = std::make_shared<std::shared_future<void>>(release.get_future().share());
        // The future is a parameter, so it lives in the coroutine's frame, not in the lambda.
        auto hold = [](std::shared_ptr<std::shared_future<void>> future) -> asio::awaitable<void> {
            auto wait = [future] { future->wait(); };
            (void)co_await async::spawn_blocking(std::move(wait));
        };
        async::spawn(runtime.handle(), hold(held)).detach();
        return release;
    }

    test_support::TempDir root;
    async::Runtime runtime{async::RuntimeOptions{.workers = 1, .blocking_threads = 1}};
    std::unique_ptr<DesktopFile> file;
};

TEST_F(DesktopFileTest, AGivenUpReadOrWriteLeavesThePositionAlone) {
    auto release = hold_blocking_pool();
    auto give_up = [this]() -> asio::awaitable<bool> {
        std::byte buffer[4];
        auto read = co_await async::with_timeout(std::chrono::milliseconds(0),
                                                 file->read(std::span<std::byte>(buffer)));
        const std::string bytes = "abcd";
        auto write = co_await async::with_timeout(std::chrono::milliseconds(0),
                                                  file->write(std::as_bytes(std::span(bytes))));
        co_return !read && !write;
    };
    EXPECT_TRUE(run(give_up()));
    release.set_value();

    auto next_read = [this]() -> asio::awaitable<std::string> {
        std::byte buffer[4];
        auto n = co_await file->read(std::span<std::byte>(buffer));
        co_return text_of(std::span<const std::byte>(buffer, n.value()));
    };
    // The given-up write still lands at offset 0 (its job owns the bytes, and runs first on the
    // one blocking thread); the read after it starts where the caller left the file, at 0, not
    // 4 or 8 bytes on.
    EXPECT_EQ(run(next_read()), "abcd");
    EXPECT_EQ(run(file->seek(AsyncFile::Whence::Current, 0)).value(), 4u);
}

TEST_F(DesktopFileTest, SettleWaitsForTheJobOfAGivenUpCall) {
    auto release = hold_blocking_pool();
    auto give_up = [this]() -> asio::awaitable<bool> {
        FileBlock out(2);
        std::memcpy(out.data(), "XY", 2);
        BlockVisitor none = [](std::span<const std::byte>) {};
        auto written = co_await async::with_timeout(
            std::chrono::milliseconds(0), file->write_block(std::move(out), 2, std::move(none)));
        co_return !written;
    };
    EXPECT_TRUE(run(give_up()));

    // What the file holds the moment settle() ends.
    std::promise<std::string> at_settle;
    auto seen = at_settle.get_future();
    std::atomic<bool> waiting{false};
    auto settle = [&]() -> asio::awaitable<void> {
        waiting = true;
        co_await file->settle();
        at_settle.set_value(root.read("f"));
    };
    async::spawn(runtime.handle(), settle()).detach();
    ASSERT_TRUE(test_support::wait_until([&] { return waiting.load(); }));
    release.set_value();
    EXPECT_EQ(seen.get(), "XY23456789");
}

TEST_F(DesktopFileTest, BlocksTravelToTheJobAndBack) {
    auto body = [this]() -> asio::awaitable<std::string> {
        auto seen = std::make_shared<std::string>();
        const BlockVisitor visit = [seen](std::span<const std::byte> bytes) {
            *seen += text_of(bytes);
        };
        // Awaited results go to locals first, and arguments are named (g++ 12 traps).
        auto at = co_await file->seek(AsyncFile::Whence::Start, 8);
        const std::string tail = "89ab";
        FileBlock out(tail.size());
        std::memcpy(out.data(), tail.data(), tail.size());
        BlockVisitor v1 = visit;
        auto written = co_await file->write_block(std::move(out), 4, std::move(v1));
        EXPECT_EQ(written.count.value(), 4u);
        EXPECT_EQ(written.block.size(), 4u);

        at = co_await file->seek(AsyncFile::Whence::Start, 6);
        BlockVisitor v2 = visit;
        FileBlock in(100);
        auto read = co_await file->read_block(std::move(in), std::move(v2));
        EXPECT_EQ(read.count.value(), 6u);
        EXPECT_EQ(read.block.size(), 100u);
        BlockVisitor v3 = visit;
        auto end = co_await file->read_block(std::move(read.block), std::move(v3));
        EXPECT_EQ(end.count.value(), 0u);
        at = co_await file->seek(AsyncFile::Whence::Current, 0);
        EXPECT_EQ(at.value(), 12u);
        co_return *seen;
    };
    EXPECT_EQ(run(body()), "89ab6789ab");
}

TEST_F(DesktopFileTest, SeekFromEachOrigin) {
    EXPECT_EQ(run(file->seek(AsyncFile::Whence::End, -3)).value(), 7u);
    EXPECT_EQ(run(file->seek(AsyncFile::Whence::Current, 2)).value(), 9u);
    EXPECT_EQ(run(file->seek(AsyncFile::Whence::Start, 20)).value(), 20u);
    EXPECT_FALSE(run(file->seek(AsyncFile::Whence::Current, -21)).ok());
    EXPECT_EQ(run(file->seek(AsyncFile::Whence::Current, 0)).value(), 20u);
}

}  // namespace
}  // namespace tavirin::desktop
