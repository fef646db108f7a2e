#pragma once
// Programs run by the namespace harness: a command that is waited for, and a process that
// runs beside the test until it ends or is stopped.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavirin::netns {

struct CommandResult {
    // The exit status; -1 when the program could not be started or died of a signal.
    int status = -1;
    // Standard output and standard error, interleaved as written.
    std::string output;

    bool ok() const { return status == 0; }
};

// Runs argv (looked up in PATH) with the process's environment and waits for it.
CommandResult run_command(const std::vector<std::string>& argv);

// Reaps a child process once it has ended within `timeout`: its exit status (-1 when it died
// of a signal), else nothing.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout);

// A program started in the background. Destroying it stops it: SIGTERM, and SIGKILL when it
// has not ended within 3 s.
class Process {
public:
    Process() = default;
    // env entries are "NAME=value"; its output goes to output_file.
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::filesystem::path& output_file);
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    ~Process();

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The exit status once the program has ended (-1 for a signal), nothing when it is still
    // running after `timeout`.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    // Sends SIGTERM, then SIGKILL after grace; returns the exit status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
    std::string output() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path output_file_;
};

}  // namespace tavirin::netns
