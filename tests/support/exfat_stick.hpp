#pragma once
// An exFAT stick mounted through FUSE, as a user may keep the downloads folder there: a file
// system with neither a no-replace rename nor hard links, whose names ignore case and may not
// hold every character. A fresh image on a loop device, mounted with exfat-fuse until the object
// goes.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "netns/command.hpp"

namespace tavirin::test_support {

class ExfatStick {
public:
    ExfatStick() = default;
    ExfatStick(const ExfatStick&) = delete;
    ExfatStick& operator=(const ExfatStick&) = delete;
    ~ExfatStick() {
        if (mounted_ && ::umount2(folder_.c_str(), 0) != 0) ::umount2(folder_.c_str(), MNT_DETACH);
    }

    // Mounts a fresh stick of `bytes` (its image in `image`) on `folder`, made when missing.
    // Nothing once it is mounted; else why not, for the test to skip with (not root, no FUSE,
    // a program or a loop device missing) or to fail with.
    std::optional<std::string> mount(const std::filesystem::path& image,
                                     const std::filesystem::path& folder,
                                     std::uint64_t bytes = 16 << 20) {
        if (::geteuid() != 0) return "only root can mount a file system image";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) return "this machine has no FUSE";
        const auto mkfs = find_program("mkfs.exfat");
        const auto mount = find_program("mount.exfat-fuse");
        const auto losetup = find_program("losetup");
        if (!mkfs || !mount || !losetup) {
            return "mkfs.exfat, mount.exfat-fuse or losetup is missing (packages exfatprogs, "
                   "exfat-fuse, mount)";
        }
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return "the image cannot be made";
        const bool sized = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
        ::close(fd);
        if (!sized) return "the image cannot be sized";
        const auto made = netns::run_command({*mkfs, image.string()});
        if (!made.ok()) return "mkfs.exfat failed: " + made.output;
        // As root exfat-fuse serves a block device only.
        auto attached = netns::run_command({*losetup, "--find", "--show", image.string()});
        if (!attached.ok()) return "no loop device: " + attached.output;
        const std::string device = attached.output.substr(0, attached.output.find('\n'));
        const auto mounted = netns::run_command({*mount, device, folder.string()});
        // Detached at once, the loop device goes by itself once the stick is unmounted.
        (void)netns::run_command({*losetup, "--detach", device});
        if (!mounted.ok()) return "the FUSE mount failed: " + mounted.output;
        mounted_ = true;
        folder_ = folder;
        return std::nullopt;
    }

private:
    // The program's full path, from PATH or the administrators' folders; none when it is
    // missing.
    static std::optional<std::string> find_program(const std::string& name) {
        std::string folders = "/usr/sbin:/sbin";
        if (const char* path = std::getenv("PATH")) folders = std::string(path) + ":" + folders;
        std::istringstream in(folders);
        for (std::string folder; std::getline(in, folder, ':');) {
            const std::filesystem::path candidate = std::filesystem::path(folder) / name;
            if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0)
                return candidate.string();
        }
        return std::nullopt;
    }

    bool mounted_ = false;
    std::filesystem::path folder_;
};

}  // namespace tavirin::test_support
