#pragma once
// Another user of the machine in the tests: user nobody, whose identity a forked child of a test
// run as root takes.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace tavirin::desktop::test_other_user {

// The user who stands for another user of the machine.
inline constexpr uid_t nobody = 65534;

// Gives the child of a fork user nobody's identity, with only calls that are safe after a fork
// of a process with threads. Only root can become nobody.
inline bool become_nobody() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 &&
           ::setresuid(nobody, nobody, nobody) == 0;
}

// A process of user nobody that holds an exclusive flock on `path` while the object lives. The
// file is opened before the process takes that identity, as one opened when an earlier version
// left it open to others. Only root can become nobody.
class LockOfNobody {
public:
    explicit LockOfNobody(const std::filesystem::path& path) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            // Only calls that are safe after a fork of a process with threads.
            ::close(ready[0]);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            char held = 0;
            if (fd < 0 || !become_nobody() || ::flock(fd, LOCK_EX | LOCK_NB) != 0) held = 1;
            (void)::write(ready[1], &held, 1);
            if (held != 0) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char held = 1;
        holds_ = child_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 0;
        ::close(ready[0]);
    }
    ~LockOfNobody() {
        if (child_ <= 0) return;
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    LockOfNobody(const LockOfNobody&) = delete;
    LockOfNobody& operator=(const LockOfNobody&) = delete;

    bool holds() const { return holds_; }

private:
    pid_t child_ = -1;
    bool holds_ = false;
};

}  // namespace tavirin::desktop::test_other_user
