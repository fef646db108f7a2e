#pragma once
// Names exactly as given, on folders that may ignore case. On exFAT, vfat, a casefold folder of
// ext4 or an SMB share one entry answers to every case of its name: an open of "x-case.bin"
// opens the file of "x-Case.bin", and the inode of a FUSE file system may differ by the name
// it was looked up with, so nothing in what the open answers tells the two apart. A receive's
// partial file is its own name's alone (claims are taken by name), so these calls act only on
// the entry of exactly that name. The first look is a lookup of the name with the case of its
// letters swapped, which a folder that tells cases apart answers "not found"; only a folder
// that ignores case is listed.

#include <string>

#include "core/result.hpp"

namespace tavirin::desktop {

// Whether the folder open on `dir` holds an entry of exactly `name`, when a lookup of `name`
// has found one there (an entry of another case, on a folder that ignores case, is not it).
Result<bool> holds_exactly(int dir, const std::string& name);

// The partial file `name` in the folder open on `dir`, read and write, never truncated, never
// through a link: the file of exactly that name when it is there; else made exclusively (0666
// less the umask), so that no other receive has it open. An entry that the folder takes for
// `name` but that has another name (one that differs in case) is another receive's file:
// UserFriendly "already exists", and it is left as it is. A name the folder's file system cannot
// hold (exFAT refuses ? * " < > | with "not found") fails with UserFriendly
// name_not_held_text while the folder is there.
Result<int> open_partial_exactly(int dir, const std::string& name);

// Removes the entry of exactly `name` from the folder open on `dir`; an entry of another case,
// which a folder that ignores case finds for it, is left as it is: "not found".
Result<void> remove_exactly(int dir, const std::string& name);

}  // namespace tavirin::desktop
