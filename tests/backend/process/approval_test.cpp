// Discovery's candidates: merged fairly, filtered, and approved at most 100 at a time, each
// within its time limit.

#include "process/approval.hpp"

#include <gtest/gtest.h>

#include "backend/service/api/silent_listeners.hpp"
#include "process/candidates.hpp"
#include "process/intake.hpp"
#include "process_fixture.hpp"

namespace tavirin::process {
namespace {

using testing::ProcessLog;
using testing::TestDevice;
using testing::wait_until;

asio::ip::address ip(const char* text) {
    return asio::ip::make_address(text);
}

TEST(Candidates, SourcesTakeTurnsAndLagsAreSkipped) {
    async::Runtime runtime(async::RuntimeOptions{.workers = 1, .blocking_threads = 1});
    async::Broadcast<asio::ip::address> multicast(4);
    async::Broadcast<asio::ip::address_v4> ping(4);
    Candidates candidates(multicast.subscribe(), ping.subscribe());
    for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) (void)multicast.send(ip(a));
    // Six on a channel of four: the two oldest are lost to this receiver.
    for (const char* a : {"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4", "10.0.1.5", "10.0.1.6"}) {
        (void)ping.send(asio::ip::make_address_v4(a));
    }
    std::vector<std::string> order;
    auto take = [&](int n) -> asio::awaitable<void> {
        for (int i = 0; i < n; ++i) {
            auto next = co_await candidates.next();
            order.push_back(next ? next->to_string() : "end");
        }
    };
    ASSERT_TRUE(async::block_on(runtime.handle(), take(7)).ok());
    EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.1", "10.0.1.3", "10.0.0.2", "10.0.1.4",
                                               "10.0.0.3", "10.0.1.5", "10.0.1.6"}));

    // One source alone, then the end once both are closed.
    order.clear();
    { auto gone = std::move(multicast); }
    { auto gone = std::move(ping); }
    ASSERT_TRUE(async::block_on(runtime.handle(), take(1)).ok());
    EXPECT_EQ(order, std::vector<std::string>{"end"});
}

class Approval : public ::testing::Test {
protected:
    Approval() {
        a.storage->set_current_interface(NetworkInterface{
            "lo", NetworkInterfaceType::Unknown, {asio::ip::make_address_v4("127.0.0.5"), 8}, {}});
    }

    // Starts approving, and waits until it listens to both discovery channels.
    void start(ApprovalOptions options) {
        a.start(approve_candidates(a.storage, options));
        ASSERT_TRUE(wait_until([&] {
            return a.storage->multicast_discovery_sender().receiver_count() == 1 &&
                   a.storage->ping_discovery_sender().receiver_count() == 1;
        }));
    }

    // B answers greetings on (address, port); answers the port bound (port 0 takes a free one).
    std::uint16_t serve_b(const char* address, std::uint16_t port) {
        asio::ip::tcp::acceptor acceptor(b.rt().context());
        const asio::ip::tcp::endpoint at(ip(address), port);
        acceptor.open(at.protocol());
        acceptor.bind(at);
        acceptor.listen(64);
        auto [api1_tx, api1_rx] = make_connection_queue();
        auto [api2_tx, api2_rx] = make_connection_queue();
        b_api1 = std::make_unique<ConnectionReceiver>(std::move(api1_rx));
        b.start(accept_api2_connections(b.storage, std::move(api2_rx)));
        const std::uint16_t bound = acceptor.local_endpoint().port();
        b.start(accept_on(std::move(acceptor), api1_tx, api2_tx, b.storage->peer_sockets()));
        return bound;
    }

    TestDevice a{1001, "a"};
    TestDevice b{2002, "b"};
    std::unique_ptr<ConnectionReceiver> b_api1;
};

TEST_F(Approval, KnownAddressesAreNotDialledAgain) {
    ProcessLog log;
    a.storage->add_peer_if_unknown(Peer{77, "old", ip("127.0.0.6")});
    // A device whose control connection came from 127.0.0.1.
    auto [ours, theirs] = a.tcp_pair();
    ASSERT_TRUE(a.storage->attach_connection(88, "dev", {make_stream(ours), ip("127.0.0.1")}));
    start({.port = 9});
    auto multicast = a.storage->multicast_discovery_sender();
    auto ping = a.storage->ping_discovery_sender();
    (void)multicast.send(ip("127.0.0.5"));  // this device's own announcement
    (void)ping.send(asio::ip::make_address_v4("127.0.0.6"));
    (void)multicast.send(ip("127.0.0.1"));
    (void)multicast.send(ip("127.0.0.9"));
    (void)ping.send(asio::ip::make_address_v4("127.0.0.9"));
    ASSERT_TRUE(wait_until([&] { return log.count("trace [approve][127.0.0.9] start") == 2; }));
    EXPECT_EQ(log.count_prefix("trace [approve]["), log.count_prefix("trace [approve][127.0.0.9]"));
    EXPECT_EQ(log.count_prefix("trace [approve][127.0.0.9] start"), 2u);
}

// The own address is read for each candidate: after this device moved to another address, its
// new address is not dialled, and a device that now holds the old one is approved.
TEST_F(Approval, OwnAddressIsReadForEachCandidate) {
    ProcessLog log;
    const std::uint16_t port = serve_b("127.0.0.5", 0);
    start({.port = port});
    a.storage->set_current_interface(NetworkInterface{
        "lo", NetworkInterfaceType::Unknown, {asio::ip::make_address_v4("127.0.0.7"), 8}, {}});
    auto multicast = a.storage->multicast_discovery_sender();
    (void)multicast.send(ip("127.0.0.7"));  // this device's own announcement, at its new address
    (void)multicast.send(ip("127.0.0.5"));
    EXPECT_TRUE(wait_until([&] {
        auto device = a.storage->device_by_id(2002);
        return device && device->connection;
    }));
    EXPECT_EQ(log.count_prefix("trace [approve][127.0.0.7]"), 0u);
}

// 150 candidates that take the connection and never answer: at most 100 are dialled at once,
// each gives its place back at its time limit, and a real device behind them is approved.
TEST_F(Approval, HungCandidatesDoNotStopDiscovery) {
    ProcessLog log;
    service::api::testing::SilentListeners silent({"127.0.0.2"});
    serve_b("127.0.0.3", silent.port());
    start({.port = silent.port(),
           .max_in_flight = 100,
           .approval_timeout = std::chrono::milliseconds(1500)});
    auto multicast = a.storage->multicast_discovery_sender();
    for (int i = 0; i < 120; ++i) (void)multicast.send(ip("127.0.0.2"));
    (void)multicast.send(ip("127.0.0.3"));

    ASSERT_TRUE(wait_until([&] { return log.count("trace [approve][127.0.0.2] start") >= 100; }));
    // The 101st starts only when one of the first hundred has reached its limit.
    EXPECT_EQ(log.count("trace [approve][127.0.0.2] start"), 100u);
    EXPECT_TRUE(wait_until(
        [&] {
            auto device = a.storage->device_by_id(2002);
            return device && device->connection;
        },
        std::chrono::seconds(20)));
    EXPECT_TRUE(log.has("trace [approve][127.0.0.3][b] connected via api2"));
    EXPECT_EQ(log.count("trace [approve][127.0.0.2] start"), 120u);
}

}  // namespace
}  // namespace tavirin::process
