#include "desktop/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/os_services.hpp"
#include "core/ta_error.hpp"
#include "desktop/exact_name.hpp"

namespace tavirin::desktop {
namespace {

TaError already_exists() {
    return TaError::user_friendly("already exists");
}

// Permission bits of what open and mkdir create; the umask still takes its part.
constexpr mode_t shared_file_mode = 0666;
constexpr mode_t private_file_mode = 0600;
constexpr mode_t private_folder_mode = 0700;

Result<int> open_with(const std::filesystem::path& path, int flags, mode_t mode = private_file_mode,
                      int folder = AT_FDCWD) {
    for (;;) {
        int fd = ::openat(folder, path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EINTR) return error_from_errno(errno);
    }
}

// Whether the entry is this process's user's and others have a right to it.
bool own_and_open(const struct stat& st) {
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

Result<void> keep_owner_bits(int fd, const struct stat& st) {
    if (::fchmod(fd, st.st_mode & S_IRWXU) != 0) return error_from_errno(errno);
    return {};
}

// Narrows one entry of the folder `dir` when it is a regular file of this user. The file is
// opened (without following a link, without waiting for a FIFO that took its place) and checked
// again through its descriptor, so the mode changed is that of the file that was checked. An
// entry gone since the listing is nothing to narrow.
Result<void> narrow_entry(int dir, const char* name) {
    auto failed = [] { return errno == ENOENT ? Result<void>{} : error_from_errno(errno); };
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failed();
    if (!S_ISREG(st.st_mode) || !own_and_open(st)) return {};
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return failed();
    Result<void> narrowed;
    if (::fstat(fd, &st) != 0) {
        narrowed = error_from_errno(errno);
    } else if (S_ISREG(st.st_mode) && own_and_open(st)) {
        narrowed = keep_owner_bits(fd, st);
    }
    ::close(fd);
    return narrowed;
}

// The folder's entries reach the disk.
Renamed flush_folder(int folder) {
    if (::fsync(folder) != 0) return Renamed{error_from_errno(errno)};
    return Renamed{};
}

}  // namespace

Result<int> open_read_write(const std::filesystem::path& path, bool no_follow, Access access,
                            int folder) {
    return open_with(path, O_RDWR | O_CREAT | (no_follow ? O_NOFOLLOW : 0),
                     access == Access::Shared ? shared_file_mode : private_file_mode, folder);
}

namespace {

// Closes the descriptor when it goes.
struct Closed {
    int fd;
    explicit Closed(int open) : fd(open) {}
    Closed(const Closed&) = delete;
    Closed& operator=(const Closed&) = delete;
    ~Closed() { ::close(fd); }
};

}  // namespace

Result<int> open_partial_in(const std::filesystem::path& folder, const std::string& name,
                            const std::optional<std::filesystem::path>& refused,
                            std::string_view refusal) {
    auto dir = open_with(folder, O_RDONLY | O_DIRECTORY);
    if (!dir) return dir;
    const Closed closed{*dir};
    if (refused) {
        struct stat here {};
        if (::fstat(*dir, &here) != 0) return error_from_errno(errno);
        struct stat there {};
        if (::stat(refused->c_str(), &there) == 0 && here.st_dev == there.st_dev &&
            here.st_ino == there.st_ino) {
            return TaError::user_friendly(std::string(refusal));
        }
    }
    return open_partial_exactly(*dir, name);
}

Result<int> open_read_only(const std::filesystem::path& path, bool no_follow, int folder) {
    // Non-blocking, so that a FIFO without a writer cannot hold the open; no controlling
    // terminal is taken from a tty either. The flag is cleared once the file is known regular.
    auto fd = open_with(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0),
                        private_file_mode, folder);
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
    Renamed renamed = flush_folder(dir);
    ::close(dir);
    return renamed;
}

Result<Renamed> rename_replacing_in(int folder, const std::string& from, const std::string& to) {
    if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) return error_from_errno(errno);
    return flush_folder(folder);
}

namespace {

// Whether link failed because the file system has no hard links (exFAT through FUSE and some
// network shares answer EPERM), not because of this link.
bool without_hard_links(int err) {
    return err == EPERM || err == ENOSYS || err == EOPNOTSUPP;
}

// For a file system with neither a no-replace rename nor hard links: the final name is taken by
// an exclusive create, which refuses a name that exists as the no-replace rename would (in
// another case too, where the folder ignores case), and the file is renamed over that empty
// reservation. Should the process die between the two steps, an empty file of the final name is
// left, and a later commit of that name is refused "already exists": nobody's file is lost. A
// check of the name followed by a plain rename could replace a file that came meanwhile.
Result<void> rename_over_reservation(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
    int fd = -1;
    do {
        fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    private_file_mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == EEXIST ? already_exists() : error_from_errno(errno);
    struct stat reserved {};
    const bool known = ::fstat(fd, &reserved) == 0;
    // Closed before the rename: a FUSE file system may keep an open file that is renamed over
    // under a hidden name until it is closed.
    ::close(fd);
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    const int err = errno;
    // Only the reservation goes, and only while it is the empty file made above: whatever took
    // its place meanwhile is someone else's.
    struct stat there {};
    if (known && ::lstat(to.c_str(), &there) == 0 && there.st_dev == reserved.st_dev &&
        there.st_ino == reserved.st_ino && there.st_size == 0) {
        (void)::unlink(to.c_str());
    }
    return error_from_errno(err);
}

}  // namespace

Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EEXIST) return already_exists();
    if (err != EINVAL && err != ENOSYS) return error_from_errno(err);
    // A file system without the no-replace flag: a hard link is just as exclusive, and the old
    // name goes only once the new one holds the file.
    if (::link(from.c_str(), to.c_str()) != 0) {
        err = errno;
        if (err == EEXIST) return already_exists();
        if (without_hard_links(err)) return rename_over_reservation(from, to);
        return error_from_errno(err);
    }
    if (::unlink(from.c_str()) != 0) return error_from_errno(errno);
    return {};
}

Result<int> create_anew(const std::filesystem::path& path, int folder) {
    if (::unlinkat(folder, path.c_str(), 0) != 0 && errno != ENOENT) return error_from_errno(errno);
    return open_with(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, private_file_mode, folder);
}

Result<void> remove_exactly_in(const std::filesystem::path& folder, const std::string& name) {
    auto dir = open_with(folder, O_RDONLY | O_DIRECTORY);
    if (!dir) return std::move(dir).error();
    const Closed closed{*dir};
    return remove_exactly(*dir, name);
}

Result<bool> entry_exists(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return error_from_errno(errno);
}

void create_private_folder(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    (void)::mkdir(path.c_str(), private_folder_mode);
}

std::optional<std::string> not_own_folder(int folder, bool writable_too) {
    struct stat st {};
    if (::fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (st.st_uid != ::geteuid()) return "belongs to another user";
    if (writable_too && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fmt::format("can be written by other users (mode {:04o})", st.st_mode & 07777);
    return std::nullopt;
}

Result<void> narrow_to_owner(int folder) {
    // An open of its own, so that the listing starts at the first entry and leaves the
    // descriptor of the caller as it was.
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return error_from_errno(errno);
    Result<void> first;
    auto keep_first = [&first](Result<void> step) {
        if (first.ok() && !step.ok()) first = std::move(step);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        keep_first(error_from_errno(errno));
    } else if (own_and_open(st)) {
        keep_first(keep_owner_bits(fd, st));
    }
    DIR* entries = ::fdopendir(fd);
    if (entries == nullptr) {
        keep_first(error_from_errno(errno));
        ::close(fd);
        return first;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(entries);
        if (entry == nullptr) {
            if (errno != 0) keep_first(error_from_errno(errno));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        keep_first(narrow_entry(fd, entry->d_name));
    }
    ::closedir(entries);
    return first;
}

}  // namespace tavirin::desktop
