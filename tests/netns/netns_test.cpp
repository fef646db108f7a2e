/*
 * These tests build small networks of Linux network namespaces and check them from the inside:
 * code and child processes run in a device, and what they see or receive is compared on the test
 * thread. Three tests share a fixture that provides three devices, while the last one creates and
 * destroys its own network, because the removal is what it checks. Datagrams travel from a sender
 * in device 0 through the bridge to coroutines in devices 1 and 2, which hand them to the test
 * thread through a locked inbox. Receivers have to be listening before anything is sent, and they
 * have to be gone before the inboxes are.
 */
#include "netns/netns.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>

namespace tavirin::netns {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using asio::ip::udp;

// getifaddrs yields one entry per address, so an interface with several addresses appears several
// times, and the set folds these into one name. A failed call gives an empty set, which the
// comparison with lo and eth0 then reports.
std::set<std::string> interface_names() {
    std::set<std::string> names;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return names;
    for (auto* entry = list; entry; entry = entry->ifa_next) names.insert(entry->ifa_name);
    ::freeifaddrs(list);
    return names;
}

bool namespace_exists(const std::string& name) {
    return fs::exists("/run/netns/" + name);
}

class ThreeDevices : public NetnsTest {
protected:
    ThreeDevices() : NetnsTest(3) {}
};

TEST_F(ThreeDevices, EachDeviceSeesOnlyItsLoopbackAndEth0) {
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(device(i).name());
        // Addresses count from 1 while devices count from 0: device 2 has 192.0.2.3.
        EXPECT_EQ(device(i).address().to_string(), "192.0.2." + std::to_string(i + 1));
        std::set<std::string> names;
        std::set<std::string> names_of_child;
        // Both sets are filled through references and read right after run, so the checks rely on
        // run returning only once the function has finished.
        device(i).run([&] {
            names = interface_names();
            // A thread started from inside is inside too.
            std::thread([&] { names_of_child = interface_names(); }).join();
        });
        EXPECT_EQ(names, (std::set<std::string>{"lo", "eth0"}));
        EXPECT_EQ(names_of_child, names);

        auto addresses = device(i).exec({"ip", "-o", "-4", "addr", "show"});
        ASSERT_TRUE(addresses.ok()) << addresses.output;
        EXPECT_NE(addresses.output.find("inet 127.0.0.1/8"), std::string::npos);
        EXPECT_NE(addresses.output.find("inet " + device(i).address().to_string() + "/24"),
                  std::string::npos);
        auto routes = device(i).exec({"ip", "route", "show"});
        EXPECT_NE(routes.output.find("default dev eth0"), std::string::npos) << routes.output;
        EXPECT_NE(routes.output.find("224.0.0.0/4 dev eth0"), std::string::npos) << routes.output;
    }
    // The host namespace gained nothing.
    for (const auto& name : interface_names()) {
        EXPECT_NE(name, "br0");
        EXPECT_FALSE(name.starts_with("p0"));
    }
}

// What a device's receiver has seen, shared with the test thread.
struct Inbox {
    // Guards seen, which the receiving side appends to while the test thread waits and reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;

    void add(std::string text) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(text));
        changed.notify_all();
    }
    // Waits up to 10 s for n entries; the entries seen by then.
    std::vector<std::string> wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        // The condition is tested before the first sleep and after each wake-up, so entries that
        // came before the call count too. On a timeout the shorter list is returned, and the
        // caller's comparison shows what is lacking.
        changed.wait_for(lock, 10s, [&] { return seen.size() >= n; });
        return seen;
    }
};

// A datagram from device 0 to device 2's address, and one to a multicast group that devices 1
// and 2 joined: the bridge forwards both, and device 1 gets only the group's.
TEST_F(ThreeDevices, UnicastAndMulticastCrossTheBridge) {
    auto group = asio::ip::make_address_v4("239.1.2.3");
    constexpr unsigned short port = 40000;
    // Indexed by device number; slot 0 stays unused, because device 0 only sends.
    Inbox inbox[3];
    std::promise<void> listening[3];
    std::vector<std::unique_ptr<DeviceContext>> receivers;
    for (int i = 1; i < 3; ++i) {
        receivers.push_back(std::make_unique<DeviceContext>(device(i)));
        auto address = device(i).address();
        // The loop's i and address are captured by value, since both end with the iteration while
        // the coroutine goes on. Everything else is captured by reference and has to outlive the
        // receivers.
        asio::co_spawn(
            receivers.back()->context(),
            [&, i, address]() -> asio::awaitable<void> {
                udp::socket socket(co_await asio::this_coro::executor,
                                   udp::endpoint(udp::v4(), port));
                socket.set_option(asio::ip::multicast::join_group(group, address));
                // Fulfilled only after the bind and the group join, so a datagram sent after the
                // wait below finds both the port and the membership in place.
                listening[i].set_value();
                for (;;) {
                    char buffer[64];
                    udp::endpoint from;
                    auto len = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                                  asio::use_awaitable);
                    inbox[i].add(std::string(buffer, len) + " from " + from.address().to_string());
                }
            },
            asio::detached);
    }
    listening[1].get_future().wait();
    listening[2].get_future().wait();
    // The socket is opened inside run so that it belongs to device 0's namespace. The unicast goes
    // first, and the expected order in device 2's inbox depends on that.
    device(0).run([&] {
        asio::io_context io;
        udp::socket socket(io, udp::endpoint(udp::v4(), 0));
        socket.send_to(asio::buffer(std::string("unicast")),
                       udp::endpoint(device(2).address(), port));
        socket.send_to(asio::buffer(std::string("group")), udp::endpoint(group, port));
    });
    EXPECT_EQ(inbox[2].wait_for(2),
              (std::vector<std::string>{"unicast from 192.0.2.1", "group from 192.0.2.1"}));
    // The unicast was sent earlier, so a copy of it that reached device 1 would be expected ahead
    // of the group's entry and would break this comparison.
    EXPECT_EQ(inbox[1].wait_for(1), (std::vector<std::string>{"group from 192.0.2.1"}));
    // The receive loops have no end of their own and write into inbox by reference, so their
    // contexts are destroyed while the inboxes still exist.
    receivers.clear();
}

TEST_F(ThreeDevices, ProcessRunsInsideWithItsOwnFolders) {
    auto process = device(1).spawn(
        {"sh", "-c", "echo \"$HOME|$XDG_CONFIG_HOME|$XDG_DATA_HOME|$EXTRA\"; ls /sys/class/net"},
        {"EXTRA=yes"});
    ASSERT_TRUE(process.started());
    ASSERT_EQ(process.wait_for(10s), 0) << process.output();
    auto home = device(1).home().string();
    // The echo line comes first, then the interfaces in the order ls sorts them, eth0 before lo.
    EXPECT_EQ(process.output(),
              home + "|" + home + "/.config|" + home + "/.local/share|yes\neth0\nlo\n");
    EXPECT_TRUE(fs::is_directory(device(1).downloads()));
    EXPECT_TRUE(fs::is_directory(device(1).runtime_dir()));
    EXPECT_NE(device(0).home(), device(1).home());
}

TEST(NetnsHarness, RemovesWhatItMadeAndWhatDeadProcessesLeft) {
    std::string error;
    bool unavailable = false;
    auto network = Network::create(2, &error, &unavailable);
    // Only a machine that cannot offer namespaces skips the test; another reason for a missing
    // network fails at the next line.
    if (!network && unavailable) GTEST_SKIP() << error;
    ASSERT_TRUE(network) << error;
    // Names and folder are copied out now, because they are looked up again after the network
    // object is gone.
    std::vector<std::string> names = {network->switch_name(), network->device(0).name(),
                                      network->device(1).name()};
    auto folder = network->folder();
    for (const auto& name : names) EXPECT_TRUE(namespace_exists(name)) << name;
    EXPECT_TRUE(fs::is_directory(folder));
    auto process = network->device(0).spawn({"sleep", "60"});
    process.stop();
    network.reset();
    for (const auto& name : names) EXPECT_FALSE(namespace_exists(name)) << name;
    EXPECT_FALSE(fs::exists(folder));

    // What a killed test process left: its pid is gone, so the next process removes it.
    pid_t dead = ::fork();
    // _exit leaves without running exit handlers or flushing the output buffers inherited from the
    // parent, which would print the test's pending output twice. The waitpid below reaps the
    // child; until then its pid would still exist as a zombie.
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    // The owner's pid is part of the name: for pid 4321 the namespace is tavirin-netns-4321-0-d0
    // and the folder tavirin-netns-4321-0. The second name carries this process's own pid, so it
    // stands for a network still in use.
    auto stale_name = "tavirin-netns-" + std::to_string(dead) + "-0-d0";
    auto live_name = "tavirin-netns-" + std::to_string(::getpid()) + "-999-d0";
    auto stale_folder =
        fs::temp_directory_path() / ("tavirin-netns-" + std::to_string(dead) + "-0");
    ASSERT_TRUE(run_command({"ip", "netns", "add", stale_name}).ok());
    ASSERT_TRUE(run_command({"ip", "netns", "add", live_name}).ok());
    fs::create_directories(stale_folder / "d0");
    remove_stale();
    EXPECT_FALSE(namespace_exists(stale_name));
    EXPECT_FALSE(fs::exists(stale_folder));
    EXPECT_TRUE(namespace_exists(live_name));
    // remove_stale has to spare this one, so the test deletes it itself.
    run_command({"ip", "netns", "delete", live_name});
}

}  // namespace
}  // namespace tavirin::netns
