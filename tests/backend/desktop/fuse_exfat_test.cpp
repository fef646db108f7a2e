// Files received on an exFAT stick mounted through FUSE, as a user may keep the downloads
// folder there: a file system with neither a no-replace rename nor hard links, whose names
// ignore case and may not hold every character.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "core/ta_error.hpp"
#include "desktop/file_system.hpp"
#include "support/exfat_stick.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tavirin::desktop {
namespace {

namespace fs = std::filesystem;

class FuseExfat : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = stick_.mount(dir_.path() / "stick.img", folder_)) GTEST_SKIP() << *why;
    }

    test_support::TempDir dir_;
    const fs::path folder_ = dir_.path() / "stick";
    test_support::ExfatStick stick_;
};

TEST_F(FuseExfat, AFileIsCommittedAndNeverOverOneThatExists) {
    std::string bytes(256 << 10, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    dir_.write("stick/report.bin.part", bytes);
    dir_.write("stick/Theirs.txt", "theirs");
    const fs::path partial = folder_ / "report.bin.part";

    // What the stick lacks, as the kernel reports it.
    const fs::path free_name = folder_ / "report.bin";
    EXPECT_EQ(::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, free_name.c_str(), RENAME_NOREPLACE),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(::link(partial.c_str(), free_name.c_str()), -1);
    EXPECT_EQ(errno, EPERM);

    // A name that exists, in whatever case, is refused, and both files stay as they were.
    for (const char* taken : {"Theirs.txt", "THEIRS.TXT"}) {
        SCOPED_TRACE(taken);
        auto refused = rename_no_replace(partial, folder_ / taken);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), TaError::user_friendly("already exists"));
    }
    // A name the stick cannot hold fails, and leaves nothing of it.
    EXPECT_FALSE(rename_no_replace(partial, folder_ / "a?b.bin").ok());
    EXPECT_EQ(test_support::folder_entries(folder_),
              (std::set<std::string>{"Theirs.txt", "report.bin.part"}));
    EXPECT_EQ(dir_.read("stick/Theirs.txt"), "theirs");

    auto committed = rename_no_replace(partial, free_name);
    ASSERT_TRUE(committed.ok()) << committed.error().text();
    EXPECT_EQ(test_support::folder_entries(folder_),
              (std::set<std::string>{"Theirs.txt", "report.bin"}));
    EXPECT_TRUE(dir_.read("stick/report.bin") == bytes) << "the committed file differs";
    EXPECT_EQ(dir_.read("stick/Theirs.txt"), "theirs");
}

// The stick takes every case of a name for one file: a partial file is opened and removed only
// under its own name, so that two receives of names differing in case never share one.
TEST_F(FuseExfat, APartialFileAnswersOnlyToItsOwnName) {
    const std::string own = "partial-Case.bin";
    auto first = open_partial_in(folder_, own, std::nullopt, "");
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(::write(*first, "first", 5), 5);
    for (const std::string twin : {"partial-case.bin", "PARTIAL-CASE.BIN"}) {
        SCOPED_TRACE(twin);
        auto refused = open_partial_in(folder_, twin, std::nullopt, "");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), TaError::user_friendly("already exists"));
        auto kept = remove_exactly_in(folder_, twin);
        ASSERT_FALSE(kept.ok());
        EXPECT_EQ(kept.error(), TaError::user_friendly("not found"));
    }
    ::close(*first);

    // Its own name opens it again with its bytes, as a resume does.
    auto again = open_partial_in(folder_, own, std::nullopt, "");
    ASSERT_TRUE(again.ok()) << again.error();
    char held[8] = {};
    EXPECT_EQ(::read(*again, held, sizeof held), 5);
    EXPECT_EQ(std::string(held), "first");
    ::close(*again);
    EXPECT_EQ(test_support::folder_entries(folder_), std::set<std::string>{own});
    EXPECT_TRUE(remove_exactly_in(folder_, own).ok());
    EXPECT_TRUE(test_support::folder_entries(folder_).empty());
}

// exFAT answers "not found" for a name with a character it cannot hold, as for a missing
// folder: a receive says which it is.
TEST_F(FuseExfat, ANameTheStickCannotHoldIsSaidSo) {
    for (const std::string name : {"a?b.bin", "a*b", "a\"b", "a<b", "a>b", "a|b"}) {
        SCOPED_TRACE(name);
        auto refused = open_partial_in(folder_, name, std::nullopt, "");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), TaError::user_friendly(std::string(name_not_held_text)));
    }
    auto missing = open_partial_in(folder_ / "gone", "a.bin", std::nullopt, "");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), TaError::user_friendly("not found"));
    EXPECT_TRUE(test_support::folder_entries(folder_).empty());
}

}  // namespace
}  // namespace tavirin::desktop
