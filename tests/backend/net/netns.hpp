#pragma once
// A network namespace of the test's own, removed again when the object goes. Work that must see
// only its interfaces runs on a thread that entered it (threads started from there inherit it),
// so nothing here ever looks at the machine's real interfaces.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace tavirin::net::testing {

class NetNs {
public:
    // Nothing, with the reason in *why_not, when this process may not make namespaces.
    static std::optional<NetNs> create(std::string* why_not) {
        if (::geteuid() != 0) {
            *why_not = "needs root to create a network namespace (ip netns add)";
            return std::nullopt;
        }
        static std::atomic<int> counter{0};
        std::string name = "tvnet-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        if (!shell("ip netns add " + name)) {
            *why_not = "ip netns add failed (no iproute2 or no CAP_SYS_ADMIN)";
            return std::nullopt;
        }
        return NetNs(name);
    }

    NetNs(NetNs&& other) noexcept : name_(std::move(other.name_)) { other.name_.clear(); }
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;
    NetNs& operator=(NetNs&&) = delete;
    ~NetNs() {
        if (!name_.empty()) shell("ip netns del " + name_);
    }

    const std::string& name() const { return name_; }

    // One `ip` command inside the namespace, e.g. ip("addr add 192.0.2.1/24 dev d0").
    bool ip(const std::string& args) const { return shell("ip -n " + name_ + " " + args); }

    // A link that carries addresses and routes: a dummy where the kernel has it, else one end of
    // a veth pair whose other end stays inside the namespace too.
    bool add_link(const std::string& link) const {
        if (ip("link add " + link + " type dummy")) return ip("link set " + link + " up");
        return ip("link add " + link + " type veth peer name " + link + "p") &&
               ip("link set " + link + "p up") && ip("link set " + link + " up");
    }

    // Runs f on a thread of its own that entered the namespace; its result once it returns.
    template <class F>
    auto run_inside(F f) const -> decltype(f()) {
        using R = decltype(f());
        std::packaged_task<R()> task([this, &f]() -> R {
            int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
            ::close(fd);
            return f();
        });
        auto result = task.get_future();
        std::thread(std::move(task)).join();
        return result.get();
    }

private:
    explicit NetNs(std::string name) : name_(std::move(name)) {}

    static bool shell(const std::string& command) {
        int status = std::system((command + " >/dev/null 2>&1").c_str());
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string name_;
};

}  // namespace tavirin::net::testing
