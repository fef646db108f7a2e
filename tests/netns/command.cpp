/*
 * Starts programs with posix_spawnp and collects their exit status and output. run_command reads a
 * pipe until it closes and then reaps the child, while Process sends the output to a file and
 * leaves the child running. A child can be reaped only once, so Process keeps the result in
 * status_, and every later wait or stop answers from there instead of using the process id again.
 */
#include "netns/command.hpp"
#include "support/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

extern char** environ;

namespace tavirin::netns {
namespace {

// The pointers refer into `strings`, which must outlive the result and stay unchanged; the closing
// null marks the end of the array for the spawn call.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (const auto& s : strings) result.push_back(const_cast<char*>(s.c_str()));
    result.push_back(nullptr);
    return result;
}

int exit_status(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

int wait_pid(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exit_status(status);
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv) {
    CommandResult result;
    int pipe_fds[2];
    // Close-on-exec keeps the pipe out of programs started at the same time by other threads; a
    // stray copy of the write end would delay the end of file below. The copies made by dup2 do
    // not carry the flag, so the child keeps its output.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        result.output = "pipe failed";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    auto args = c_strings(argv);
    pid_t pid = -1;
    int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // posix_spawnp returns the error number itself, so errno is not consulted here.
    if (error != 0) {
        ::close(pipe_fds[0]);
        result.output = argv[0] + ": " + std::strerror(error);
        return result;
    }
    char buffer[4096];
    // Reading comes before reaping, because a child that fills the pipe would block and never
    // exit. The loop ends once every write end is closed, including those of programs the command
    // left running.
    for (;;) {
        auto got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got > 0) {
            result.output.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipe_fds[0]);
    result.status = wait_pid(pid);
    return result;
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& output_file)
    : output_file_(output_file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The actions run in order, so standard output already is the file when standard error is made
    // a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      output_file_(std::move(other.output_file_)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // Without this the process held so far would lose its owner, running on with nobody to
        // stop or reap it.
        if (started() && !status_) stop();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
        output_file_ = std::move(other.output_file_);
    }
    return *this;
}

Process::~Process() {
    if (started() && !status_) stop();
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    // A pid file descriptor turns readable when the process ends.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd ready{pidfd, POLLIN, 0};
        int waited = 0;
        do {
            waited = ::poll(&ready, 1, static_cast<int>(timeout.count()));
        } while (waited < 0 && errno == EINTR);
        ::close(pidfd);
        if (waited == 0) return std::nullopt;
    }
    int status = 0;
    // After a ready descriptor the child has ended and waitpid returns at once. Where no
    // descriptor could be opened, WNOHANG looks once and gives 0 for a child that still runs.
    const pid_t done = ::waitpid(pid, &status, pidfd >= 0 ? 0 : WNOHANG);
    if (done == 0) return std::nullopt;
    return done == pid ? exit_status(status) : -1;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
    if (status_ || !started()) return status_;
    status_ = wait_exit(pid_, timeout);
    return status_;
}

int Process::stop(std::chrono::milliseconds grace) {
    if (!started()) return -1;
    if (status_) return *status_;
    ::kill(pid_, SIGTERM);
    // Going through wait_for stores the status, so the destructor will not signal a process that
    // is already reaped.
    if (auto status = wait_for(grace)) return *status;
    ::kill(pid_, SIGKILL);
    status_ = wait_pid(pid_);
    return *status_;
}

std::string Process::output() const {
    return test_support::read_file(output_file_);
}

}  // namespace tavirin::netns
