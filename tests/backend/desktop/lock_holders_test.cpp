// The holders of a flock as /proc/locks lists them.
#include "desktop/lock_holders.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tavirin::desktop {
namespace {

// For inode 4242 the granted FLOCK entries 1 and 5 count. The waiter marked "->", the POSIX and
// OFDLCK locks and the entry without a device are skipped. Entry 5 lies on another device, so the
// inode number alone decides, and its pid 0 is kept as a holder.
TEST(LockHolders, OnlyTheFlocksThatHoldTheFileCount) {
    const std::string listed =
        "1: FLOCK  ADVISORY  WRITE 1234 fe:00:4242 0 EOF\n"
        "1: -> FLOCK  ADVISORY  WRITE 1300 fe:00:4242 0 EOF\n"
        "2: POSIX  ADVISORY  WRITE 1301 fe:00:4242 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 1302 fe:00:42420 0 EOF\n"
        "4: OFDLCK ADVISORY  READ  -1 00:05:4242 0 EOF\n"
        "5: FLOCK  ADVISORY  WRITE 0 08:01:4242 0 EOF\n"
        "6: FLOCK  ADVISORY  WRITE 1303 4242 0 EOF\n"
        "garbage\n";
    struct Case {
        ino_t inode;
        std::vector<pid_t> holders;
    };
    // 42420 begins with 4242, so these two cases show that the whole number is compared.
    for (const Case& c : {Case{4242, {1234, 0}}, Case{42420, {1302}}, Case{7, {}}}) {
        EXPECT_EQ(flock_holders(listed, c.inode), c.holders) << c.inode;
    }
    EXPECT_TRUE(flock_holders("", 4242).empty());
}

// This process holds a lock: it is its own user's.
TEST(LockHolders, AProcessOfThisUserIsOwn) {
    test_support::TempDir root;
    root.write("locked", "");
    // flock needs no write access, so a read-only descriptor can hold an exclusive lock.
    const int fd = ::open((root.path() / "locked").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    struct stat locked {};
    ASSERT_EQ(::fstat(fd, &locked), 0);
    const LockHolders holders = lock_holders(locked.st_ino);
    // The search is by inode number alone, so a locked file with the same number on another file
    // system may add to the count.
    EXPECT_GE(holders.count, 1u);
    EXPECT_TRUE(holders.own);
    ::close(fd);
}

}  // namespace
}  // namespace tavirin::desktop
