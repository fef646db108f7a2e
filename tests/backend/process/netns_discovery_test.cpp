// Two devices in namespaces of their own find each other as the back end does: each announces
// itself by multicast, hears the other, approves it, and the other's listener on the real peer
// port takes the greeting.

#include <gtest/gtest.h>

#include "api2/connection.hpp"
#include "discovery/multicast_announcer.hpp"
#include "discovery/multicast_receiver.hpp"
#include "netns/netns.hpp"
#include "process/intake.hpp"
#include "process/tasks.hpp"
#include "process_fixture.hpp"

namespace tavirin::process {
namespace {

using testing::TestDevice;
using testing::wait_until;

class Discovery : public netns::NetnsTest {
protected:
    Discovery() : NetnsTest(2) {}

    // A device whose runtime runs inside the namespace, so every socket it makes is there.
    std::unique_ptr<TestDevice> make_device(int index, DeviceId id, std::string name) {
        std::unique_ptr<TestDevice> made;
        device(index).run([&] { made = std::make_unique<TestDevice>(id, name); });
        const auto address = device(index).address();
        made->storage->set_current_interface(
            NetworkInterface{netns::interface_name, NetworkInterfaceType::Ethernet,
                             Ipv4Inet{address, netns::prefix_len}, true});
        return made;
    }

    // The peer side of one round, with announcements every 200 ms.
    static void start_peer_side(TestDevice& d, asio::ip::address_v4 address,
                                std::vector<ConnectionReceiver>& api1_kept) {
        auto [api1_tx, api1_rx] = make_connection_queue();
        auto [api2_tx, api2_rx] = make_connection_queue();
        api1_kept.push_back(std::move(api1_rx));
        d.start(accept_api2_connections(d.storage, std::move(api2_rx)));
        d.start([](ConnectionSender api1, ConnectionSender api2, std::shared_ptr<PeerSockets> peers,
                   asio::ip::address_v4 at) -> asio::awaitable<void> {
            const std::error_code bound = co_await accept_tcp_connections(
                std::move(api1), std::move(api2), std::move(peers), at);
            EXPECT_FALSE(bound) << bound.message();
        }(api1_tx, api2_tx, d.storage->peer_sockets(), address));
        d.start(discovery::multicast_receiver(address, d.storage->multicast_discovery_sender()));
        d.start(discovery::multicast_announcer(address, std::chrono::milliseconds(200)));
        d.start(approve_potential_peers(d.storage));
        d.start(device_monitor(d.storage));
    }
};

TEST_F(Discovery, AnnouncedDevicesConnectOverApi2) {
    auto a = make_device(0, 1001, "a");
    auto b = make_device(1, 2002, "b");
    std::vector<ConnectionReceiver> api1_kept;
    start_peer_side(*a, device(0).address(), api1_kept);
    start_peer_side(*b, device(1).address(), api1_kept);

    auto connected = [](TestDevice& d, DeviceId other) {
        auto known = d.storage->device_by_id(other);
        return known && known->connection && !known->connection->is_closed();
    };
    EXPECT_TRUE(wait_until([&] { return connected(*a, 2002) && connected(*b, 1001); },
                           std::chrono::seconds(20)));
    // Neither took itself for a peer.
    EXPECT_FALSE(a->storage->device_by_id(1001));
    EXPECT_FALSE(b->storage->device_by_id(2002));
    EXPECT_TRUE(storage_peers_snapshot(*a->storage).empty());
}

}  // namespace
}  // namespace tavirin::process
