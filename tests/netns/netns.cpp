/*
 * Builds a private network out of `ip` commands: one namespace with a bridge, and one namespace
 * per device joined to it by a veth pair. Network::create records each namespace as soon as it
 * exists, so the destructor can undo a half-built network as well as a finished one. Names carry
 * the process id, which is how remove_stale recognises what a dead process left behind. Device and
 * DeviceContext then put threads or programs inside, relying on the namespace being a property of
 * each thread. NetnsTest ties one network to each test.
 */
#include "netns/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "support/wait.hpp"

namespace tavirin::netns {
namespace {

namespace fs = std::filesystem;

constexpr const char* name_prefix = "tavirin-netns-";
constexpr const char* netns_folder = "/run/netns";

// Process 4242 gets "tavirin-netns-4242-0" for its first network; "-sw" and "-d0" are appended for
// the namespaces, and the bare prefix names the folder.
std::string own_prefix(int sequence) {
    return name_prefix + std::to_string(::getpid()) + "-" + std::to_string(sequence);
}

// The process id in "tavirin-netns-<pid>-<n>[-role]", nothing for other names.
std::optional<pid_t> owner_of(const std::string& name) {
    if (!name.starts_with(name_prefix)) return std::nullopt;
    // For "tavirin-netns-4242-0-d1" the rest is "4242-0-d1", the dash is at 4 and the result is
    // 4242. An empty or non-numeric id is refused, so foreign names are never taken for ours.
    auto rest = name.substr(std::strlen(name_prefix));
    auto dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos) return std::nullopt;
    pid_t pid = 0;
    for (char c : rest.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

bool process_gone(pid_t pid) {
    // Signal 0 only tests for existence. A failure with EPERM means that the process lives under
    // another user, so only ESRCH counts as gone.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// How long the kernel may take to let every port of a new bridge forward, on a loaded machine.
constexpr std::chrono::seconds ports_ready_limit{60};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool lacks_right(const std::string& output) {
    return output.find("Operation not permitted") != std::string::npos ||
           output.find("Permission denied") != std::string::npos;
}

// Whether this process may make network namespaces; the reason when it may not.
const std::optional<std::string>& unavailable_reason() {
    // Probed on the first call and kept for the life of the process; an empty value means that
    // namespaces can be made.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        auto version = run_command({"ip", "-V"});
        if (!version.ok()) return "the ip tool of iproute2 cannot be run: " + version.output;
        int error = 0;
        // A thread of its own: unsharing changes only the calling thread's namespace, and the
        // namespace goes away with the thread.
        std::thread probe([&] {
            // errno belongs to each thread, so it is copied out before the probe thread ends.
            if (::unshare(CLONE_NEWNET) != 0) error = errno;
        });
        probe.join();
        if (error != 0) {
            return std::string("making a network namespace needs root or CAP_SYS_ADMIN (") +
                   std::strerror(error) + ")";
        }
        return std::nullopt;
    }();
    return reason;
}

}  // namespace

bool enter_namespace(const std::string& name) {
    auto path = std::string(netns_folder) + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The thread itself keeps the namespace in use after setns, so the descriptor can be closed
    // right away.
    bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

std::vector<std::string> Device::environment() const {
    // Starts from an empty list instead of the test's own environment, so that the user's real
    // folders and settings do not reach the program.
    std::vector<std::string> env = {
        "HOME=" + home_.string(),
        "XDG_CONFIG_HOME=" + config_home().string(),
        "XDG_DATA_HOME=" + data_home().string(),
        "XDG_CACHE_HOME=" + cache_home().string(),
        "XDG_RUNTIME_DIR=" + runtime_dir().string(),
    };
    const char* path = std::getenv("PATH");
    env.push_back(std::string("PATH=") + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
    // Sanitizer settings reach programs built with them.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

void Device::run(const std::function<void()>& fn) const {
    std::exception_ptr failure;
    bool entered = false;
    // An exception leaving a thread function would end the program, so it is carried over and
    // rethrown in the caller after the join. The join also makes `entered` and `failure` safe to
    // read.
    std::thread thread([&] {
        entered = enter_namespace(name_);
        if (!entered) return;
        try {
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (!entered) ADD_FAILURE() << "cannot enter network namespace " << name_;
    if (failure) std::rethrow_exception(failure);
}

CommandResult Device::exec(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_command(full);
}

Process Device::spawn(const std::vector<std::string>& argv,
                      const std::vector<std::string>& extra_env) const {
    // One counter serves all devices, so log names do not repeat within the process even when one
    // device starts several programs.
    static std::atomic<int> counter{0};
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    auto env = environment();
    for (const auto& entry : extra_env) {
        // The name includes its "=", so an entry for "HOME=" replaces HOME but leaves a variable
        // whose name merely starts with HOME.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& kept) { return kept.rfind(name, 0) == 0; });
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // The log lies beside the device's home, inside the network's folder, and so disappears with
    // the Network; read the output before that.
    auto output = home_.parent_path() / ("process-" + std::to_string(counter++) + ".log");
    return Process(full, env, output);
}

void remove_stale() {
    std::error_code ignored;
    // With the error code given, a missing folder yields an empty range instead of an exception.
    for (const auto& entry : fs::directory_iterator(netns_folder, ignored)) {
        auto name = entry.path().filename().string();
        auto pid = owner_of(name);
        if (pid && process_gone(*pid)) run_command({"ip", "netns", "delete", name});
    }
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ignored)) {
        auto pid = owner_of(entry.path().filename().string());
        if (pid && process_gone(*pid)) fs::remove_all(entry.path(), ignored);
    }
}

std::unique_ptr<Network> Network::create(int devices, std::string* error, bool* unavailable,
                                         NetworkOptions options) {
    *unavailable = false;
    if (const auto& reason = unavailable_reason()) {
        *unavailable = true;
        *error = *reason;
        return nullptr;
    }
    if (devices < 1 || devices > 200) {
        *error = "a network holds 1 to 200 devices";
        return nullptr;
    }
    static std::once_flag stale_removed;
    std::call_once(stale_removed, remove_stale);
    static std::atomic<int> sequence{0};

    // Every early return below destroys this object, and its destructor removes whatever had been
    // made by then.
    std::unique_ptr<Network> network(new Network);
    auto& net = *network;
    net.prefix_ = own_prefix(sequence++);
    net.switch_name_ = net.prefix_ + "-sw";
    net.folder_ = fs::temp_directory_path() / net.prefix_;

    auto ip = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), "ip");
        auto result = run_command(argv);
        // Only the first failure is kept, since it is the one that stops the build. Its text also
        // decides between an unavailable feature, which skips the test, and a real failure.
        if (!result.ok() && error->empty()) {
            std::string command;
            for (const auto& arg : argv) command += (command.empty() ? "" : " ") + arg;
            *error = command + ": " + result.output;
            *unavailable = lacks_right(result.output);
        }
        return result.ok();
    };
    auto add_namespace = [&](const std::string& name) {
        if (!ip({"netns", "add", name})) return false;
        // Recorded only after success, so the destructor does not delete a namespace that this
        // network did not make.
        net.created_.push_back(name);
        return true;
    };
    // The `ip` helper writes only into an empty error, so text left by the caller would hide the
    // real reason.
    error->clear();

    const auto& sw = net.switch_name_;
    // With multicast snooping off the bridge floods multicast to all ports instead of only to
    // those where it has seen group members.
    if (!add_namespace(sw) ||
        !ip({"-n", sw, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}) ||
        !ip({"-n", sw, "link", "set", "br0", "up"})) {
        return nullptr;
    }
    for (int i = 0; i < devices; ++i) {
        Device device;
        device.name_ = net.prefix_ + "-d" + std::to_string(i);
        device.address_ = asio::ip::make_address_v4("192.0.2." + std::to_string(i + 1));
        device.home_ = net.folder_ / ("d" + std::to_string(i)) / "home";
        auto port = "p" + std::to_string(i);
        auto cidr = device.address_.to_string() + "/" + std::to_string(prefix_len);
        const auto& ns = device.name_;
        // The order matters: the namespace must exist before the veth's far end can be created in
        // it, and the interface must be up before routes through it are accepted. The chain stops
        // at the first command that fails.
        if (!add_namespace(ns) ||
            !ip({"-n", sw, "link", "add", port, "type", "veth", "peer", "name", interface_name,
                 "netns", ns}) ||
            !ip({"-n", sw, "link", "set", port, "master", "br0", "up"}) ||
            !ip({"-n", ns, "link", "set", "lo", "up"}) ||
            !ip({"-n", ns, "addr", "add", cidr, "dev", interface_name}) ||
            !ip({"-n", ns, "link", "set", interface_name, "up"}) ||
            (options.default_route &&
             !ip({"-n", ns, "route", "add", "default", "dev", interface_name})) ||
            !ip({"-n", ns, "route", "add", "224.0.0.0/4", "dev", interface_name})) {
            return nullptr;
        }
        std::error_code failed;
        for (const auto& folder : {device.config_home(), device.data_home(), device.cache_home(),
                                   device.downloads(), device.runtime_dir()}) {
            fs::create_directories(folder, failed);
            if (failed) {
                *error = "cannot create " + folder.string() + ": " + failed.message();
                return nullptr;
            }
        }
        // The XDG rules want the runtime folder open to its user alone, and programs may check
        // that.
        fs::permissions(device.runtime_dir(), fs::perms::owner_all, failed);
        // The move empties `device`, and `ns` refers to its name, so neither may be used after
        // this.
        net.devices_.push_back(std::move(device));
    }
    // A port of the bridge passes frames only once the kernel has handled its link coming up,
    // which a kernel worker does after the command that brought the device's end up returned;
    // until then whatever a device sends across the bridge is lost.
    CommandResult ports;
    // Each forwarding port adds one match, so three devices need three. `ports` lives outside the
    // lambda so that the last listing can go into the error message.
    const auto all_forward = [&] {
        ports = run_command({"ip", "-n", sw, "-d", "-o", "link", "show", "type", "bridge_slave"});
        return ports.ok() && occurrences(ports.output, "bridge_slave state forwarding") ==
                                 static_cast<std::size_t>(devices);
    };
    if (!test_support::wait_until(all_forward, ports_ready_limit)) {
        *error = "the bridge's ports do not all forward: " + ports.output;
        return nullptr;
    }
    return network;
}

Network::~Network() {
    // Newest first, so the switch namespace, which was made first, goes last.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
        run_command({"ip", "netns", "delete", *it});
    }
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

// The work guard keeps run() from returning while there is nothing to do yet. The constructor
// waits for the thread's answer, so work posted afterwards runs inside the namespace; if entering
// failed, run() is not called and posted work stays undone.
DeviceContext::DeviceContext(const Device& device) : work_(context_.get_executor()) {
    std::promise<bool> entered;
    auto started = entered.get_future();
    thread_ = std::thread([this, &device, &entered] {
        bool ok = enter_namespace(device.name());
        entered.set_value(ok);
        if (ok) context_.run();
    });
    entered_ = started.get();
    if (!entered_) ADD_FAILURE() << "cannot enter network namespace " << device.name();
}

DeviceContext::~DeviceContext() {
    work_.reset();
    // stop() abandons handlers that have not run yet, so a test must wait for its results first.
    // The join has to come before context_ is destroyed, and the destructor must not run on the
    // context's own thread.
    context_.stop();
    thread_.join();
}

void NetnsTest::SetUp() {
    std::string error;
    bool unavailable = false;
    network_ = Network::create(devices_, &error, &unavailable, options_);
    if (network_) return;
    // Both the skip and the failure leave SetUp, and GoogleTest then does not run the test body,
    // so network() is not reached with a null pointer.
    if (unavailable) GTEST_SKIP() << "network namespaces are unavailable here: " << error;
    FAIL() << "cannot build the test network: " << error;
}

}  // namespace tavirin::netns
