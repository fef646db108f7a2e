#pragma once
// What may happen to a file while it is being sent, and whether the send must fail for it: only
// a change of its bytes (written in place, or cut and written again) fails it. A rename, a move,
// a mode, a tag, an access, a link made and removed, or a new version saved by rename over its
// name move the change time at most, and the open file still reads the bytes it read before.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace tavirin::test_support {

enum class SourceChange {
    Renamed,
    MovedToAnotherFolder,
    ModeChanged,
    Tagged,  // the extended attribute a file manager sets
    Accessed,
    LinkAddedAndRemoved,
    SavedByRename,  // a new version written beside it and renamed over its name
    RewrittenInPlace,
    CutAndRewritten,
};

struct SourceChangeCase {
    const char* name;  // also the file's name
    SourceChange change;
    bool fails;
};

inline const std::vector<SourceChangeCase>& source_change_cases() {
    static const std::vector<SourceChangeCase> cases{
        {"renamed.bin", SourceChange::Renamed, false},
        {"moved.bin", SourceChange::MovedToAnotherFolder, false},
        {"mode.bin", SourceChange::ModeChanged, false},
        {"tagged.bin", SourceChange::Tagged, false},
        {"accessed.bin", SourceChange::Accessed, false},
        {"linked.bin", SourceChange::LinkAddedAndRemoved, false},
        {"saved.bin", SourceChange::SavedByRename, false},
        {"in_place.bin", SourceChange::RewrittenInPlace, true},
        {"cut.bin", SourceChange::CutAndRewritten, true},
    };
    return cases;
}

inline constexpr const char* tag_attribute = "user.xdg.tags";

// Why `change` cannot be made in `folder`'s file system; nothing when it can.
inline std::optional<std::string> unsupported(SourceChange change,
                                              const std::filesystem::path& folder) {
    if (change != SourceChange::Tagged) return std::nullopt;
    const auto probe = folder / "xattr-probe";
    write_file(probe, "x");
    const int set = ::setxattr(probe.c_str(), tag_attribute, "x", 1, 0);
    const int error = errno;
    std::filesystem::remove(probe);
    if (set == 0) return std::nullopt;
    return std::string("user extended attributes are not supported here: ") + std::strerror(error);
}

// The rows whose change can be made in `folder`'s file system; each other row is reported as
// skipped.
inline std::vector<SourceChangeCase> source_change_cases_in(const std::filesystem::path& folder) {
    std::vector<SourceChangeCase> rows;
    for (const auto& c : source_change_cases()) {
        if (auto why = unsupported(c.change, folder)) {
            std::cout << "[ SKIPPED  ] the row " << c.name << ": " << *why << "\n";
            continue;
        }
        rows.push_back(c);
    }
    return rows;
}

// The other version of a file's bytes: as long, and different in every byte.
inline std::string other_version(const std::string& bytes) {
    std::string other = bytes;
    for (char& c : other) c = static_cast<char>(c ^ 0x5a);
    return other;
}

// Makes `change` to the file at `path`; the bytes a reader of the open file sees change only for
// the rewrites, to other_version of what it held.
inline void make_source_change(SourceChange change, const std::filesystem::path& path) {
    const auto folder = path.parent_path();
    const auto aside = folder / ("aside-" + path.filename().string());
    auto check = [](int result, const char* what) {
        EXPECT_EQ(result, 0) << what << ": " << std::strerror(errno);
    };
    switch (change) {
        case SourceChange::Renamed:
            check(::rename(path.c_str(), aside.c_str()), "rename");
            break;
        case SourceChange::MovedToAnotherFolder: {
            const auto other = folder / "moved-away";
            std::filesystem::create_directories(other);
            check(::rename(path.c_str(), (other / path.filename()).c_str()), "move");
            break;
        }
        case SourceChange::ModeChanged:
            check(::chmod(path.c_str(), 0600), "chmod");
            break;
        case SourceChange::Tagged:
            check(::setxattr(path.c_str(), tag_attribute, "important", 9, 0), "setxattr");
            break;
        case SourceChange::Accessed: {
            const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
            check(::utimensat(AT_FDCWD, path.c_str(), times, 0), "touch -a");
            break;
        }
        case SourceChange::LinkAddedAndRemoved:
            check(::link(path.c_str(), aside.c_str()), "link");
            check(::unlink(aside.c_str()), "unlink");
            break;
        case SourceChange::SavedByRename:
            write_file(aside, other_version(read_file(path)));
            check(::rename(aside.c_str(), path.c_str()), "rename over");
            break;
        case SourceChange::RewrittenInPlace: {
            const std::string other = other_version(read_file(path));
            const int fd = ::open(path.c_str(), O_WRONLY);
            EXPECT_GE(fd, 0) << "open: " << std::strerror(errno);
            EXPECT_EQ(::pwrite(fd, other.data(), other.size(), 0),
                      static_cast<ssize_t>(other.size()));
            ::close(fd);
            break;
        }
        case SourceChange::CutAndRewritten:
            write_file(path, other_version(read_file(path)));
            break;
    }
}

}  // namespace tavirin::test_support
