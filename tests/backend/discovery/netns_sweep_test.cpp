// The sweep against real kernels: device 0 sweeps 192.0.2.0/29, where devices 0, 1 and 2
// (192.0.2.1 to .3) are up and the other five addresses are silent.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <set>

#include "discovery/icmp_sweep.hpp"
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
// replies come without the IPv4 header.
TEST_F(SweepNetwork, DatagramSocketFindsExactlyTheLiveDevices) {
    auto allowed = device(0).exec({"sysctl", "-w", "net.ipv4.ping_group_range=0 2147483647"});
    ASSERT_TRUE(allowed.ok()) << allowed.output;
    auto found = sweep_from_device_0([]() -> Result<IcmpSweep> {
        std::error_code error;
        auto socket = SystemIcmpSocket::open(IcmpSocketKind::Datagram, error);
        if (!socket) return error_from_io(error);
        if (auto failed = socket->set_non_blocking()) return error_from_io(failed);
        EXPECT_FALSE(socket->delivers_ip_header());
        return IcmpSweep(std::move(socket), small_network(), 50ms, 10);
    });
    EXPECT_EQ(found, live);
}

}  // namespace
}  // namespace tavirin::discovery
