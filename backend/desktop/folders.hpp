#pragma once
// The user's folders after the XDG rules: home, the system's Downloads folder and the
// application data folder. Nothing here creates a folder, and every lookup reads the
// environment and the files again, so a Downloads folder that the user moves is found at its
// new place on the next call.

#include <filesystem>
#include <optional>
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

// The Downloads folder, else home, else the working folder: a machine without a home must
// still start.
std::filesystem::path default_downloads_path(const EnvLookup& env = process_env());

// ${XDG_DATA_HOME:-~/.local/share}/orvelt/tavirin, holding "user-data.json".
std::filesystem::path data_dir(const EnvLookup& env = process_env());

}  // namespace tavirin::desktop
