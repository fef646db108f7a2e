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
namespace {

// The job's own buffer and how much of it was read.
struct Chunk {
    std::vector<std::byte> bytes;
    std::size_t count = 0;
};

}  // namespace

FileDescriptor::~FileDescriptor() {
    ::close(fd_);
}

asio::awaitable<Result<std::size_t>> DesktopFile::read(std::span<std::byte> buffer) {
    auto job = [fd = fd_, size = buffer.size()]() -> Result<Chunk> {
        Chunk chunk{std::vector<std::byte>(size)};
        for (;;) {
            ssize_t n = ::read(fd->get(), chunk.bytes.data(), size);
            if (n >= 0) {
                chunk.count = static_cast<std::size_t>(n);
                return chunk;
            }
            if (errno != EINTR) return error_from_errno(errno);
        }
    };
    auto chunk = co_await blocking(std::move(job));
    if (!chunk) co_return std::move(chunk).error();
    std::memcpy(buffer.data(), chunk->bytes.data(), chunk->count);
    co_return chunk->count;
}

asio::awaitable<Result<std::size_t>> DesktopFile::write(std::span<const std::byte> bytes) {
    auto job = [fd = fd_, copy = std::vector<std::byte>(bytes.begin(),
                                                        bytes.end())]() -> Result<std::size_t> {
        for (;;) {
            ssize_t n = ::write(fd->get(), copy.data(), copy.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return error_from_errno(errno);
        }
    };
    auto written = co_await blocking(std::move(job));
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
