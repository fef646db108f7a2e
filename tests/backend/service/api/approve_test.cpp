// The greeting of a candidate between two endpoints.

#include "service/api/approve.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "api2/frame.hpp"
#include "async/task.hpp"
#include "core/tcp_stream.hpp"
#include "log_capture.hpp"
#include "service/api/client_channel.hpp"
#include "service/api/wire_ids.hpp"
#include "service_fixture.hpp"
#include "silent_listeners.hpp"
#include "stub_peer.hpp"

namespace tavirin::service::api {
namespace {

const DeviceId approver_id = 500;
const DeviceId other_id = absl::MakeUint128(9, 9);

// An api2 device that answers the greeting with the given id offset and device id.
class FakeApi2Device {
public:
    FakeApi2Device(testing::Device& runner, std::int64_t id_offset, DeviceId answer_id)
        : acceptor_(runner.runtime.handle().context(),
                    asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          serving_(async::spawn(runner.runtime.handle(), serve(id_offset, answer_id))) {}
    // The server uses the members: it must have ended before they go.
    ~FakeApi2Device() {
        serving_.abort();
        (void)serving_.wait();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> serve(std::int64_t id_offset, DeviceId answer_id) {
        for (;;) {
            auto [error, socket] =
                co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
            if (error) co_return;
            auto stream = std::make_shared<Stream>(
                make_stream(std::make_shared<TcpStream>(std::move(socket), nullptr)));
            auto greeting = co_await api2::recv_msg(stream->reader);
            if (!greeting.ok()) continue;  // Hello of the fallback: not api2
            api2::Msg answer;
            answer.set_id(greeting->id() + static_cast<std::uint64_t>(id_offset));
            *answer.mutable_open_control_rep()->mutable_device_id() = id_to_proto(answer_id);
            answer.mutable_open_control_rep()->set_device_name("tablet");
            (void)co_await api2::send_msg(stream->writer, answer);
            kept_.push_back(stream);
        }
    }

    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<Stream>> kept_;
    async::Task<void> serving_;
};

TEST(Approve, Outcomes) {
    testing::Device device(approver_id, "me", false);
    const auto loopback = asio::ip::make_address("127.0.0.1");
    auto run = [&](std::uint16_t port) {
        device.run_void(approve(loopback, approver_id, device.storage, port));
    };

    {
        SCOPED_TRACE("refused connection");
        testing::LogCapture log;
        std::uint16_t closed = 0;
        {
            testing::SilentListeners probe({"127.0.0.1"});
            closed = probe.port();
        }
        run(closed);
        EXPECT_EQ(log.count("[approve][127.0.0.1] start"), 1u);
        EXPECT_EQ(log.count("[approve][127.0.0.1] tcp connect failed, "), 1u);
        EXPECT_EQ(log.count("not a peer"), 0u);
    }
    {
        SCOPED_TRACE("answer under another id");
        testing::LogCapture log;
        FakeApi2Device wrong(device, 1, other_id);
        run(wrong.port());
        EXPECT_EQ(log.count("[approve][127.0.0.1] not a peer"), 1u);
        EXPECT_FALSE(device.storage->device_by_id(other_id));
    }
    {
        SCOPED_TRACE("peer service only");
        testing::StubPeer peer("127.0.0.1");
        peer.on_hello = [](const auto&, ::api::HelloRep* rep) {
            *rep->mutable_id() = id_to_proto(77);
            rep->set_name("old");
            return grpc::Status::OK;
        };
        run(peer.port());
        EXPECT_EQ(storage_peers_snapshot(*device.storage),
                  (std::vector<Peer>{{77, "old", loopback}}));
    }
    {
        SCOPED_TRACE("our own id");
        FakeApi2Device me(device, 0, approver_id);
        run(me.port());
        EXPECT_FALSE(device.storage->device_by_id(approver_id));
    }
    {
        SCOPED_TRACE("api2 device");
        FakeApi2Device tablet(device, 0, other_id);
        run(tablet.port());
        const auto known = device.storage->device_by_id(other_id);
        ASSERT_TRUE(known);
        EXPECT_EQ(known->name, "tablet");
        EXPECT_TRUE(known->connection);
    }
}

TEST(Approve, SilentCandidateEndsWithinItsBound) {
    testing::Device device(approver_id, "me", false);
    testing::SilentListeners mute({"127.0.0.1"});
    testing::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    device.run_void(
        approve(asio::ip::make_address("127.0.0.1"), approver_id, device.storage, mute.port()));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, greeting_answer_timeout + connect_timeout + std::chrono::seconds(5));
    EXPECT_EQ(log.count("not a peer"), 1u);
}

}  // namespace
}  // namespace tavirin::service::api
