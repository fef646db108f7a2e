#pragma once
// Who holds a flock on a file, as the kernel lists it in /proc/locks: the lock of the data folder
// is one instance's claim only while a process of its user holds it. Nothing here takes or
// touches a lock; it only reads the kernel's tables.

#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace tavirin::desktop {

// The pids of the processes that hold (not those that wait for) a flock on the file with inode
// `inode`, from the text of /proc/locks. The device is not compared: some file systems (btrfs,
// overlayfs) show stat another device number than the one the kernel lists there, and a stray
// match of another file with that inode only counts one holder too many.
std::vector<pid_t> flock_holders(std::string_view proc_locks, ino_t inode);

struct LockHolders {
    // How many holders /proc/locks lists; none when it cannot be read.
    std::size_t count = 0;
    // Whether one of them is a process of this process's user (the effective uid). A holder
    // whose process is gone or hidden (the kernel lists pid 0) is nobody's.
    bool own = false;
};

// The holders of a flock on the file with inode `inode`, now.
LockHolders lock_holders(ino_t inode);

}  // namespace tavirin::desktop
