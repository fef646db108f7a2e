/*
 * Checks how the desktop code picks the user's folders: the download folder named in
 * user-dirs.dirs, the default downloads path, home and the data folder. Environment variables
 * reach the code under test through a lookup made by env_of, so the process's own environment is
 * not changed. The first test feeds file text straight to the parser. The tests of the default
 * path go further and build a temporary home on disk, because the result there depends on the
 * files and links found in it. Paths are compared as text, without resolving links.
 */
#include "desktop/folders.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.hpp"

namespace tavirin::desktop {
namespace {

namespace fs = std::filesystem;

// The lambda owns the map, so the lookup stays valid after the caller's braces are gone. A name
// missing from the map gives nullopt, as for an unset variable, while a name mapped to an empty
// string gives that empty string.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(Folders, XdgDownloadDirLine) {
    const fs::path home = "/home/ann";
    struct Case {
        const char* label;
        const char* text;
        std::optional<fs::path> expected;
    };
    // $HOME is replaced by the home passed in, so the parser needs no environment. A value counts
    // only when it is quoted, closed and absolute after that replacement. The name must match
    // whole: XDG_DOWNLOAD_DIRS is not taken for XDG_DOWNLOAD_DIR.
    const Case cases[] = {
        {"quoted under home",
         "# written by xdg-user-dirs-update\n"
         "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
         "/home/ann/Téléchargements"},
        {"absolute", "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n", "/srv/incoming"},
        {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"", "/home/ann"},
        {"escaped quote and trailing comment",
         "  XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\" # note\n", "/home/ann/My \"Files\""},
        {"later line wins", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n",
         "/home/ann/b"},
        {"absent", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
        {"empty file", "", std::nullopt},
        {"commented out", "#XDG_DOWNLOAD_DIR=\"$HOME/x\"\n", std::nullopt},
        {"relative is not a folder", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
        {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/x\n", std::nullopt},
        {"unterminated quote", "XDG_DOWNLOAD_DIR=\"$HOME/x\n", std::nullopt},
        {"other variable of that prefix", "XDG_DOWNLOAD_DIRS=\"/x\"\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xdg_download_dir(c.text, home), c.expected) << c.label;
    }
}

TEST(Folders, DownloadsFollowUserDirsThenDownloads) {
    test_support::TempDir home;
    auto env = env_of({{"HOME", home.path().string()}});

    fs::create_directory(home.path() / "Downloads");
    EXPECT_EQ(default_downloads_path(env), home.path() / "Downloads");

    // Incoming is never created here, so a named folder is returned even when it does not exist.
    // It also wins over the Downloads folder that does.
    home.write(".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
    EXPECT_EQ(default_downloads_path(env), home.path() / "Incoming");

    // XDG_CONFIG_HOME moves the file; a relative value is ignored.
    home.write("cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/drop\"\n");
    auto moved = env_of(
        {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home.path() / "cfg").string()}});
    EXPECT_EQ(default_downloads_path(moved), "/srv/drop");
    // With the relative "cfg" ignored, the lookup falls back to .config below home, where the file
    // written earlier still names Incoming.
    auto relative = env_of({{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", "cfg"}});
    EXPECT_EQ(default_downloads_path(relative), home.path() / "Incoming");

    auto folders = user_folders(env);
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->home, home.path());
}

// Files that shells and sessions run live in home: whatever the user's folders say, received
// files never land there by default. Where no folder other than home is named, the default is
// ~/Downloads even when it is missing (it is made for the first file) or not a folder (then
// nothing can be received until the user chooses a folder).
TEST(Folders, DefaultDownloadsIsNeverHome) {
    enum class Downloads { None, Folder, File, LinkToHome };
    struct Case {
        const char* label;
        Downloads downloads;
        // nullopt means that no user-dirs.dirs is written at all. The quotes are part of the
        // value, since the parser refuses an unquoted one.
        std::optional<std::string> user_dirs;  // the XDG_DOWNLOAD_DIR value, quoted
        std::string expected;                  // below home
    };
    const Case cases[] = {
        {"nothing set up", Downloads::None, std::nullopt, "Downloads"},
        {"a Downloads folder", Downloads::Folder, std::nullopt, "Downloads"},
        {"Downloads is a file", Downloads::File, std::nullopt, "Downloads"},
        {"Downloads links to home", Downloads::LinkToHome, std::nullopt, "Downloads"},
        {"user dirs name $HOME/", Downloads::None, "\"$HOME/\"", "Downloads"},
        {"user dirs name $HOME beside a Downloads folder", Downloads::Folder, "\"$HOME\"",
         "Downloads"},
        {"user dirs name $HOME/.", Downloads::None, "\"$HOME/.\"", "Downloads"},
        {"user dirs name home by its absolute path", Downloads::None, "\"<home>/\"", "Downloads"},
        {"user dirs name a link to home", Downloads::None, "\"$HOME/link\"", "Downloads"},
        {"user dirs name another folder", Downloads::Folder, "\"$HOME/Incoming\"", "Incoming"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test_support::TempDir home;
        // The link and Incoming exist in each case, so a case differs from the others only in its
        // Downloads entry and its user-dirs value.
        fs::create_directory_symlink(home.path(), home.path() / "link");
        fs::create_directory(home.path() / "Incoming");
        switch (c.downloads) {
            case Downloads::None:
                break;
            case Downloads::Folder:
                fs::create_directory(home.path() / "Downloads");
                break;
            case Downloads::File:
                home.write("Downloads", "not a folder");
                break;
            case Downloads::LinkToHome:
                // The expected value is still the path of the link itself, home/Downloads, and not
                // the folder it leads to.
                fs::create_directory_symlink(home.path(), home.path() / "Downloads");
                break;
        }
        if (c.user_dirs) {
            std::string value = *c.user_dirs;
            // The temporary home is known only at run time, so the table holds a six-character
            // mark for it. In "<home>/" with its quotes the mark is found at 1, after the opening
            // quote, and the real path takes its place.
            if (auto at = value.find("<home>"); at != std::string::npos)
                value.replace(at, 6, home.path().string());
            home.write(".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=" + value + "\n");
        }
        EXPECT_EQ(default_downloads_path(env_of({{"HOME", home.path().string()}})),
                  home.path() / c.expected);
    }
}

TEST(Folders, HomeFromPasswdWhenUnset) {
    // With no variables at all the home has to come from somewhere other than the lookup, so this
    // needs an account with an absolute home directory.
    auto home = home_dir(env_of({}));
    ASSERT_TRUE(home);
    EXPECT_TRUE(home->is_absolute());
    // A relative HOME counts as unset and gives the same fallback.
    EXPECT_EQ(home_dir(env_of({{"HOME", "relative"}})), home);
    EXPECT_EQ(home_dir(env_of({{"HOME", "/home/set"}})), fs::path("/home/set"));
}

TEST(Folders, DataDir) {
    EXPECT_EQ(data_dir(env_of({{"HOME", "/home/ann"}})),
              fs::path("/home/ann/.local/share/orvelt/tavirin"));
    // XDG_DATA_HOME stands in for .local/share below home and the application's own subfolders
    // follow it. A relative value, as in the next check, is ignored.
    EXPECT_EQ(data_dir(env_of({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/data"}})),
              fs::path("/data/orvelt/tavirin"));
    EXPECT_EQ(data_dir(env_of({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "rel"}})),
              fs::path("/home/ann/.local/share/orvelt/tavirin"));
}

}  // namespace
}  // namespace tavirin::desktop
