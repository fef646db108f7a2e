/*
 * Runs the file operations that reach the kernel as jobs on the blocking pool, and moves the
 * position only in the coroutine that awaited the job. A job owns what it touches: a share of the
 * descriptor, its buffer or block, the offset copied when it was made, and a JobTicket. read and
 * write copy through a reusable shared buffer, while read_block and write_block move the caller's
 * block into the job and back. Calls on one file must follow one another, as overlapping ones
 * would start at the same position.
 */
#include "desktop/desktop_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "async/blocking.hpp"
#include "desktop/blocking.hpp"

// The jobs are named locals rather than temporaries of the co_await expression: g++ 12 may
// destroy a temporary with a non-trivial destructor twice when it sits in a co_await.

namespace tavirin::desktop {

FileDescriptor::~FileDescriptor() {
    ::close(fd_);
}

JobTicket::JobTicket(Running running) : running_(std::move(running)) {
    // Counted when the job is made, not when the pool starts it, so settle also waits for jobs
    // still queued.
    running_->send_if_modified([](std::size_t& n) {
        ++n;
        return false;  // only the last job's end is news
    });
}

JobTicket::~JobTicket() {
    // A moved-from ticket is null and must not count down: the job is moved on its way to the
    // pool, yet counts once.
    if (!running_) return;
    running_->send_if_modified([](std::size_t& n) { return --n == 0; });
}

asio::awaitable<void> DesktopFile::settle() {
    auto running = running_->subscribe();
    (void)co_await running.wait_for([](std::size_t n) { return n == 0; });
}

std::shared_ptr<DesktopFile::Buffer> DesktopFile::take_buffer(std::size_t size) {
    // Leaves spare_ null until the call puts the buffer back; if the caller gives up first, the
    // next call makes a new one.
    std::shared_ptr<Buffer> buffer = std::move(spare_);
    // A job of a caller that gave up may still hold it; only this object can add holders.
    if (!buffer || buffer.use_count() != 1) buffer = std::make_shared<Buffer>();
    // Grows only: a fresh chunk every call would cost its page faults every call.
    if (buffer->size() < size) buffer->resize(size);
    // May be larger than asked, so callers pass the size along: a 10-byte read after a 64 KiB one
    // can get the same 64 KiB buffer.
    return buffer;
}

namespace {

// Answers 0 at the end of the file and may answer less than `size`. An interrupted call is
// repeated unchanged, since it transferred nothing.
Result<std::size_t> read_at(int fd, std::byte* into, std::size_t size, std::uint64_t at) {
    for (;;) {
        ssize_t n = ::pread(fd, into, size, static_cast<off_t>(at));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return error_from_errno(errno);
    }
}

Result<std::size_t> write_at(int fd, const std::byte* from, std::size_t size, std::uint64_t at) {
    for (;;) {
        ssize_t n = ::pwrite(fd, from, size, static_cast<off_t>(at));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return error_from_errno(errno);
    }
}

// All `size` bytes, in as many writes as it takes.
Result<std::size_t> write_all_at(int fd, const std::byte* from, std::size_t size,
                                 std::uint64_t at) {
    for (std::size_t done = 0; done < size;) {
        // Pointer and offset advance together: if 1000 of 4096 bytes at offset 8192 are taken, the
        // next write is 3096 bytes at 9192.
        auto n = write_at(fd, from + done, size - done, at + done);
        if (!n) return n;
        // Without this, a write that takes nothing and reports no error would repeat for ever.
        if (*n == 0) return TaError::other("write zero");
        done += *n;
    }
    return size;
}

}  // namespace

asio::awaitable<Result<std::size_t>> DesktopFile::read(std::span<std::byte> buffer) {
    auto shared = take_buffer(buffer.size());
    auto job = [fd = fd_, shared, size = buffer.size(), at = position_,
                counted = ticket()]() mutable -> Result<std::size_t> {
        // Let go before the result is handed over, so the caller finds the buffer free again.
        const auto held = std::move(shared);
        return read_at(fd->get(), held->data(), size, at);
    };
    auto count = co_await blocking(std::move(job));
    if (count && *count > 0) {
        std::memcpy(buffer.data(), shared->data(), *count);
        position_ += *count;
    }
    spare_ = std::move(shared);
    co_return count;
}

asio::awaitable<Result<std::size_t>> DesktopFile::write(std::span<const std::byte> bytes) {
    auto shared = take_buffer(bytes.size());
    if (!bytes.empty()) std::memcpy(shared->data(), bytes.data(), bytes.size());
    auto job = [fd = fd_, shared, size = bytes.size(), at = position_,
                counted = ticket()]() mutable -> Result<std::size_t> {
        // Let go before the result is handed over, so the caller finds the buffer free again.
        const auto held = std::move(shared);
        return write_at(fd->get(), held->data(), size, at);
    };
    auto written = co_await blocking(std::move(job));
    // A short write is the caller's to continue: when 60 of 100 bytes are taken, the position
    // moves by 60 and the other 40 must be passed again.
    if (written) position_ += *written;
    spare_ = std::move(shared);
    co_return written;
}

asio::awaitable<BlockDone> DesktopFile::read_block(FileBlock block, BlockVisitor visit) {
    struct Job {
        std::shared_ptr<FileDescriptor> fd;
        FileBlock block;
        BlockVisitor visit;
        std::uint64_t at;
        JobTicket counted;
        BlockDone operator()() {
            auto n = read_at(fd->get(), block.data(), block.size(), at);
            // Runs on the pool's thread, even after the caller gave up, so the visitor must own
            // what it uses. At the end of the file it gets an empty span.
            if (n) visit(std::span<const std::byte>(block.data(), *n));
            return BlockDone{std::move(block), std::move(n)};
        }
    };
    Job job{fd_, std::move(block), std::move(visit), position_, ticket()};
    auto done = co_await async::spawn_blocking(async::Handle::current(), std::move(job));
    // The block was lost with the job, so the caller gets an empty one back.
    if (!done) co_return BlockDone{FileBlock{}, error_from_io(done.error())};
    if (done->count) position_ += *done->count;
    co_return std::move(*done);
}

// `size` must not exceed the block's own size.
asio::awaitable<BlockDone> DesktopFile::write_block(FileBlock block, std::size_t size,
                                                    BlockVisitor visit) {
    struct Job {
        std::shared_ptr<FileDescriptor> fd;
        FileBlock block;
        std::size_t size;
        BlockVisitor visit;
        std::uint64_t at;
        JobTicket counted;
        BlockDone operator()() {
            auto n = write_all_at(fd->get(), block.data(), size, at);
            if (n) visit(std::span<const std::byte>(block.data(), size));
            return BlockDone{std::move(block), std::move(n)};
        }
    };
    Job job{fd_, std::move(block), size, std::move(visit), position_, ticket()};
    auto done = co_await async::spawn_blocking(async::Handle::current(), std::move(job));
    if (!done) co_return BlockDone{FileBlock{}, error_from_io(done.error())};
    // After a failure part way the position stays at the block's start, though some bytes may
    // already be in the file; a repeated call overwrites them.
    if (done->count) position_ += *done->count;
    co_return std::move(*done);
}

asio::awaitable<Result<std::uint64_t>> DesktopFile::seek(Whence whence, std::int64_t offset) {
    // Start and Current need no job: the position is this object's own.
    std::int64_t base = 0;
    if (whence == Whence::Current) {
        base = static_cast<std::int64_t>(position_);
    } else if (whence == Whence::End) {
        auto length = co_await len();
        if (!length) co_return length.error();
        base = static_cast<std::int64_t>(*length);
    }
    std::int64_t target = 0;
    // From position 10 an offset of -11 gives -1 and fails, leaving the position as it was. A
    // target past the end of the file is accepted.
    if (__builtin_add_overflow(base, offset, &target) || target < 0)
        co_return error_from_errno(EINVAL);
    position_ = static_cast<std::uint64_t>(target);
    co_return position_;
}

// Leaves the position alone, even past a shortened end: a read there answers 0, and a write leaves
// a gap that reads as zeros.
asio::awaitable<Result<void>> DesktopFile::set_len(std::uint64_t length) {
    auto job = [fd = fd_, length, counted = ticket()]() -> Result<void> {
        if (::ftruncate(fd->get(), static_cast<off_t>(length)) != 0) {
            return error_from_errno(errno);
        }
        return {};
    };
    auto done = co_await blocking(std::move(job));
    co_return done;
}

namespace {
std::uint64_t stat_size(const struct stat& st) {
    return static_cast<std::uint64_t>(st.st_size);
}
}  // namespace

// What an fstat of the open file tells, read on the blocking pool.
template <class T>
asio::awaitable<Result<T>> DesktopFile::from_stat(T (*of)(const struct stat&)) {
    auto job = [fd = fd_, counted = ticket(), of]() -> Result<T> {
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0) return error_from_errno(errno);
        return of(st);
    };
    auto found = co_await blocking(std::move(job));
    co_return found;
}

asio::awaitable<Result<std::uint64_t>> DesktopFile::len() {
    co_return co_await from_stat<std::uint64_t>(&stat_size);
}

asio::awaitable<Result<FileIdentity>> DesktopFile::identity() {
    co_return co_await from_stat<FileIdentity>(&file_identity);
}

// Covers writes that have already ended; a job whose caller gave up may still be writing, so await
// settle first when its bytes matter.
asio::awaitable<Result<void>> DesktopFile::sync_all() {
    auto job = [fd = fd_, counted = ticket()]() -> Result<void> {
        if (::fsync(fd->get()) != 0) return error_from_errno(errno);
        return {};
    };
    auto done = co_await blocking(std::move(job));
    co_return done;
}

}  // namespace tavirin::desktop
