#pragma once
// PoolFile: a file of the receiving device whose block calls run as jobs on the blocking pool,
// as on the desktop (its own position, pread/pwrite at it, the descriptor shared with the jobs),
// so a caller that stops waiting leaves its job running. A JobHold lets a test stop one chosen
// job on the pool before it reads or writes: that job lands late, after its caller gave up.

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async/blocking.hpp"
#include "async/watch.hpp"
#include "core/os_file.hpp"
#include "core/ta_error.hpp"

namespace tavirin::transfer::testing {

class JobHold {
public:
    enum class Kind { read, write };

    // Holds the `nth` block job of `kind` from now on (1 is the next), over every file.
    void hold(Kind kind, int nth) { arm(kind, nth, {}); }
    // The `nth` block job of `kind` from now on runs `action` first, on the pool, and goes on.
    void act(Kind kind, int nth, std::function<void()> action) {
        arm(kind, nth, std::move(action));
        release();
    }
    // A job is held on the pool right now.
    bool holding() const {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    // The held job goes on (also one that has not come yet).
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    // Jobs of `kind` that have run to their end.
    int finished(Kind kind) const {
        std::lock_guard lock(mutex_);
        return finished_[static_cast<int>(kind)];
    }

    // Called by each job once it is done with the file.
    void done(Kind kind) {
        std::lock_guard lock(mutex_);
        ++finished_[static_cast<int>(kind)];
    }
    // Called by each job on the pool before it touches the file.
    void pass(Kind kind) {
        std::unique_lock lock(mutex_);
        if (!kind_ || *kind_ != kind || countdown_ <= 0 || --countdown_ > 0) return;
        if (action_) action_();
        holding_ = true;
        changed_.wait(lock, [&] { return released_; });
        holding_ = false;
    }

private:
    void arm(Kind kind, int nth, std::function<void()> action) {
        std::lock_guard lock(mutex_);
        kind_ = kind;
        countdown_ = nth;
        action_ = std::move(action);
        holding_ = false;
        released_ = false;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Kind> kind_;
    int countdown_ = 0;
    std::function<void()> action_;
    bool holding_ = false;
    bool released_ = false;
    int finished_[2] = {0, 0};
};

class PoolFile final : public AsyncFile {
public:
    PoolFile(const std::string& path, std::shared_ptr<JobHold> hold)
        : fd_(std::make_shared<Descriptor>(::open(path.c_str(), O_RDWR | O_CLOEXEC))),
          hold_(std::move(hold)) {}

    asio::awaitable<Result<std::size_t>> read(std::span<std::byte> buffer) override {
        const ssize_t n = ::pread(fd_->fd, buffer.data(), buffer.size(), at());
        if (n < 0) co_return error_from_errno(errno);
        position_ += static_cast<std::uint64_t>(n);
        co_return static_cast<std::size_t>(n);
    }
    // A job as well, on a copy of the bytes: a caller that stops waiting may free its own.
    asio::awaitable<Result<std::size_t>> write(std::span<const std::byte> bytes) override {
        auto job = [fd = fd_, hold = hold_,
                    copy = std::vector<std::byte>(bytes.begin(), bytes.end()), at = at(),
                    counted = Counted(running_)]() -> Result<std::size_t> {
            hold->pass(JobHold::Kind::write);
            const ssize_t n = ::pwrite(fd->fd, copy.data(), copy.size(), at);
            hold->done(JobHold::Kind::write);
            if (n < 0) return error_from_errno(errno);
            return static_cast<std::size_t>(n);
        };
        auto written = co_await async::spawn_blocking(async::Handle::current(), std::move(job));
        if (!written) co_return TaError::other("background task failed");
        if (*written) position_ += **written;
        co_return std::move(*written);
    }
    asio::awaitable<Result<std::uint64_t>> seek(Whence whence, std::int64_t offset) override {
        std::int64_t base = 0;
        if (whence == Whence::Current) base = static_cast<std::int64_t>(position_);
        if (whence == Whence::End) base = static_cast<std::int64_t>(::lseek(fd_->fd, 0, SEEK_END));
        if (base + offset < 0) co_return error_from_errno(EINVAL);
        position_ = static_cast<std::uint64_t>(base + offset);
        co_return position_;
    }
    asio::awaitable<Result<void>> set_len(std::uint64_t length) override {
        if (::ftruncate(fd_->fd, static_cast<off_t>(length)) != 0)
            co_return error_from_errno(errno);
        co_return Result<void>{};
    }
    asio::awaitable<Result<std::uint64_t>> len() override {
        co_return static_cast<std::uint64_t>(::lseek(fd_->fd, 0, SEEK_END));
    }
    asio::awaitable<Result<FileIdentity>> identity() override {
        struct stat st {};
        if (::fstat(fd_->fd, &st) != 0) co_return error_from_errno(errno);
        co_return file_identity(st);
    }
    asio::awaitable<Result<void>> sync_all() override { co_return Result<void>{}; }

    asio::awaitable<BlockDone> read_block(FileBlock block, BlockVisitor visit) override {
        auto job = [fd = fd_, hold = hold_, block = std::move(block), visit = std::move(visit),
                    at = at(), counted = Counted(running_)]() mutable {
            hold->pass(JobHold::Kind::read);
            const ssize_t n = ::pread(fd->fd, block.data(), block.size(), at);
            hold->done(JobHold::Kind::read);
            if (n < 0) return BlockDone{std::move(block), error_from_errno(errno)};
            visit(std::span<const std::byte>(block.data(), static_cast<std::size_t>(n)));
            return BlockDone{std::move(block), static_cast<std::size_t>(n)};
        };
        co_return co_await run(std::move(job));
    }
    asio::awaitable<BlockDone> write_block(FileBlock block, std::size_t size,
                                           BlockVisitor visit) override {
        auto job = [fd = fd_, hold = hold_, block = std::move(block), size,
                    visit = std::move(visit), at = at(), counted = Counted(running_)]() mutable {
            hold->pass(JobHold::Kind::write);
            const ssize_t n = ::pwrite(fd->fd, block.data(), size, at);
            hold->done(JobHold::Kind::write);
            if (n < 0) return BlockDone{std::move(block), error_from_errno(errno)};
            visit(std::span<const std::byte>(block.data(), size));
            return BlockDone{std::move(block), static_cast<std::size_t>(n)};
        };
        co_return co_await run(std::move(job));
    }

    // The owner waits for its jobs: a held one goes on now (it lands late, it never hangs).
    asio::awaitable<void> settle() override {
        hold_->release();
        auto running = running_->subscribe();
        (void)co_await running.wait_for([](std::size_t n) { return n == 0; });
    }

private:
    struct Descriptor {
        explicit Descriptor(int f) : fd(f) {}
        ~Descriptor() { ::close(fd); }
        int fd;
    };
    using Running = std::shared_ptr<async::Watch<std::size_t>>;
    // One job from its making until the pool has run it.
    struct Counted {
        explicit Counted(Running r) : running(std::move(r)) {
            running->send_if_modified([](std::size_t& n) { return ++n, false; });
        }
        Counted(Counted&&) noexcept = default;
        ~Counted() {
            if (running) running->send_if_modified([](std::size_t& n) { return --n == 0; });
        }
        Running running;
    };

    off_t at() const { return static_cast<off_t>(position_); }

    template <class Job>
    asio::awaitable<BlockDone> run(Job job) {
        const async::Handle runtime = async::Handle::current();
        auto done = co_await async::spawn_blocking(runtime, std::move(job));
        if (!done) co_return BlockDone{FileBlock{}, TaError::other("background task failed")};
        if (done->count) position_ += *done->count;
        co_return std::move(*done);
    }

    std::shared_ptr<Descriptor> fd_;
    std::shared_ptr<JobHold> hold_;
    Running running_ = std::make_shared<async::Watch<std::size_t>>(0);
    std::uint64_t position_ = 0;
};

class PoolOsFile final : public OsFile {
public:
    PoolOsFile(std::unique_ptr<OsFile> inner, std::shared_ptr<JobHold> hold)
        : inner_(std::move(inner)), file_(*inner_->uri().path(), std::move(hold)) {}
    std::string name() const override { return inner_->name(); }
    Uri uri() const override { return inner_->uri(); }
    AsyncFile& file() override { return file_; }

private:
    std::unique_ptr<OsFile> inner_;
    PoolFile file_;
};

}  // namespace tavirin::transfer::testing
