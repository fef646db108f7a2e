#pragma once
// The desktop's open file: a descriptor whose every call runs as one job on the blocking pool.
// The position is this object's own and the jobs use pread/pwrite at it: it moves only when
// the caller has the job's result, so a caller that stops waiting (a lost select, a time-out)
// leaves it where it was.

#include <memory>
#include <string>
#include <vector>

#include "async/watch.hpp"
#include "core/os_file.hpp"
#include "core/uri.hpp"

namespace tavirin::desktop {

// Closes the descriptor when the last holder goes: a job still running after its caller gave
// up keeps it open, so the number is never reused under that job.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();
    int get() const { return fd_; }

private:
    int fd_;
};

// Counts one job of a file from its making until the pool has run (or dropped) it.
class JobTicket {
public:
    using Running = std::shared_ptr<async::Watch<std::size_t>>;
    explicit JobTicket(Running running);
    JobTicket(JobTicket&& other) noexcept = default;
    JobTicket& operator=(JobTicket&&) = delete;
    JobTicket(const JobTicket&) = delete;
    JobTicket& operator=(const JobTicket&) = delete;
    ~JobTicket();

private:
    Running running_;
};

class DesktopFile final : public AsyncFile {
public:
    explicit DesktopFile(int fd) : fd_(std::make_shared<FileDescriptor>(fd)) {}

    // Reads and writes go through a buffer the job shares, so a caller that stops waiting
    // never leaves a job writing into memory it no longer owns. The buffer is kept for the
    // next call once no job holds it any more.
    asio::awaitable<Result<std::size_t>> read(std::span<std::byte> buffer) override;
    asio::awaitable<Result<std::size_t>> write(std::span<const std::byte> bytes) override;
    asio::awaitable<Result<std::uint64_t>> seek(Whence whence, std::int64_t offset) override;
    asio::awaitable<Result<void>> set_len(std::uint64_t length) override;
    asio::awaitable<Result<std::uint64_t>> len() override;
    asio::awaitable<Result<FileIdentity>> identity() override;
    asio::awaitable<Result<void>> sync_all() override;
    asio::awaitable<void> settle() override;
    asio::awaitable<BlockDone> read_block(FileBlock block, BlockVisitor visit) override;
    asio::awaitable<BlockDone> write_block(FileBlock block, std::size_t size,
                                           BlockVisitor visit) override;

private:
    // Page-aligned, as a block is: the kernel copies into it.
    using Buffer = FileBlock;
    // The spare buffer when no job holds it and it is large enough, else a new one.
    std::shared_ptr<Buffer> take_buffer(std::size_t size);

    JobTicket ticket() const { return JobTicket(running_); }
    template <class T>
    asio::awaitable<Result<T>> from_stat(T (*of)(const struct stat&));

    std::shared_ptr<FileDescriptor> fd_;
    // The jobs made and not yet run to their end, also those whose caller stopped waiting.
    JobTicket::Running running_ = std::make_shared<async::Watch<std::size_t>>(0);
    std::shared_ptr<Buffer> spare_;
    std::uint64_t position_ = 0;
};

class DesktopOsFile final : public OsFile {
public:
    DesktopOsFile(Uri uri, std::string name, int fd)
        : uri_(std::move(uri)), name_(std::move(name)), file_(fd) {}

    std::string name() const override { return name_; }
    Uri uri() const override { return uri_; }
    AsyncFile& file() override { return file_; }

private:
    Uri uri_;
    std::string name_;
    DesktopFile file_;
};

}  // namespace tavirin::desktop
