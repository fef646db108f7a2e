// Files committed on an exFAT stick mounted through FUSE, as a user may keep the downloads
// folder there: a file system with neither a no-replace rename nor hard links, whose names
// ignore case and may not hold every character.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "desktop/file_system.hpp"
#include "netns/command.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tavirin::desktop {
namespace {

namespace fs = std::filesystem;

// The program's full path, from PATH or the administrators' folders; none when it is missing.
std::optional<std::string> find_program(const std::string& name) {
    std::string folders = "/usr/sbin:/sbin";
    if (const char* path = std::getenv("PATH")) folders = std::string(path) + ":" + folders;
    std::istringstream in(folders);
    for (std::string folder; std::getline(in, folder, ':');) {
        const fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

// A fresh exFAT image on a loop device, mounted with exfat-fuse for the test's length.
class FuseExfat : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root can mount a file system image";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "this machine has no FUSE";
        const auto mkfs = find_program("mkfs.exfat");
        const auto mount = find_program("mount.exfat-fuse");
        const auto losetup = find_program("losetup");
        if (!mkfs || !mount || !losetup)
            GTEST_SKIP() << "mkfs.exfat, mount.exfat-fuse or losetup is missing (packages "
                            "exfatprogs, exfat-fuse, mount)";

        const fs::path image = dir_.path() / "stick.img";
        fs::create_directory(stick_);
        {
            const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, 16 << 20), 0);
            ::close(fd);
        }
        const auto made = netns::run_command({*mkfs, image.string()});
        ASSERT_TRUE(made.ok()) << made.output;
        // As root exfat-fuse serves a block device only.
        auto attached = netns::run_command({*losetup, "--find", "--show", image.string()});
        if (!attached.ok()) GTEST_SKIP() << "no loop device: " << attached.output;
        const std::string device = attached.output.substr(0, attached.output.find('\n'));
        const auto mounted = netns::run_command({*mount, device, stick_.string()});
        // Detached at once, the loop device goes by itself once the stick is unmounted.
        (void)netns::run_command({*losetup, "--detach", device});
        if (!mounted.ok()) GTEST_SKIP() << "the FUSE mount failed: " << mounted.output;
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_ && ::umount2(stick_.c_str(), 0) != 0) ::umount2(stick_.c_str(), MNT_DETACH);
    }

    test_support::TempDir dir_;
    const fs::path stick_ = dir_.path() / "stick";
    bool mounted_ = false;
};

TEST_F(FuseExfat, AFileIsCommittedAndNeverOverOneThatExists) {
    std::string bytes(256 << 10, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    dir_.write("stick/report.bin.part", bytes);
    dir_.write("stick/Theirs.txt", "theirs");
    const fs::path partial = stick_ / "report.bin.part";

    // What the stick lacks, as the kernel reports it.
    const fs::path free_name = stick_ / "report.bin";
    EXPECT_EQ(::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, free_name.c_str(), RENAME_NOREPLACE),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(::link(partial.c_str(), free_name.c_str()), -1);
    EXPECT_EQ(errno, EPERM);

    // A name that exists, in whatever case, is refused, and both files stay as they were.
    for (const char* taken : {"Theirs.txt", "THEIRS.TXT"}) {
        SCOPED_TRACE(taken);
        auto refused = rename_no_replace(partial, stick_ / taken);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), TaError::user_friendly("already exists"));
    }
    // A name the stick cannot hold fails, and leaves nothing of it.
    EXPECT_FALSE(rename_no_replace(partial, stick_ / "a?b.bin").ok());
    EXPECT_EQ(test_support::folder_entries(stick_),
              (std::set<std::string>{"Theirs.txt", "report.bin.part"}));
    EXPECT_EQ(dir_.read("stick/Theirs.txt"), "theirs");

    auto committed = rename_no_replace(partial, free_name);
    ASSERT_TRUE(committed.ok()) << committed.error().text();
    EXPECT_EQ(test_support::folder_entries(stick_),
              (std::set<std::string>{"Theirs.txt", "report.bin"}));
    EXPECT_TRUE(dir_.read("stick/report.bin") == bytes) << "the committed file differs";
    EXPECT_EQ(dir_.read("stick/Theirs.txt"), "theirs");
}

}  // namespace
}  // namespace tavirin::desktop
