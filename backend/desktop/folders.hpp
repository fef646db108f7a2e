#pragma once
// The user's folders after the XDG rules: home, the system's Downloads folder and the
// application data folder. Nothing here creates a folder, and every lookup reads the
// environment and the files again, so a Downloads folder that the user moves is found at its
// new place on the next call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/environment.hpp"

namespace tavirin::desktop {

struct UserFolders {
    std::filesystem::path home;
    std::optional<std::filesystem::path> downloads;
};

// $HOME when set and absolute, else the password database.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env);

// XDG_DOWNLOAD_DIR of a user-dirs.dirs text: "$HOME/…" (or "$HOME") under home, or an
// absolute path; anything else, or no such line, gives nothing.
std::optional<std::filesystem::path> xdg_download_dir(std::string_view user_dirs_text,
                                                      const std::filesystem::path& home);

// downloads: XDG_DOWNLOAD_DIR of ${XDG_CONFIG_HOME:-~/.config}/user-dirs.dirs, else
// ~/Downloads when it exists. Absent as a whole when home is unknown.
std::optional<UserFolders> user_folders(const EnvLookup& env);

// Whether both paths name one folder on disk (device and inode, links followed), however they
// are written. Paths that cannot be looked at count as one only when their texts do.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The downloads folder of user_folders, unless there is none or it is home itself: then
// ~/Downloads, also while it is missing (the first received file makes it). Never home, where a
// received file could be one that a shell or a session runs. Without a home, the working
// folder: a machine without a home must still start.
std::filesystem::path default_downloads_path(const EnvLookup& env = process_env());

// ${XDG_DATA_HOME:-~/.local/share}/orvelt/tavirin, holding "user-data.json".
std::filesystem::path data_dir(const EnvLookup& env = process_env());

// The whole of a small file, such as a settings file or one of /proc; empty when it cannot be
// read.
std::string read_text_file(const std::filesystem::path& path);

}  // namespace tavirin::desktop
