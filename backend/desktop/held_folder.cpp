/*
 * Opens the folder once, under the mutex, and hands each later caller a share of the same
 * descriptor. A failed open is not remembered, so the next call tries again.
 */
#include "desktop/held_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/ta_error.hpp"
#include "desktop/file_system.hpp"

namespace tavirin::desktop {

Result<HeldFolder::Opened> HeldFolder::open(bool make) {
    std::lock_guard lock(mutex_);
    if (opened_) return *opened_;
    // A folder that cannot be made is reported by the open that follows.
    if (make) create_private_folder(path_);
    int fd = -1;
    for (;;) {
        fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) break;
        if (errno != EINTR) return error_from_errno(errno);
    }
    // Starts as true, so a folder whose entry cannot be compared counts as reached through a link.
    Opened opened{std::make_shared<FileDescriptor>(fd), true};
    struct stat entry {};
    struct stat folder {};
    if (::lstat(path_.c_str(), &entry) == 0 && ::fstat(fd, &folder) == 0) {
        // lstat sees the entry itself and fstat the folder opened: a link, or an entry swapped
        // since the open, differs.
        opened.through_link = !S_ISDIR(entry.st_mode) || entry.st_dev != folder.st_dev ||
                              entry.st_ino != folder.st_ino;
    }
    opened_ = opened;
    return opened;
}

}  // namespace tavirin::desktop
