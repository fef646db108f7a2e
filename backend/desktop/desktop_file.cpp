#include "desktop/desktop_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "desktop/blocking.hpp"

// The jobs are named locals rather than temporaries of the co_await expression: g++ 12 may
// destroy a temporary with a non-trivial destructor twice when it sits in a co_await.

namespace tavirin::desktop {

FileDescriptor::~FileDescriptor() {
    ::close(fd_);
}

std::shared_ptr<DesktopFile::Buffer> DesktopFile::take_buffer(std::size_t size) {
    std::shared_ptr<Buffer> buffer = std::move(spare_);
    // A job of a caller that gave up may still hold it; only this object can add holders.
    if (!buffer || buffer.use_count() != 1) buffer = std::make_shared<Buffer>();
    // Grows only: a fresh chunk every call would cost its page faults every call.
    if (buffer->size() < size) buffer->resize(size);
    return buffer;
}

asio::awaitable<Result<std::size_t>> DesktopFile::read(std::span<std::byte> buffer) {
    auto shared = take_buffer(buffer.size());
    auto job = [fd = fd_, shared, size = buffer.size()]() mutable -> Result<std::size_t> {
        // Let go before the result is handed over, so the caller finds the buffer free again.
        const auto held = std::move(shared);
        for (;;) {
            ssize_t n = ::read(fd->get(), held->data(), size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return error_from_errno(errno);
        }
    };
    auto count = co_await blocking(std::move(job));
    if (count && *count > 0) std::memcpy(buffer.data(), shared->data(), *count);
    spare_ = std::move(shared);
    co_return count;
}

asio::awaitable<Result<std::size_t>> DesktopFile::write(std::span<const std::byte> bytes) {
    auto shared = take_buffer(bytes.size());
    if (!bytes.empty()) std::memcpy(shared->data(), bytes.data(), bytes.size());
    auto job = [fd = fd_, shared, size = bytes.size()]() mutable -> Result<std::size_t> {
        // Let go before the result is handed over, so the caller finds the buffer free again.
        const auto held = std::move(shared);
        for (;;) {
            ssize_t n = ::write(fd->get(), held->data(), size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return error_from_errno(errno);
        }
    };
    auto written = co_await blocking(std::move(job));
    spare_ = std::move(shared);
    co_return written;
}

asio::awaitable<Result<std::uint64_t>> DesktopFile::seek(Whence whence, std::int64_t offset) {
    const int how = whence == Whence::Start ? SEEK_SET
                    : whence == Whence::End ? SEEK_END
                                            : SEEK_CUR;
    auto job = [fd = fd_, how, offset]() -> Result<std::uint64_t> {
        off_t at = ::lseek(fd->get(), static_cast<off_t>(offset), how);
        if (at < 0) return error_from_errno(errno);
        return static_cast<std::uint64_t>(at);
    };
    auto position = co_await blocking(std::move(job));
    co_return position;
}

asio::awaitable<Result<void>> DesktopFile::set_len(std::uint64_t length) {
    auto job = [fd = fd_, length]() -> Result<void> {
        if (::ftruncate(fd->get(), static_cast<off_t>(length)) != 0) {
            return error_from_errno(errno);
        }
        return {};
    };
    auto done = co_await blocking(std::move(job));
    co_return done;
}

asio::awaitable<Result<std::uint64_t>> DesktopFile::len() {
    auto job = [fd = fd_]() -> Result<std::uint64_t> {
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0) return error_from_errno(errno);
        return static_cast<std::uint64_t>(st.st_size);
    };
    auto length = co_await blocking(std::move(job));
    co_return length;
}

asio::awaitable<Result<void>> DesktopFile::sync_all() {
    auto job = [fd = fd_]() -> Result<void> {
        if (::fsync(fd->get()) != 0) return error_from_errno(errno);
        return {};
    };
    auto done = co_await blocking(std::move(job));
    co_return done;
}

}  // namespace tavirin::desktop
