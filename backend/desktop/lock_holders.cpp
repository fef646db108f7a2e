#include "desktop/lock_holders.hpp"

#include <unistd.h>

#include <charconv>
#include <optional>
#include <sstream>
#include <string>

#include "desktop/folders.hpp"

namespace tavirin::desktop {
namespace {

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The effective uid of a process, from the "Uid:" line of its status (real, effective, saved,
// file system). Not the owner of /proc/<pid>: that is root for a process that changed its
// identity.
std::optional<uid_t> effective_uid(pid_t pid) {
    std::istringstream status(read_text_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream ids(line.substr(4));
        std::string real;
        std::string effective;
        if (!(ids >> real >> effective)) return std::nullopt;
        return number<uid_t>(effective);
    }
    return std::nullopt;
}

}  // namespace

std::vector<pid_t> flock_holders(std::string_view proc_locks, ino_t inode) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953004 0 EOF"; a waiter's line has "->" after
    // the number.
    std::vector<pid_t> holders;
    std::istringstream lines{std::string(proc_locks)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string ordinal, type, mode, access, pid, file;
        if (!(fields >> ordinal >> type) || type != "FLOCK") continue;
        if (!(fields >> mode >> access >> pid >> file)) continue;
        const auto last_colon = file.rfind(':');
        if (last_colon == std::string::npos) continue;
        const auto listed = number<ino_t>(std::string_view(file).substr(last_colon + 1));
        const auto holder = number<pid_t>(pid);
        if (listed && holder && *listed == inode) holders.push_back(*holder);
    }
    return holders;
}

LockHolders lock_holders(ino_t inode) {
    LockHolders found;
    const uid_t user = ::geteuid();
    for (const pid_t pid : flock_holders(read_text_file("/proc/locks"), inode)) {
        ++found.count;
        if (pid <= 0) continue;
        if (effective_uid(pid) == user) found.own = true;
    }
    return found;
}

}  // namespace tavirin::desktop
