#pragma once
// A file whose reads or writes a test holds back, every other call passed through to the file it
// wraps: a sender that stops in the middle of a file, a hash that takes as long as the test
// wants, or a save that a slow disk holds in the middle of its file.
//
// `Hold` decides each read when it has `asio::awaitable<std::size_t> admit(std::uint64_t
// position, std::size_t wanted)`: it returns once bytes at `position` may be read, with how many
// of the `wanted` bytes the read may take (at least 1). It decides each write when it has
// `asio::awaitable<void> admit_write()`: it returns once the write may go on.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/os_file.hpp"

namespace tavirin::test_support {

template <class Hold>
class HeldFile final : public AsyncFile {
public:
    HeldFile(std::unique_ptr<OsFile> inner, Hold hold)
        : inner_(std::move(inner)), hold_(std::move(hold)) {}

    asio::awaitable<Result<std::size_t>> read(std::span<std::byte> buffer) override {
        std::size_t room = buffer.size();
        if constexpr (requires { hold_.admit(position_, room); })
            room = co_await hold_.admit(position_, room);
        auto n = co_await inner_->file().read(buffer.first(room));
        if (n) position_ += *n;
        co_return n;
    }
    asio::awaitable<Result<std::size_t>> write(std::span<const std::byte> bytes) override {
        if constexpr (requires { hold_.admit_write(); }) co_await hold_.admit_write();
        co_return co_await inner_->file().write(bytes);
    }
    asio::awaitable<Result<std::uint64_t>> seek(Whence whence, std::int64_t offset) override {
        auto at = co_await inner_->file().seek(whence, offset);
        if (at) position_ = *at;
        co_return at;
    }
    asio::awaitable<Result<void>> set_len(std::uint64_t length) override {
        co_return co_await inner_->file().set_len(length);
    }
    asio::awaitable<Result<std::uint64_t>> len() override {
        co_return co_await inner_->file().len();
    }
    asio::awaitable<Result<FileIdentity>> identity() override {
        co_return co_await inner_->file().identity();
    }
    asio::awaitable<Result<void>> sync_all() override {
        co_return co_await inner_->file().sync_all();
    }
    asio::awaitable<void> settle() override { co_await inner_->file().settle(); }

    const OsFile& inner() const { return *inner_; }

private:
    std::unique_ptr<OsFile> inner_;
    Hold hold_;
    std::uint64_t position_ = 0;
};

template <class Hold>
class HeldOsFile final : public OsFile {
public:
    HeldOsFile(std::unique_ptr<OsFile> inner, Hold hold)
        : file_(std::move(inner), std::move(hold)) {}
    std::string name() const override { return file_.inner().name(); }
    Uri uri() const override { return file_.inner().uri(); }
    AsyncFile& file() override { return file_; }

private:
    HeldFile<Hold> file_;
};

// Holds no read back: counts them.
struct CountReads {
    std::atomic<int>* reads;
    asio::awaitable<std::size_t> admit(std::uint64_t, std::size_t wanted) {
        ++*reads;
        co_return wanted;
    }
};

template <class Hold>
std::unique_ptr<OsFile> hold_reads(std::unique_ptr<OsFile> inner, Hold hold) {
    return std::make_unique<HeldOsFile<Hold>>(std::move(inner), std::move(hold));
}

}  // namespace tavirin::test_support
