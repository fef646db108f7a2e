#pragma once
// OsFile: an open file handed out by the platform, with the location and name it was opened
// under. The caller owns it alone; destroying it closes the file.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/result.hpp"
#include "core/uri.hpp"

namespace tavirin {

// The open file itself. Every call may run on the blocking pool, so the caller's thread is
// never held by the disk. Errors come as TaError made from the system error.
class AsyncFile {
public:
    enum class Whence { Start, Current, End };

    virtual ~AsyncFile() = default;

    // Up to buffer.size() bytes at the current position; 0 at the end of the file.
    virtual asio::awaitable<Result<std::size_t>> read(std::span<std::byte> buffer) = 0;
    // Some of the bytes at the current position; how many is the result.
    virtual asio::awaitable<Result<std::size_t>> write(std::span<const std::byte> bytes) = 0;
    // The new position from the start of the file.
    virtual asio::awaitable<Result<std::uint64_t>> seek(Whence whence, std::int64_t offset) = 0;
    virtual asio::awaitable<Result<void>> set_len(std::uint64_t length) = 0;
    virtual asio::awaitable<Result<std::uint64_t>> len() = 0;
    // Data and metadata reach the disk.
    virtual asio::awaitable<Result<void>> sync_all() = 0;
};

class OsFile {
public:
    virtual ~OsFile() = default;

    // The name it was opened under, or the last component of its path; never a full path.
    virtual std::string name() const = 0;
    virtual Uri uri() const = 0;
    virtual AsyncFile& file() = 0;
};

}  // namespace tavirin
