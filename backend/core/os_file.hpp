#pragma once
// OsFile: an open file handed out by the platform, with the location and name it was opened
// under. The caller owns it alone; destroying it closes the file.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/file_identity.hpp"
#include "core/page_aligned.hpp"
#include "core/result.hpp"
#include "core/uri.hpp"

namespace tavirin {

// Bytes lent to one block call of a file and handed back with its result. The call's job owns
// them while it runs, so a caller that stops waiting never leaves a job touching freed memory,
// and no byte is copied between the caller and the job. They start on a page, where the kernel
// copies file and socket bytes fastest, whatever malloc does.
using FileBlock = std::vector<std::byte, PageAligned<std::byte>>;

// Sees the bytes of a block call where the I/O runs (on the blocking pool for a real file), so
// a transfer hashes each chunk in the same job that reads or writes it. The job owns it: it may
// still run after its caller stopped waiting.
using BlockVisitor = std::function<void(std::span<const std::byte>)>;

struct BlockDone {
    FileBlock block;  // the lent block, back; empty when the job was lost
    Result<std::size_t> count;
};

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
    // The file as it is now (an fstat of the open file): never read through its name.
    virtual asio::awaitable<Result<FileIdentity>> identity() = 0;
    // Its version as it is now, from the same fstat.
    asio::awaitable<Result<FileVersion>> version() {
        auto found = co_await identity();
        if (!found) co_return std::move(found).error();
        co_return version_of(*found);
    }
    // Data and metadata reach the disk.
    virtual asio::awaitable<Result<void>> sync_all() = 0;

    // Completes once no job of this file runs any more. A caller that stops waiting for a call
    // leaves its job running, still reading or writing; whoever owns the file waits here before
    // letting go of it and of its claim on it, so that no write lands after the owner has ended.
    // A file whose calls complete before they return has nothing to wait for.
    virtual asio::awaitable<void> settle() { co_return; }

    // Up to block.size() bytes at the current position into the block, then `visit` sees them;
    // 0 at the end of the file.
    virtual asio::awaitable<BlockDone> read_block(FileBlock block, BlockVisitor visit) {
        auto n = co_await read(std::span<std::byte>(block));
        if (n) visit(std::span<const std::byte>(block.data(), *n));
        co_return BlockDone{std::move(block), std::move(n)};
    }
    // All of the block's first `size` bytes at the current position, then `visit` sees them. A
    // write that accepts nothing is Other "write zero".
    virtual asio::awaitable<BlockDone> write_block(FileBlock block, std::size_t size,
                                                   BlockVisitor visit) {
        const std::span<const std::byte> bytes(block.data(), size);
        for (std::size_t at = 0; at < size;) {
            auto n = co_await write(bytes.subspan(at));
            if (!n) co_return BlockDone{std::move(block), std::move(n)};
            if (*n == 0) co_return BlockDone{std::move(block), TaError::other("write zero")};
            at += *n;
        }
        visit(bytes);
        co_return BlockDone{std::move(block), size};
    }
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
