/*
 * Finds the user's home, downloads and application data folders from environment variables,
 * falling back on the password database and fixed places under home. The home comes first, because
 * the default config folder and a "$HOME" in user-dirs.dirs are both resolved against it. Failed
 * lookups surface as an empty optional, an empty text or a fallback path, so callers get no error
 * to handle. No state is kept between calls.
 */
#include "desktop/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavirin::desktop {
namespace fs = std::filesystem;
namespace {

// XDG base variables count only when they hold an absolute path.
std::optional<fs::path> absolute_var(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return fs::path(*value);
}

std::optional<fs::path> passwd_home() {
    // sysconf answers -1 when the system states no size; 16384 bytes are used then.
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry is not an error to getpwuid_r: it returns 0 and leaves `found` null,
    // so both are checked.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    // pw_dir points into `buffer`, so the text is copied into a path before the buffer goes.
    return fs::path(found->pw_dir);
}

// The text between the quotes, backslash escapes undone.
std::optional<std::string> unquote(std::string_view value) {
    if (value.size() < 2 || value.front() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < value.size(); ++i) {
        char c = value[i];
        // Whatever follows the closing quote is ignored, so "/data" # note still gives /data; a
        // value that never closes gives nothing.
        if (c == '"') return out;
        if (c == '\\' && i + 1 < value.size()) c = value[++i];
        out.push_back(c);
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir(const EnvLookup& env) {
    if (auto home = absolute_var(env, "HOME")) return home;
    return passwd_home();
}

std::optional<fs::path> xdg_download_dir(std::string_view text, const fs::path& home) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    // The file is shell syntax: a later assignment wins.
    std::optional<fs::path> found;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        // On a last line without a newline `end` is npos: `line` took the rest, and the empty
        // `text` ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // A blank line gives npos here, which min cuts down to the line's length.
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        if (!line.starts_with(key)) continue;
        auto value = unquote(line.substr(key.size()));
        if (!value) {
            // A later line that cannot be used also cancels an earlier good one.
            found.reset();
        } else if (*value == "$HOME") {
            found = home;
        } else if (value->starts_with("$HOME/")) {
            // Skips the six characters of "$HOME/": "$HOME/Files" becomes home / "Files".
            found = home / value->substr(6);
        } else if (value->starts_with("/")) {
            found = fs::path(*value);
        } else {
            found.reset();
        }
    }
    return found;
}

std::optional<UserFolders> user_folders(const EnvLookup& env) {
    auto home = home_dir(env);
    if (!home) return std::nullopt;
    UserFolders folders{*home, std::nullopt};
    auto config = absolute_var(env, "XDG_CONFIG_HOME").value_or(*home / ".config");
    // A missing file reads as empty text, which leads to the ~/Downloads check below.
    folders.downloads = xdg_download_dir(read_text_file(config / "user-dirs.dirs"), *home);
    if (!folders.downloads) {
        std::error_code ec;
        if (fs::is_directory(*home / "Downloads", ec)) folders.downloads = *home / "Downloads";
    }
    return folders;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    struct stat at {};
    struct stat bt {};
    if (::stat(a.c_str(), &at) == 0 && ::stat(b.c_str(), &bt) == 0)
        return at.st_dev == bt.st_dev && at.st_ino == bt.st_ino;
    // Appending an empty part ends both paths in a slash, so "/srv/in" and "/srv/in/" compare
    // equal.
    return (a / "").lexically_normal() == (b / "").lexically_normal();
}

fs::path default_downloads_path(const EnvLookup& env) {
    if (auto folders = user_folders(env)) {
        // Compared on disk, not as text, so a link that leads back to home is caught too.
        if (folders->downloads && !same_folder(*folders->downloads, folders->home))
            return *folders->downloads;
        return folders->home / "Downloads";
    }
    std::error_code ec;
    auto here = fs::current_path(ec);
    return ec ? fs::path("/") : here;
}

fs::path data_dir(const EnvLookup& env) {
    auto base = absolute_var(env, "XDG_DATA_HOME");
    if (!base) {
        auto home = home_dir(env);
        if (!home) {
            std::error_code ec;
            auto here = fs::current_path(ec);
            home = ec ? fs::path("/") : here;
        }
        base = *home / ".local" / "share";
    }
    return *base / "orvelt" / "tavirin";
}

std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Reads to the end without asking for a size, which matters for /proc files, as they report 0.
    text << in.rdbuf();
    return text.str();
}

}  // namespace tavirin::desktop
