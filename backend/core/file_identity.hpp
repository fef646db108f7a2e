#pragma once
// Which file an open file is, and as it was when it was asked: the device and inode name one
// file on disk whatever its name, and its size and modification time change with every write.

#include <sys/stat.h>

#include <cstdint>

namespace tavirin {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_sec = 0;
    std::int64_t modified_nsec = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// From an fstat of the open file.
inline FileIdentity file_identity(const struct stat& st) {
    return FileIdentity{
        static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
        static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace tavirin
