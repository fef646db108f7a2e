#include "desktop/file_system.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/os_services.hpp"
#include "core/ta_error.hpp"

namespace tavirin::desktop {
namespace {

TaError already_exists() {
    return TaError::user_friendly("already exists");
}

Result<int> open_with(const std::filesystem::path& path, int flags) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EINTR) return error_from_errno(errno);
    }
}

}  // namespace

Result<int> open_read_write(const std::filesystem::path& path, bool no_follow) {
    return open_with(path, O_RDWR | O_CREAT | (no_follow ? O_NOFOLLOW : 0));
}

Result<int> open_read_only(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO without a writer cannot hold the open; no controlling
    // terminal is taken from a tty either. The flag is cleared once the file is known regular.
    auto fd = open_with(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return fd;
    struct stat st {};
    TaError failed = TaError::user_friendly(std::string(not_regular_file_text));
    if (::fstat(*fd, &st) != 0) {
        failed = error_from_errno(errno);
    } else if (S_ISREG(st.st_mode)) {
        const int flags = ::fcntl(*fd, F_GETFL);
        if (flags >= 0 && ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
        failed = error_from_errno(errno);
    }
    ::close(*fd);
    return failed;
}

Result<Renamed> rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return error_from_errno(errno);
    // The new name reaches the disk only with its folder.
    std::filesystem::path folder = to.parent_path();
    if (folder.empty()) folder = ".";
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return Renamed{error_from_errno(errno)};
    const int synced = ::fsync(dir);
    const int err = errno;
    ::close(dir);
    if (synced != 0) return Renamed{error_from_errno(err)};
    return Renamed{};
}

Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EEXIST) return already_exists();
    if (err != EINVAL && err != ENOSYS) return error_from_errno(err);
    // A file system without the no-replace flag: a hard link is just as exclusive, and the old
    // name goes only once the new one holds the file.
    if (::link(from.c_str(), to.c_str()) != 0) {
        err = errno;
        return err == EEXIST ? Result<void>(already_exists()) : Result<void>(error_from_errno(err));
    }
    if (::unlink(from.c_str()) != 0) return error_from_errno(errno);
    return {};
}

Result<int> lock_exclusively(const std::filesystem::path& path) {
    auto opened = open_with(path, O_RDWR | O_CREAT | O_NOFOLLOW);
    if (!opened) {
        // A lock file of another user (a run under sudo leaves one) or a folder on a read-only
        // mount: flock locks through a descriptor opened for reading just as well.
        auto for_reading = open_with(path, O_RDONLY | O_NOFOLLOW);
        if (!for_reading) return opened;
        opened = std::move(for_reading);
    }
    for (;;) {
        if (::flock(*opened, LOCK_EX | LOCK_NB) == 0) return opened;
        const int err = errno;
        if (err == EINTR) continue;
        ::close(*opened);
        if (err == EWOULDBLOCK) return TaError::user_friendly(std::string(data_dir_in_use_text));
        return error_from_errno(err);
    }
}

Result<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return error_from_errno(errno);
    return {};
}

Result<bool> entry_exists(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return error_from_errno(errno);
}

void create_folders(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
}

}  // namespace tavirin::desktop
