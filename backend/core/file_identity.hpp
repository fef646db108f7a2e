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
// modification time, also a rewrite at the same size, and a change time that moved catches a
// modification time set back after a write.
struct FileVersion {
    std::uint64_t size = 0;
    std::int64_t modified_sec = 0;
    std::int64_t modified_nsec = 0;
    std::int64_t changed_sec = 0;
    std::int64_t changed_nsec = 0;
    std::uint64_t links = 0;
};

// From an fstat of the open file.
inline FileVersion file_version(const struct stat& st) {
    FileVersion version;
    version.size = static_cast<std::uint64_t>(st.st_size);
    version.modified_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    version.modified_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    version.changed_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec);
    version.changed_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
    version.links = static_cast<std::uint64_t>(st.st_nlink);
    return version;
}

// Whether `now` is still the version `began`: bytes read between the two are one version. An
// unlink (the file saved by rename over it) also moves the change time, and leaves the bytes as
// they were: a change time moved together with the link count is no change of the bytes.
inline bool same_version(const FileVersion& began, const FileVersion& now) {
    const bool same_bytes = began.size == now.size && began.modified_sec == now.modified_sec &&
                            began.modified_nsec == now.modified_nsec;
    const bool same_change =
        began.changed_sec == now.changed_sec && began.changed_nsec == now.changed_nsec;
    return same_bytes && (same_change || began.links != now.links);
}

// Why a send failed whose source changed while it was read: what arrived is no version of the
// file, and a receiver that hears it keeps none of it.
inline constexpr std::string_view source_changed_text = "the file changed while it was sent";

}  // namespace tavirin
