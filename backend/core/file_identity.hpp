#pragma once
// Which file an open file is, and as it was when it was asked: the device and inode name one
// file on disk whatever its name, and its size and modification time change with every write.

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

namespace tavirin {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_sec = 0;
    std::int64_t modified_nsec = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Whether two identities name one file on disk, whatever its name and bytes are now.
inline bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode;
}

// From an fstat of the open file.
inline FileIdentity file_identity(const struct stat& st) {
    return FileIdentity{
        static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
        static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Which version of its file an open file holds: any write or truncation moves its size or
// modification time, also a rewrite at the same size. The change time is left out on purpose:
// a rename, a move, chmod, a tag, an access or a link made and removed move it and leave the
// bytes alone, and none of them may fail a send. A modification time set back after a write
// goes unseen, as does a write through a shared mapping into pages it already dirtied, which
// moves no time at all.
struct FileVersion {
    std::uint64_t size = 0;
    std::int64_t modified_sec = 0;
    std::int64_t modified_nsec = 0;

    friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// The version an identity read of the file holds.
inline FileVersion version_of(const FileIdentity& found) {
    return FileVersion{found.size, found.modified_sec, found.modified_nsec};
}

// Why a send failed whose source changed while it was read: what arrived is no version of the
// file, and a receiver that hears it keeps none of it.
inline constexpr std::string_view source_changed_text = "the file changed while it was sent";

}  // namespace tavirin
