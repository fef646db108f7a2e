#include "desktop/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "core/os_services.hpp"
#include "core/ta_error.hpp"
#include "core/unique_fd.hpp"
#include "desktop/lock_holders.hpp"

namespace tavirin::desktop {
namespace {

TaError in_use() {
    return TaError::user_friendly(std::string(data_dir_in_use_text));
}

Result<int> open_nofollow(const std::filesystem::path& path, int flags) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EINTR) return error_from_errno(errno);
    }
}

// True once locked, false while another open of the file holds it.
Result<bool> try_lock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return error_from_errno(errno);
    }
}

// Whether `path` still names the file open on `fd`: a replacement may have renamed another
// file over it since it was opened.
bool still_named(const std::filesystem::path& path, int fd) {
    struct stat named {};
    struct stat open {};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

std::filesystem::path replacement_of(const std::filesystem::path& path) {
    std::filesystem::path next = path;
    next += ".new";
    return next;
}

// Whether another start of the user is replacing the lock file right now: its new file is
// locked. The look takes that lock for a moment only when it is free, when nobody replaces.
bool replacement_under_way(const std::filesystem::path& path) {
    auto opened = open_nofollow(replacement_of(path), O_RDONLY);
    if (!opened) return false;
    const UniqueFd next(*opened);
    auto locked = try_lock(next.get());
    return locked && !*locked;
}

// Replaces the lock file that only other users' processes hold (see lock_exclusively).
Result<int> replace_lock(const std::filesystem::path& path) {
    const std::filesystem::path next = replacement_of(path);
    // Made anew in the normal case; one left by a start that ended half way is this user's and
    // nobody holds it.
    auto opened = open_nofollow(next, O_RDWR | O_CREAT);
    if (!opened) return opened;
    UniqueFd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return error_from_errno(errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return in_use();
    auto locked = try_lock(fd.get());
    if (!locked) return std::move(locked).error();
    // Another start replaces it: that one becomes the instance.
    if (!*locked || !still_named(next, fd.get())) return in_use();

    // Looked at again under the replacement's lock: a start of the user may have taken the old
    // file's lock meanwhile.
    auto current = open_nofollow(path, O_RDONLY);
    if (current) {
        const UniqueFd old(*current);
        struct stat old_st {};
        auto old_locked = try_lock(old.get());
        const bool own_holds = old_locked && !*old_locked && ::fstat(old.get(), &old_st) == 0 &&
                               lock_holders(old_st.st_ino).own;
        if (own_holds) {
            (void)::unlink(next.c_str());
            return in_use();
        }
    }
    if (::rename(next.c_str(), path.c_str()) != 0) {
        const int err = errno;
        (void)::unlink(next.c_str());
        return error_from_errno(err);
    }
    return fd.release();
}

}  // namespace

Result<int> lock_exclusively(const std::filesystem::path& path) {
    auto opened = open_nofollow(path, O_RDWR | O_CREAT);
    if (!opened) {
        // A lock file of another user (a run under sudo leaves one) or a folder on a read-only
        // mount: flock locks through a descriptor opened for reading just as well.
        auto for_reading = open_nofollow(path, O_RDONLY);
        if (!for_reading) return TaError::other(opened.error().text());
        opened = std::move(for_reading);
    }
    UniqueFd fd(*opened);
    auto locked = try_lock(fd.get());
    if (!locked) return TaError::other(locked.error().text());
    if (*locked) {
        // Replaced meanwhile, or being replaced: the start that replaces becomes the instance.
        if (!still_named(path, fd.get()) || replacement_under_way(path)) return in_use();
        return fd.release();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return in_use();
    const LockHolders holders = lock_holders(st.st_ino);
    // Holders that cannot be listed may be the user's: the folder counts as in use.
    if (holders.count == 0 || holders.own) return in_use();
    auto replaced = replace_lock(path);
    // A folder where no new file can be made stays held by the old lock.
    if (!replaced) return in_use();
    return replaced;
}

bool held_by_own_process(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return lock_holders(st.st_ino).own;
}

}  // namespace tavirin::desktop
