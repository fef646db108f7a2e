#pragma once
// The lock whose holder is the one instance of a data folder: an exclusive flock on a file there,
// which the kernel lets go when the process ends. Blocking calls, one job on the blocking pool
// each.

#include <filesystem>

#include "core/result.hpp"

namespace tavirin::desktop {

// Locks the file `name` in the folder open on `folder` with an exclusive flock, without waiting,
// and answers the descriptor that holds it; the lock lasts as long as that descriptor.
//
// In a folder this user may write to, only this user's own regular file is ever locked: one that
// is absent is made (0600). Anything else under that name (another user's file, whether or not
// it can be opened, a symbolic link, a folder) is replaced, never followed, by a new file made
// with O_EXCL under a random name and then swapped into its place in one step. While the lock is
// busy, its holders decide: when a process of this user holds it, the folder is in use
// (UserFriendly data_dir_in_use_text); a lock that only other users' processes hold (one who
// opened the file while an earlier version left it open to them) keeps nobody out, and the file
// is replaced too. A start that finds another start of the user replacing the file at the same
// time puts back what it swapped and gives way to it; so two starts never hold two files. A file
// that cannot be replaced fails with a UserFriendly text that says so.
//
// In a folder this user may only read (a read-only mount), the file there is locked through a
// descriptor for reading when it cannot be opened for writing; when no lock can be had there at
// all, Other.
Result<int> lock_exclusively(int folder, const char* name);

// Whether a process of this user holds the lock of `path` now. It only reads the kernel's
// tables: a start that is taking the lock meanwhile loses nothing.
bool held_by_own_process(const std::filesystem::path& path);

}  // namespace tavirin::desktop
