#pragma once
// The blocking file-system calls behind DesktopOs. Each is one job on the blocking pool; none
// checks names (DesktopOs does that before it builds a path). Errors are TaError through
// error_from_errno: ENOENT and ENOTDIR are "not found". Where a call takes `folder`, a relative
// path is taken from the folder open on that descriptor (AT_FDCWD: the working folder).

#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/ta_error.hpp"

namespace tavirin::desktop {

// Who may read and write a file that an open creates.
enum class Access {
    // 0666 less the umask, as any file the user makes: received files.
    Shared,
    // 0600: the files of the data folder, from the moment they exist.
    Private,
};

// Read and write, created when absent (with `access`), never truncated; position 0.
// With no_follow a symbolic link in the last place is refused, so a link planted in a shared
// folder cannot send the write elsewhere.
Result<int> open_read_write(const std::filesystem::path& path, bool no_follow, Access access,
                            int folder = AT_FDCWD);
// The partial file `name` of a receive in `folder`, as the open finds that folder on disk
// (open_partial_exactly: the file of exactly that name, else one made exclusively). With
// `refused`: when the folder is that one (the same device and inode, however either path is
// written, a link included), UserFriendly `refusal` instead, and nothing is made.
Result<int> open_partial_in(const std::filesystem::path& folder, const std::string& name,
                            const std::optional<std::filesystem::path>& refused,
                            std::string_view refusal);
// Only a regular file; with no_follow a symbolic link in the last place is refused too.
Result<int> open_read_only(const std::filesystem::path& path, bool no_follow,
                           int folder = AT_FDCWD);

// What a replacing rename did once the new name is in place.
struct Renamed {
    // Why the folder could not be opened or flushed: the new name is in place and readable,
    // but might not survive a power cut.
    std::optional<TaError> folder_sync_error;
};

// Moves `from` to `to`, replacing a file there, and flushes the folder so that the new name
// survives a power cut. Fails only when the rename itself fails; a failed flush after it is
// reported beside the success.
Result<Renamed> rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to);
// As rename_replacing, from one name of the folder open on `folder` to another.
Result<Renamed> rename_replacing_in(int folder, const std::string& from, const std::string& to);

// Moves `from` to `to` only while `to` is free: a taken name fails with UserFriendly "already
// exists" and both files stay as they were. In one step where the file system allows it (a
// no-replace rename, else a hard link); else the name is first reserved by an exclusive create
// and the file renamed over the reservation, which goes again when the rename fails.
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the entry of exactly `name` in `folder` (remove_exactly): on a folder that ignores
// case, another case's entry is not found.
Result<void> remove_exactly_in(const std::filesystem::path& folder, const std::string& name);

// A new file for this process's user alone (0600), read and write: whatever had the name (a
// file left by an earlier run, a symbolic link) is removed first, the entry itself and never
// what a link points at, and the file is created exclusively without following a link. So
// nothing is ever written through a link put in its place.
Result<int> create_anew(const std::filesystem::path& path, int folder = AT_FDCWD);

// Whether anything (file, folder, link) has that name; not found is no.
Result<bool> entry_exists(const std::filesystem::path& path);

// The folder (0700) with its missing parents (made as any folder of the user); failures are
// left for the next open to report.
void create_private_folder(const std::filesystem::path& path);

// Why the folder open on `folder` is not this process's user's (the effective uid): "belongs to
// another user", or, with `writable_too`, "can be written by other users (mode 0777)". Nothing
// when it is the user's, or when it cannot be looked at.
std::optional<std::string> not_own_folder(int folder, bool writable_too);

// Takes every right of group and others from the folder open on `folder` and from the regular
// files directly in it, where they belong to this process's user (the effective uid): what an
// earlier version left readable becomes its user's alone. Nothing of another user is changed,
// and no symbolic link in the folder is followed. The first failure, after trying everything.
Result<void> narrow_to_owner(int folder);

}  // namespace tavirin::desktop
