#pragma once
// How many descriptors a process holds open.

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace tavirin::test_support {

// The entries of a /proc/<pid>/fd folder, "." and ".." among them; 0 when it cannot be read (the
// process is gone).
inline std::size_t entries_of(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    std::size_t n = 0;
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
    return n;
}

// This process's, the listing's own descriptor among them: a figure to compare with another
// taken the same way.
inline std::size_t open_descriptors() {
    return entries_of("/proc/self/fd");
}

// Another process's (a back end in a namespace), taken the same way.
inline std::size_t open_descriptors(pid_t pid) {
    return entries_of("/proc/" + std::to_string(pid) + "/fd");
}

}  // namespace tavirin::test_support
