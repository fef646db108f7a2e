#include "desktop/exact_name.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/ta_error.hpp"

namespace tavirin::desktop {
namespace {

// 0666 less the umask, as any file the user makes.
constexpr mode_t received_file_mode = 0666;

// Made again when another process keeps taking the name away between an open and a create.
constexpr int create_turns = 4;

std::string other_case(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Whether the listing of the folder open on `dir` has an entry of exactly `name`.
Result<bool> listed(int dir, const std::string& name) {
    // An open of its own: the listing starts at the first entry and `dir` stays as it was.
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return error_from_errno(errno);
    DIR* entries = ::fdopendir(fd);
    if (entries == nullptr) {
        const int err = errno;
        ::close(fd);
        return error_from_errno(err);
    }
    Result<bool> found = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(entries);
        if (entry == nullptr) {
            if (errno != 0) found = error_from_errno(errno);
            break;
        }
        if (name == entry->d_name) {
            found = true;
            break;
        }
    }
    ::closedir(entries);
    return found;
}

// Why a create of a new name failed with "not found" or "invalid argument" in the folder open on
// `dir`: the folder is gone, or its file system cannot hold the name.
TaError create_failed(int dir, int err) {
    struct stat st {};
    if (::fstat(dir, &st) == 0 && st.st_nlink > 0)
        return TaError::user_friendly(std::string(name_not_held_text));
    return error_from_errno(err);
}

}  // namespace

Result<bool> holds_exactly(int dir, const std::string& name) {
    const std::string swapped = other_case(name);
    if (swapped != name) {
        struct stat st {};
        if (::fstatat(dir, swapped.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // The folder tells cases apart: what the lookup of `name` found is `name`.
            if (errno == ENOENT || errno == ENOTDIR) return true;
            return error_from_errno(errno);
        }
    }
    return listed(dir, name);
}

Result<int> open_partial_exactly(int dir, const std::string& name) {
    const TaError taken = TaError::user_friendly("already exists");
    for (int turn = 0; turn < create_turns;) {
        int fd = ::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            auto exact = holds_exactly(dir, name);
            if (exact && *exact) return fd;
            ::close(fd);
            if (!exact) return std::move(exact).error();
            return taken;
        }
        if (errno == EINTR) continue;
        if (errno != ENOENT) return error_from_errno(errno);
        fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      received_file_mode);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        if (errno == ENOENT || errno == EINVAL) return create_failed(dir, errno);
        if (errno != EEXIST) return error_from_errno(errno);
        // Made meanwhile, by another receive or by hand: looked at as a file that is there.
        ++turn;
    }
    return taken;
}

Result<void> remove_exactly(int dir, const std::string& name) {
    auto exact = holds_exactly(dir, name);
    if (!exact) return std::move(exact).error();
    if (!*exact) return error_from_errno(ENOENT);
    if (::unlinkat(dir, name.c_str(), 0) != 0) return error_from_errno(errno);
    return {};
}

}  // namespace tavirin::desktop
