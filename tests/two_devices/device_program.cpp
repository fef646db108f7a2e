/*
 * Spawns a program in a device's network namespace, its standard input and output tied to two
 * pipes and its standard error appended to a log file, and talks to it line by line. await() is a
 * command sent through ask(), which keeps bytes read past the answer in buffer_ and gives up on
 * the channel for good after one failure. quit() and stop() both end in wait_or_kill(), which
 * resets pid_, so that started() turns false and the destructor does not end the program a second
 * time.
 */
#include "two_devices/device_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavirin::two_devices {
namespace {

using netns::wait_exit;

// The pointers borrow from `strings`, which must outlive the result and stay unchanged. The
// closing null is how the exec family finds the end of the array.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (const auto& s : strings) result.push_back(const_cast<char*>(s.c_str()));
    result.push_back(nullptr);
    return result;
}

// Whether `signal` was sent to the process `pid` and none of its threads has taken it yet.
bool waits_in(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string field = "ShdPnd:";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) != 0) continue;
        // The field is a hexadecimal mask in which signal n has bit n - 1: SIGTERM, 15, is bit 14,
        // so a mask of 4000 means that it is pending.
        const std::uint64_t pending = std::stoull(line.substr(field.size()), nullptr, 16);
        return ((pending >> (signal - 1)) & 1) != 0;
    }
    // A process that is already gone has no status file and counts as not waiting.
    return false;
}

}  // namespace

DeviceProgram::DeviceProgram(const netns::Device& device, const std::string& program)
    : log_file_(device.home().parent_path() / "program.log") {
    int input[2];
    int output[2];
    // O_CLOEXEC keeps all four pipe ends out of the started program. The copies that dup2 makes on
    // its standard descriptors do not carry the flag and stay open there.
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_file_.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    const std::vector<std::string> argv = {"ip", "netns", "exec", device.name(), program};
    auto env = device.environment();
    env.push_back("QT_QPA_PLATFORM=offscreen");
    // `ip netns exec` execs the program in place: the pid is the program's.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    // A signal ignored in this process would stay ignored across exec, and stop() would then have
    // no effect unless the program set its own handler.
    for (const int number : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&stop_signals, number);
    posix_spawnattr_setsigdefault(&attributes, &stop_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    if (::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) {
        // After a failed spawn the value of pid_ is not specified; -1 makes started() false.
        pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    // Only this process's own ends are kept. With the program's ends closed here, its exit shows
    // as end of file on from_program_.
    to_program_ = input[1];
    from_program_ = output[0];
    // A program that died must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
}

DeviceProgram::~DeviceProgram() {
    if (started()) quit();
    if (to_program_ >= 0) ::close(to_program_);
    if (from_program_ >= 0) ::close(from_program_);
}

// Expects one answer line per command. After a timeout a late answer could be taken for that of
// the next command, so broken_ refuses every later call.
std::string DeviceProgram::ask(const std::string& command, std::chrono::milliseconds timeout) {
    if (!started() || broken_) return "error no program";
    const std::string line = command + "\n";
    if (::write(to_program_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        broken_ = true;
        return "error the program does not read";
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string answer = buffer_.substr(0, end);
            // Bytes after the newline stay for the next call.
            buffer_.erase(0, end + 1);
            return answer;
        }
        // Worked out anew on each turn, so that partial reads and interrupted polls do not extend
        // the total wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{from_program_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        char chunk[4096];
        const auto got = ::read(from_program_, chunk, sizeof chunk);
        if (got <= 0) break;
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    broken_ = true;
    return "error no answer to " + command;
}

std::string DeviceProgram::await(const std::string& query, const std::string& needle,
                                 std::chrono::milliseconds timeout) {
    // The driver answers by itself when its limit passes. The 5 s on top let that "error timeout"
    // line arrive before ask() gives up: a limit of 20 s waits up to 25 s here.
    return ask("await " + std::to_string(timeout.count()) + " " + query + " " + needle,
               timeout + std::chrono::seconds(5));
}

int DeviceProgram::quit() {
    if (!started()) return -1;
    if (to_program_ >= 0) {
        ::close(to_program_);
        // The program sees the end of its input. The -1 keeps the destructor from closing the
        // descriptor again.
        to_program_ = -1;
    }
    return wait_or_kill();
}

int DeviceProgram::stop(const std::vector<int>& signals) {
    if (!started()) return -1;
    int previous = 0;
    for (const int signal : signals) {
        // Taken within microseconds; the deadline only keeps a stuck program from holding the
        // test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // A signal is a single pending bit, not a count, so a second SIGTERM sent while the first
        // is pending would be lost. `previous` is 0 before the first signal, which goes at once.
        while (previous != 0 && waits_in(pid_, previous) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ::kill(pid_, signal);
        previous = signal;
    }
    return wait_or_kill();
}

int DeviceProgram::wait_or_kill() {
    auto status = wait_exit(pid_, std::chrono::seconds(10));
    if (!status) {
        ::kill(pid_, SIGKILL);
        // Waits again after SIGKILL so that the killed process is reaped; the -1 below stands for
        // its status.
        wait_exit(pid_, std::chrono::seconds(10));
        status = -1;
    }
    pid_ = -1;
    return *status;
}

bool DeviceProgram::logged(const std::string& text) const {
    std::ifstream in(log_file_);
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

std::string DeviceProgram::log_tail(std::size_t lines) const {
    std::ifstream in(log_file_);
    std::deque<std::string> tail;
    for (std::string line; std::getline(in, line);) {
        // The sweep writes a line for every address that does not answer: they would hide the rest.
        if (line.find("[tavirin::ping_sweep]") != std::string::npos) continue;
        tail.push_back(std::move(line));
        // Keeps at most `lines` entries in memory while reading the whole log.
        if (tail.size() > lines) tail.pop_front();
    }
    std::string out;
    for (const auto& line : tail) out += line + "\n";
    return out;
}

}  // namespace tavirin::two_devices
