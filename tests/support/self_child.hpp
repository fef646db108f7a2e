#pragma once
// The test binary run again as a child process that runs one disabled test: a fresh process of
// its own, so that it may lower its limits (RLIMIT_NOFILE) without touching the other tests,
// and no thread of the parent is copied half-way through its work as a fork() would.
//
// The parent reads the lines the child reports on descriptor 3 (its log among them, through
// ChildLogSink); the child runs until the parent closes the child's standard input.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tavirin::test_support {

inline constexpr int child_report_fd = 3;
inline constexpr const char* child_marker = "TAVIRIN_SELF_CHILD";

// Whether this process is such a child (the disabled test runs only then).
inline bool is_self_child() {
    return std::getenv(child_marker) != nullptr;
}

// One line to the parent.
inline void child_report(std::string line) {
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(child_report_fd, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The next byte the parent sends, or nothing once it closed our standard input.
inline std::optional<char> child_read_from_parent() {
    char byte;
    if (::read(0, &byte, 1) == 1) return byte;
    return std::nullopt;
}

// Blocks until the parent closes our standard input.
inline void child_wait_for_parent() {
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
}

// Every log line of the child to the parent, as "level text".
class ChildLogSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        auto level = spdlog::level::to_string_view(msg.level);
        std::string text(level.data(), level.size());
        text += ' ';
        text.append(msg.payload.data(), msg.payload.size());
        child_report(std::move(text));
    }
    void flush_() override {}
};

class SelfChild {
public:
    // Runs `test` ("Suite.DISABLED_Name") of this binary in a child.
    explicit SelfChild(const std::string& test) {
        int report[2];
        int input[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, report[1], child_report_fd);
        const std::string filter = "--gtest_filter=" + test;
        std::vector<std::string> args = {"/proc/self/exe", filter,
                                         "--gtest_also_run_disabled_tests"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = {std::string(child_marker) + "=1"};
        std::vector<char*> env;
        for (auto& entry : env_text) env.push_back(entry.data());
        for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
        env.push_back(nullptr);
        if (posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), env.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(report[1]);
        ::close(input[0]);
        report_ = report[0];
        input_ = input[1];
    }
    ~SelfChild() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            finish();
        }
        if (report_ >= 0) ::close(report_);
    }
    SelfChild(const SelfChild&) = delete;
    SelfChild& operator=(const SelfChild&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    // Waits up to `limit` for a line that holds `part`; the line, if one came.
    std::optional<std::string> wait_for_line(std::string_view part,
                                             std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (std::size_t seen = 0;;) {
            for (; seen < lines_.size(); ++seen) {
                if (lines_[seen].find(part) != std::string::npos) return lines_[seen];
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_more(left)) return std::nullopt;
        }
    }
    // The lines so far that hold `part` (after taking what is there to read now).
    std::size_t count_lines(std::string_view part) {
        while (read_more(std::chrono::milliseconds(0))) {
        }
        std::size_t n = 0;
        for (const auto& line : lines_) n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

    // One byte to the child (child_read_from_parent).
    bool send(char byte) { return input_ >= 0 && ::write(input_, &byte, 1) == 1; }

    // Lets the child end and waits for it: its exit status (0: its test passed).
    int finish() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
        if (!status_ && pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return status_.value_or(-1);
    }

private:
    // Reads what the child wrote within `limit`; false when nothing came.
    bool read_more(std::chrono::milliseconds limit) {
        pollfd p{report_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(report_, buffer, sizeof buffer);
        if (n <= 0) return false;
        partial_.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t newline; (newline = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, newline));
            partial_.erase(0, newline + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    int report_ = -1;
    int input_ = -1;
    std::optional<int> status_;
    std::string partial_;
    std::vector<std::string> lines_;
};

}  // namespace tavirin::test_support
