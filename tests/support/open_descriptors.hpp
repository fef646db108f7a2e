#pragma once
// How many descriptors this process holds open.

#include <dirent.h>

#include <cstddef>

namespace tavirin::test_support {

// The entries of /proc/self/fd, "." and ".." and the listing's own descriptor among them: a
// figure to compare with another taken the same way.
inline std::size_t open_descriptors() {
    std::size_t n = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
    return n;
}

}  // namespace tavirin::test_support
