// The sweep against real kernels: device 0 sweeps 192.0.2.0/29, where devices 0, 1 and 2
// (192.0.2.1 to .3) are up and the other five addresses are silent.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "discovery/icmp_sweep.hpp"
#include "discovery/log.hpp"
#include "log_capture.hpp"
#include "netns/netns.hpp"

namespace tavirin::discovery {
namespace {

using namespace std::chrono_literals;
using asio::ip::address_v4;
using asio::ip::make_address_v4;

class SweepNetwork : public netns::NetnsTest {
protected:
    SweepNetwork() : NetnsTest(3) {}

    // Runs the sweep to its end inside device 0; the set of yielded addresses.
    std::set<address_v4> sweep_from_device_0(std::function<Result<IcmpSweep>()> make) {
        std::set<address_v4> found;
        device(0).run([&] {
            auto sweep = make();
            ASSERT_TRUE(sweep.ok()) << error_display(sweep.error());
            asio::io_context io;
            bool ended = false;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    while (auto address = co_await sweep->next()) found.insert(*address);
                    ended = true;
                },
                [](std::exception_ptr e) {
                    if (e) std::rethrow_exception(e);
                });
            io.run_for(30s);
            EXPECT_TRUE(ended);
        });
        return found;
    }

    // Runs fn on a thread of its own that has given up root, and with it CAP_NET_RAW. The raw
    // system calls change only the calling thread, unlike their C library wrappers.
    static void as_nobody(const std::function<void()>& fn) {
        std::thread([&] {
            constexpr long nobody = 65534;
            ASSERT_EQ(::syscall(SYS_setresgid, nobody, nobody, nobody), 0);
            ASSERT_EQ(::syscall(SYS_setresuid, nobody, nobody, nobody), 0);
            fn();
        }).join();
    }

    static net::Ipv4Range small_network() {
        return net::ipv4_host_range(make_address_v4("192.0.2.0"), 29);
    }
    const std::set<address_v4> live = {make_address_v4("192.0.2.1"), make_address_v4("192.0.2.2"),
                                       make_address_v4("192.0.2.3")};
};

TEST_F(SweepNetwork, RawSocketFindsExactlyTheLiveDevices) {
    auto found = sweep_from_device_0([] { return IcmpSweep::open(small_network(), 50ms, 10); });
    EXPECT_EQ(found, live);
}

// Without the right to a raw socket the sweep falls back to the ICMP datagram socket, whose
// replies come without the IPv4 header; without either it logs and fails.
TEST_F(SweepNetwork, WithoutRawSocketRightTheDatagramSocketFindsTheSame) {
    // Every group may open ICMP datagram sockets in device 0's namespace; the setting is per
    // namespace, and the thread's namespace decides which one the file is.
    device(0).run([] { std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n"; });
    auto found = sweep_from_device_0([] {
        Result<IcmpSweep> sweep = TaError::other("not run");
        as_nobody([&] { sweep = IcmpSweep::open(small_network(), 50ms, 10); });
        return sweep;
    });
    EXPECT_EQ(found, live);
}

TEST_F(SweepNetwork, WithoutAnyIcmpSocketOpeningFailsWithALogLine) {
    testing::LogCapture log(ping_sweep_log());
    std::optional<Result<IcmpSweep>> sweep;
    device(0).run([&] { as_nobody([&] { sweep = IcmpSweep::open(small_network(), 50ms, 10); }); });
    ASSERT_TRUE(sweep && !sweep->ok());
    EXPECT_EQ(sweep->error(), TaError::other("Operation not permitted (os error 1)"));
    EXPECT_EQ(log.text(), "error failed to open socket, Operation not permitted (os error 1)\n");
}

}  // namespace
}  // namespace tavirin::discovery
