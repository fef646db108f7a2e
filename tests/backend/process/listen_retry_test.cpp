// A round's listener while its address cannot be bound.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "process/peer_rounds.hpp"
#include "process_fixture.hpp"

namespace tavirin::process {
namespace {

using testing::ProcessLog;
using testing::TestDevice;
using testing::wait_until;

// Another program holds the address: the listener keeps trying, says so once within the
// minute, and takes the address as soon as it is free.
TEST(ListenOnPeerPort, KeepsTryingATakenAddressAndReportsItOnce) {
    // The listener's lines go under "tavirin", the intake's under "tavirin::process".
    ProcessLog log({{"tavirin", spdlog::level::trace}});
    TestDevice device(1, "desk");
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    asio::ip::tcp::acceptor taken(device.rt().context(), {loopback, 0});
    const std::uint16_t port = taken.local_endpoint().port();
    auto [api1_tx, api1_rx] = make_connection_queue();
    auto [api2_tx, api2_rx] = make_connection_queue();
    device.start(listen_on_peer_port(api1_tx, api2_tx, device.storage->peer_sockets(), loopback,
                                     port, {.interval = std::chrono::milliseconds(5)}));

    const std::string attempt = fmt::format("trace listening on 127.0.0.1:{}", port);
    ASSERT_TRUE(wait_until([&] { return log.count(attempt) >= 20; }));
    EXPECT_EQ(log.count_prefix(fmt::format("error failed to listen on 127.0.0.1:{}, ", port)), 1u);

    taken.close();
    asio::io_context client_context;
    EXPECT_TRUE(wait_until([&] {
        asio::ip::tcp::socket client(client_context);
        std::error_code error;
        client.connect({loopback, port}, error);
        return !error;
    })) << "the listener binds once the address is free";
}

}  // namespace
}  // namespace tavirin::process
