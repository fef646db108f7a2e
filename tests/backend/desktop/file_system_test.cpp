// The blocking file-system calls where the system refuses part of a step.
#include "desktop/file_system.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include "support/temp_dir.hpp"

namespace tavirin::desktop {
namespace {

namespace fs = std::filesystem;

// Runs `fn` as a user who may not read the folder: the owner without the read right, or, for
// root, on a thread of its own whose file-system user is nobody (which also drops the rights
// that would override the folder's mode). False when neither can be arranged.
bool run_without_read_right(const fs::path& folder, const std::function<void()>& fn) {
    if (::geteuid() != 0) {
        fn();
        return true;
    }
    constexpr uid_t nobody = 65534;
    bool ran = false;
    std::thread([&] {
        ::setfsuid(nobody);
        if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != nobody) return;
        const int probe = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (probe < 0) {
            fn();
            ran = true;
        } else {
            ::close(probe);
        }
        ::setfsuid(0);
    }).join();
    return ran;
}

// A folder whose users may add, rename and remove names but not list it: the rename goes
// through, the flush of the folder cannot open it. The new name is in place all the same, and
// that is what the caller hears, with the flush's failure beside it.
TEST(FileSystem, RenameReplacingReportsAFailedFolderFlushApartFromTheRename) {
    test_support::TempDir root;
    const fs::path sealed = root.path() / "sealed";
    fs::create_directories(sealed);
    root.write("sealed/new.tmp", "new");
    root.write("sealed/data", "old");
    ::chmod(root.path().c_str(), 0711);
    ::chmod(sealed.c_str(), 0333);

    std::optional<Result<Renamed>> renamed;
    const bool ran = run_without_read_right(
        sealed, [&] { renamed.emplace(rename_replacing(sealed / "new.tmp", sealed / "data")); });
    ::chmod(sealed.c_str(), 0755);
    if (!ran) GTEST_SKIP() << "no user here lacks the right to read the folder";

    ASSERT_TRUE(renamed->ok()) << renamed->error().text();
    ASSERT_TRUE((*renamed)->folder_sync_error.has_value());
    EXPECT_EQ((*renamed)->folder_sync_error->text(), "Permission denied (os error 13)");
    EXPECT_EQ(root.read("sealed/data"), "new");
    EXPECT_FALSE(fs::exists(sealed / "new.tmp"));

    // Where everything works there is nothing beside the rename; a missing source is no rename.
    root.write("sealed/new.tmp", "newer");
    auto clean = rename_replacing(sealed / "new.tmp", sealed / "data");
    ASSERT_TRUE(clean.ok());
    EXPECT_FALSE(clean->folder_sync_error.has_value());
    EXPECT_EQ(root.read("sealed/data"), "newer");
    EXPECT_FALSE(rename_replacing(sealed / "gone", sealed / "data").ok());
}

}  // namespace
}  // namespace tavirin::desktop
