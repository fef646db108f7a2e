#pragma once
// The lock whose holder is the one instance of a data folder: an exclusive flock on a file there,
// which the kernel lets go when the process ends. Blocking calls, one job on the blocking pool
// each.

#include <filesystem>

#include "core/result.hpp"

namespace tavirin::desktop {

// Opens (creating it 0600 when absent) and locks `path` with an exclusive flock, without
// waiting. A file that cannot be opened for writing is locked through a descriptor for reading;
// when neither open works, the error of the first (Other: no lock can be had there at all).
//
// While the lock is busy, its holders decide: when a process of this user holds it, the folder
// is in use (UserFriendly data_dir_in_use_text). A lock that only other users' processes hold
// (one who opened the file while an earlier version left it open to them) keeps nobody out: the
// file is replaced by a new one of this user's alone, made and locked under `path` + ".new"
// first and then renamed over `path`. While that second file is locked, a replacement is under
// way, and every other start of the user gives way to it; so two starts never hold two files.
// The lock lasts as long as the descriptor.
Result<int> lock_exclusively(const std::filesystem::path& path);

// Whether a process of this user holds the lock of `path` now. It only reads the kernel's
// tables: a start that is taking the lock meanwhile loses nothing.
bool held_by_own_process(const std::filesystem::path& path);

}  // namespace tavirin::desktop
