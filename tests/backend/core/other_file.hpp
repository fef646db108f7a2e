#pragma once
// After a receive's commit wrote a file, the user puts another file of the same length under
// its name in one of these ways. A receiver must never take it for the file its commit wrote.

#include <filesystem>
#include <string>

#include "backend/core/fake_os.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

namespace tavirin::fakes {

enum class OtherFile {
    WrittenOver,  // the same file on disk, written over with other bytes
    Replaced,     // another file renamed over the name
    OtherFolder,  // another downloads folder chosen, which holds a file of the name
};

struct OtherFileCase {
    const char* name;
    OtherFile how;
};

inline constexpr OtherFileCase other_file_cases[] = {
    {"written-over", OtherFile::WrittenOver},
    {"replaced", OtherFile::Replaced},
    {"other-folder", OtherFile::OtherFolder},
};

// Puts `bytes` under `name` as `how` says, where `os` receives now (its default downloads
// folder, or the folder it chooses); the path of that file, empty when it could not be made.
inline std::filesystem::path put_other_file(FakeOs& os, const std::string& name,
                                            const std::string& bytes, OtherFile how) {
    namespace fs = std::filesystem;
    const fs::path there = os.default_downloads() / name;
    switch (how) {
        case OtherFile::WrittenOver: {
            // A write takes the time of the file system clock's last tick: the user's write
            // comes at a later tick than the commit's.
            const auto committed = fs::last_write_time(there);
            const fs::path probe = os.root() / "clock-probe";
            const bool later = test_support::wait_until([&] {
                test_support::write_file(probe, "");
                return fs::last_write_time(probe) > committed;
            });
            if (!later) return {};
            test_support::write_file(there, bytes);
            return there;
        }
        case OtherFile::Replaced: {
            const fs::path made = os.root() / ("made-" + name);
            test_support::write_file(made, bytes);
            fs::rename(made, there);
            return there;
        }
        case OtherFile::OtherFolder: {
            const fs::path folder = os.root() / ("chosen-" + name);
            test_support::write_file(folder / name, bytes);
            os.set_downloads([folder] { return Uri::from_path(folder.string()); });
            return folder / name;
        }
    }
    return {};
}

}  // namespace tavirin::fakes
