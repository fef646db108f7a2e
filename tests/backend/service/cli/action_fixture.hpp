#pragma once
// The control server with the devices that its action methods reach: a stub peer of the gRPC
// peer service on 127.0.0.1 (the handlers dial its port), api2 devices whose control
// connection ends in the test, and helpers for records and errors.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api2/link.hpp"
#include "backend/service/api/stub_peer.hpp"
#include "cli_fixture.hpp"
#include "core/stream.hpp"
#include "core/ta_error.hpp"
#include "core/tcp_stream.hpp"

namespace tavirin::service::cli::testing {

// Made before the control server, which must know the stub's port.
struct StubPeerHolder {
    api::testing::StubPeer peer{"127.0.0.1"};
};

class ActionTest : public StubPeerHolder, public CliTest {
protected:
    static constexpr DeviceId own_id = 7;

    ActionTest() : CliTest(peer.port()) {
        storage->set_own_id(own_id);
        storage->set_api2_link(api2::make_link(runtime.handle(), storage));
    }
    ~ActionTest() override {
        // The connections' readers end before the runtime goes.
        (void)storage->take_connections(std::nullopt);
        device_ends_.clear();
    }

public:
    // The stub peer as a peer of the gRPC peer service with this id (at `ip`, by default its own).
    void add_peer(DeviceId id, std::string ip = "127.0.0.1") {
        ASSERT_TRUE(storage->add_peer_if_unknown(Peer{id, "stub", asio::ip::make_address(ip)}));
    }
    // A known api2 device with a live control connection; the device's end stays open.
    void connect_api2(DeviceId id) {
        auto& context = runtime.handle().context();
        asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket ours(context);
        ours.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket theirs(context);
        acceptor.accept(theirs);
        auto attached = storage->attach_connection(
            id, "device",
            {make_stream(std::make_shared<TcpStream>(std::move(ours), nullptr)),
             asio::ip::make_address("127.0.0.1")});
        ASSERT_TRUE(attached.ok());
        device_ends_.push_back(
            make_stream(std::make_shared<TcpStream>(std::move(theirs), nullptr)));
    }
    // A known api2 device without a connection.
    void know_api2(DeviceId id) {
        connect_api2(id);
        (void)storage->take_connections(id);
    }

    static std::optional<TaError> error_of(const grpc::Status& status) {
        if (status.ok()) return std::nullopt;
        return error_from_status(status);
    }

private:
    std::vector<Stream> device_ends_;
};

}  // namespace tavirin::service::cli::testing
