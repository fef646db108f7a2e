#pragma once
// A folder held open from the first time it is needed to the end of its holder: the files in it
// are opened relative to its descriptor, so that nothing done later to the folders above it
// (another user who renames them, or puts a folder or a link of theirs in its place) moves where
// they are read and written.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/result.hpp"
#include "desktop/desktop_file.hpp"

namespace tavirin::desktop {

class HeldFolder {
public:
    explicit HeldFolder(std::filesystem::path path) : path_(std::move(path)) {}

    // The path the folder was found at.
    const std::filesystem::path& path() const { return path_; }

    struct Opened {
        std::shared_ptr<FileDescriptor> fd;
        // Whether the path is a symbolic link to the folder (followed once, for the open).
        bool through_link = false;
    };
    // Blocking. The folder's descriptor: on the first call that finds the folder, opened (with
    // `make`, the folder made first when missing, 0700, and its parents as any folder of the
    // user), and from then on the one open folder, wherever its path leads.
    Result<Opened> open(bool make);

private:
    std::filesystem::path path_;
    std::mutex mutex_;
    std::optional<Opened> opened_;
};

}  // namespace tavirin::desktop
