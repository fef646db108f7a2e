#include "desktop/instance_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "core/os_services.hpp"
#include "core/ta_error.hpp"
#include "core/unique_fd.hpp"
#include "desktop/lock_holders.hpp"

namespace tavirin::desktop {
namespace {

// How often a start that lost a race to another start of the user looks again.
constexpr int attempts = 8;

TaError in_use() {
    return TaError::user_friendly(std::string(data_dir_in_use_text));
}

TaError not_replaced(const char* name, const TaError& why) {
    return TaError::user_friendly(
        fmt::format("the lock file {} could not be replaced, {}", name, error_display(why)));
}

// Never through a link, never waiting for a FIFO's writer, never taking a terminal.
Result<int> open_at(int folder, const char* name, int flags) {
    for (;;) {
        const int fd =
            ::openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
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

// The entry itself, a link not followed.
std::optional<struct stat> entry_at(int folder, const char* name) {
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

bool same_entry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` names the file open on `fd`.
bool names(int folder, const char* name, int fd) {
    struct stat open {};
    const auto named = entry_at(folder, name);
    return named && ::fstat(fd, &open) == 0 && same_entry(*named, open);
}

// Whether a process of this user holds a flock on the entry (a link cannot be locked).
bool held_by_own(const struct stat& st) {
    return !S_ISLNK(st.st_mode) && lock_holders(st.st_ino).own;
}

bool own_regular(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// One attempt's outcome: the locked descriptor, nothing when another start of the user won a
// race and the next attempt must look again, or the failure.
using Attempt = Result<std::optional<int>>;

// A new lock file of this user alone, locked, under a random name next to `name`: the folder is
// the user's alone, and O_EXCL makes sure that the file is one this call made.
struct Candidate {
    std::string name;
    std::optional<UniqueFd> fd;
};

Result<void> make_candidate(int folder, const char* name, Candidate& made) {
    std::random_device random;
    for (int tries = 0;; ++tries) {
        std::string candidate = fmt::format("{}.{:08x}{:08x}", name, random(), random());
        auto opened = open_at(folder, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL);
        if (!opened) {
            if (opened.error() == error_from_errno(EEXIST) && tries < 16) continue;
            return std::move(opened).error();
        }
        made.fd.emplace(*opened);
        made.name = std::move(candidate);
        auto locked = try_lock(made.fd->get());
        if (!locked) return std::move(locked).error();
        return {};
    }
}

// Removes the entry `name` itself: a file, a link, an empty folder. What cannot be removed (a
// folder with files in it) stays under its random name.
void remove_entry(int folder, const std::string& name) {
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno == EISDIR)
        (void)::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

bool exchange(int folder, const std::string& a, const char* b) {
    return ::renameat2(folder, a.c_str(), folder, b, RENAME_EXCHANGE) == 0;
}

// Swaps the candidate back with whatever `name` holds until the candidate's own file is under its
// name again: another start that swapped meanwhile put its file there, and gets its own back the
// same way.
void put_back(int folder, const char* name, const Candidate& made) {
    for (int tries = 0; tries < 64; ++tries) {
        if (names(folder, made.name.c_str(), made.fd->get())) {
            remove_entry(folder, made.name);
            return;
        }
        if (!exchange(folder, made.name, name)) return;
    }
}

// Puts a new file of the user's in the place of `name`, which held `found` when it was looked at.
Attempt replace(int folder, const char* name, const struct stat& found) {
    Candidate made;
    if (auto ok = make_candidate(folder, name, made); !ok) return not_replaced(name, ok.error());
    if (!exchange(folder, made.name, name)) {
        const int err = errno;
        if (err == ENOENT) {
            remove_entry(folder, made.name);
            return std::optional<int>();
        }
        if (err != EINVAL && err != ENOSYS) {
            remove_entry(folder, made.name);
            return not_replaced(name, error_from_errno(err));
        }
        // A file system that cannot swap two names: the new file is renamed over the old one
        // when that is still what the name holds.
        const auto now = entry_at(folder, name);
        if (!now || !same_entry(*now, found) ||
            ::renameat(folder, made.name.c_str(), folder, name) != 0) {
            remove_entry(folder, made.name);
            return std::optional<int>();
        }
        return std::optional<int>(made.fd->release());
    }
    // The candidate's name holds what was replaced. Another start may have put its own file in
    // place since the look, or taken the old file's lock: then everything goes back.
    const auto replaced = entry_at(folder, made.name.c_str());
    if (replaced && same_entry(*replaced, found) && !held_by_own(*replaced)) {
        remove_entry(folder, made.name);
        return std::optional<int>(made.fd->release());
    }
    put_back(folder, name, made);
    return std::optional<int>();
}

Attempt attempt(int folder, const char* name) {
    auto opened = open_at(folder, name, O_RDWR | O_CREAT);
    if (!opened) {
        // A link, a file of another user that this one may not open, a folder: replaced.
        const auto found = entry_at(folder, name);
        if (!found) return TaError::other(opened.error().text());
        if (held_by_own(*found)) return in_use();
        return replace(folder, name, *found);
    }
    UniqueFd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return TaError::other(error_from_errno(errno).text());
    if (!own_regular(st)) {
        // An earlier version may have locked another user's file: then that one runs.
        if (held_by_own(st)) return in_use();
        return replace(folder, name, st);
    }
    auto locked = try_lock(fd.get());
    if (!locked) return TaError::other(locked.error().text());
    if (*locked) {
        // Replaced since the open: the next look finds the file that replaced it.
        if (!names(folder, name, fd.get())) return std::optional<int>();
        return std::optional<int>(fd.release());
    }
    const LockHolders holders = lock_holders(st.st_ino);
    // Holders that cannot be listed may be the user's: the folder counts as in use.
    if (holders.count == 0 || holders.own) return in_use();
    return replace(folder, name, st);
}

// A folder this user may not write to: its file is locked as it can be, and nothing is replaced.
Result<int> lock_read_only(int folder, const char* name) {
    auto opened = open_at(folder, name, O_RDWR);
    if (!opened) {
        // flock locks through a descriptor opened for reading just as well.
        auto for_reading = open_at(folder, name, O_RDONLY);
        if (!for_reading) return TaError::other(opened.error().text());
        opened = std::move(for_reading);
    }
    UniqueFd fd(*opened);
    auto locked = try_lock(fd.get());
    if (!locked) return TaError::other(locked.error().text());
    if (!*locked) return in_use();
    return fd.release();
}

}  // namespace

Result<int> lock_exclusively(int folder, const char* name) {
    if (::faccessat(folder, ".", W_OK, AT_EACCESS) != 0) return lock_read_only(folder, name);
    for (int tries = 0; tries < attempts; ++tries) {
        auto tried = attempt(folder, name);
        if (!tried) return std::move(tried).error();
        if (*tried) return **tried;
    }
    return in_use();
}

bool held_by_own_process(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return lock_holders(st.st_ino).own;
}

}  // namespace tavirin::desktop
