// The blocking file-system calls where the system refuses part of a step.
#include "desktop/file_system.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "support/files.hpp"
#include "support/no_rename_flags_nor_links.hpp"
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

// A file system with neither a no-replace rename nor hard links (exFAT through FUSE, some network
// shares) still takes a file under a free name, and still never over a file that exists; a name
// it cannot hold, or a rename that fails after the name was reserved, leaves the name free.
TEST(FileSystem, RenameNoReplaceWithoutRenameFlagsNorLinks) {
    struct Case {
        const char* what;
        std::string name;
        std::optional<std::string> there;  // what the name holds already
        bool partial = true;               // whether the file to move is there
        std::optional<TaError> error;      // none: moved
    };
    const Case cases[] = {
        {"a free name", "report.bin", std::nullopt, true, std::nullopt},
        {"a name that exists", "report.bin", "theirs", true,
         TaError::user_friendly("already exists")},
        {"a name too long for the file system", std::string(300, 'n'), std::nullopt, true,
         error_from_errno(ENAMETOOLONG)},
        {"a partial file that is gone", "report.bin", std::nullopt, false,
         error_from_errno(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir root;
        if (c.partial) root.write("report.bin.part", "ours");
        if (c.there) root.write(c.name, *c.there);
        std::optional<Result<void>> moved;
        const bool ran = test_support::run_without_rename_flags_nor_links([&] {
            moved.emplace(rename_no_replace(root.path() / "report.bin.part", root.path() / c.name));
        });
        if (!ran) GTEST_SKIP() << "this kernel does not let a thread refuse its own calls";

        std::set<std::string> left;
        if (c.error) {
            ASSERT_FALSE(moved->ok());
            EXPECT_EQ(moved->error(), *c.error) << moved->error().text();
            if (c.partial) {
                left.insert("report.bin.part");
                EXPECT_EQ(root.read("report.bin.part"), "ours");
            }
            if (c.there) {
                left.insert(c.name);
                EXPECT_EQ(root.read(c.name), *c.there);
            }
        } else {
            ASSERT_TRUE(moved->ok()) << moved->error().text();
            left.insert(c.name);
            EXPECT_EQ(root.read(c.name), "ours");
        }
        // Nothing else: no reservation of the name is left behind.
        EXPECT_EQ(test_support::folder_entries(root.path()), left);
    }
}

// On a folder that tells cases apart, names that differ in case are two partial files, and a
// partial file that is there is opened again with its bytes.
TEST(FileSystem, PartialFilesOfNamesDifferingInCaseAreTwo) {
    test_support::TempDir root;
    root.write("partial-Case.bin", "left");
    for (const std::string name : {"partial-Case.bin", "partial-case.bin"}) {
        SCOPED_TRACE(name);
        auto opened = open_partial_in(root.path(), name, std::nullopt, "");
        ASSERT_TRUE(opened.ok()) << opened.error();
        ASSERT_EQ(::lseek(*opened, 0, SEEK_END), name == "partial-Case.bin" ? 4 : 0);
        ASSERT_EQ(::write(*opened, "+", 1), 1);
        ::close(*opened);
    }
    EXPECT_EQ(root.read("partial-Case.bin"), "left+");
    EXPECT_EQ(root.read("partial-case.bin"), "+");
    EXPECT_TRUE(remove_exactly_in(root.path(), "partial-case.bin").ok());
    EXPECT_EQ(test_support::folder_entries(root.path()), std::set<std::string>{"partial-Case.bin"});
}

}  // namespace
}  // namespace tavirin::desktop
