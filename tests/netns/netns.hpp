#pragma once
// The network-namespace harness: simulated devices on a private network, for every test whose
// code sweeps, announces, listens or connects to a peer. Nothing here ever touches the
// machine's own interfaces.
//
// A Network of n devices is n+1 network namespaces made for this test only:
//
//     device 0 (eth0 192.0.2.1/24) ─┐
//     device 1 (eth0 192.0.2.2/24) ─┼─ bridge in a switch namespace (multicast snooping off)
//     device 2 (eth0 192.0.2.3/24) ─┘
//
// Each device has its loopback up, a default route (unless NetworkOptions says none) and a
// multicast route (224.0.0.0/4) on eth0, and a folder of its own with HOME and the XDG folders
// below it. Once made, the network carries frames: every port of the bridge forwards. Every name carries the process id ("tavirin-<pid>-<n>-d0"), so parallel test processes
// never collide; whatever a killed test process left behind is removed by the next process that
// makes a network.
//
// Code under test runs inside a device in one of three ways:
//   - device.run(fn): fn on a new thread that has entered the namespace; returns when fn does;
//   - DeviceContext: a thread inside the namespace that runs an io_context, for coroutines
//     that open their sockets when they start;
//   - device.spawn(argv): a whole process (through `ip netns exec`, which also shows it the
//     namespace's /sys/class/net) with the device's HOME and XDG variables.
// A socket belongs to the namespace of the thread that created it, for its whole life, and a
// thread starts in the namespace of the thread that started it: a runtime whose workers are
// started from inside (in device.run) is inside too. Code that creates sockets on threads it
// did not start from inside (gRPC's own threads) must run as a process.
// Threads share the process's environment: code run by device.run or DeviceContext is given
// the device's folders explicitly (device.home() and friends).
//
// In a test:
//
//     class Discovery : public tavirin::netns::NetnsTest {
//     protected:
//         Discovery() : NetnsTest(2) {}
//     };
//     TEST_F(Discovery, Works) {
//         tavirin::netns::DeviceContext b(device(1));
//         asio::co_spawn(b.context(), listen(device(1).address()), asio::detached);
//         device(0).run([&] { send_to(device(1).address()); });
//     }
//
// NetnsTest skips the test (GTEST_SKIP, with the reason) where this process may not create
// network namespaces, and fails it when making the network goes wrong otherwise.

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netns/command.hpp"

namespace tavirin::netns {

inline constexpr std::uint8_t prefix_len = 24;
inline constexpr const char* interface_name = "eth0";

class Device {
public:
    // The namespace's name, as `ip netns` lists it.
    const std::string& name() const { return name_; }
    // 192.0.2.1 for device 0, 192.0.2.2 for device 1, ...
    asio::ip::address_v4 address() const { return address_; }

    // The device's folders; each exists. downloads() is home()/Downloads.
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path config_home() const { return home_ / ".config"; }
    std::filesystem::path data_home() const { return home_ / ".local/share"; }
    std::filesystem::path cache_home() const { return home_ / ".cache"; }
    std::filesystem::path downloads() const { return home_ / "Downloads"; }
    std::filesystem::path runtime_dir() const { return home_.parent_path() / "run"; }
    // HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR and PATH, as
    // "NAME=value".
    std::vector<std::string> environment() const;

    // Runs fn on a thread inside the namespace and waits for it; an exception of fn is
    // rethrown here. Fails the test (and does not call fn) when the namespace cannot be
    // entered.
    void run(const std::function<void()>& fn) const;

    // Runs a command inside the namespace and waits: device.exec({"ip", "addr"}).
    CommandResult exec(const std::vector<std::string>& argv) const;

    // Starts a program inside the namespace with environment() plus extra_env (an entry of
    // extra_env replaces the one of the same name); its output goes to a file in the device's
    // folder (Process::output).
    Process spawn(const std::vector<std::string>& argv,
                  const std::vector<std::string>& extra_env = {}) const;

private:
    friend class Network;
    std::string name_;
    asio::ip::address_v4 address_;
    std::filesystem::path home_;
};

// Enters a namespace on the calling thread; false when that fails.
bool enter_namespace(const std::string& name);

// How the devices' namespaces are set up beyond their link and address.
struct NetworkOptions {
    // A default route on eth0; without it the network is one without a gateway (machines on
    // one switch).
    bool default_route = true;
};

class Network {
public:
    // Builds a network of `devices` devices (1 to 200). On failure returns nothing and sets
    // *error; *unavailable tells that this process lacks the right (or the tools) to make
    // network namespaces at all.
    static std::unique_ptr<Network> create(int devices, std::string* error, bool* unavailable,
                                           NetworkOptions options = {});

    // Removes every namespace and folder it made. Processes and threads still inside keep
    // their namespace alive until they end; stop them first.
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    Device& device(int index) { return devices_.at(static_cast<std::size_t>(index)); }
    int size() const { return static_cast<int>(devices_.size()); }
    const std::string& switch_name() const { return switch_name_; }
    const std::filesystem::path& folder() const { return folder_; }

private:
    Network() = default;
    std::string prefix_;
    std::string switch_name_;
    std::filesystem::path folder_;
    std::vector<Device> devices_;
    std::vector<std::string> created_;
};

// Removes the namespaces and folders of harness networks whose process is gone. Network::
// create calls it once per process.
void remove_stale();

// A thread inside a device's namespace that runs an io_context until destroyed.
class DeviceContext {
public:
    explicit DeviceContext(const Device& device);
    ~DeviceContext();
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;

    asio::io_context& context() { return context_; }
    // False when the thread could not enter the namespace (the test has been failed then).
    bool entered() const { return entered_; }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    bool entered_ = false;
    std::thread thread_;
};

// A test fixture with a fresh network of n devices for each test.
class NetnsTest : public ::testing::Test {
protected:
    explicit NetnsTest(int devices, NetworkOptions options = {})
        : devices_(devices), options_(options) {}
    void SetUp() override;
    void TearDown() override { network_.reset(); }

    Network& network() { return *network_; }
    Device& device(int index) { return network_->device(index); }

private:
    int devices_;
    NetworkOptions options_;
    std::unique_ptr<Network> network_;
};

}  // namespace tavirin::netns
