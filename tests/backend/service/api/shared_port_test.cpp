// A connection that our own listener accepted reaches the peer server, and every call on it
// sees the caller's own address.

#include <gtest/gtest.h>

#include <asio/write.hpp>
#include <functional>
#include <thread>
#include <vector>

#include "api.grpc.pb.h"
#include "async/children.hpp"
#include "async/runtime.hpp"
#include "async/signal.hpp"
#include "backend/async/probe.hpp"
#include "core/proto_codec.hpp"
#include "service/api/peer_address.hpp"
#include "service/api/peer_port.hpp"
#include "service/api/peer_server.hpp"
#include "support/socket_end.hpp"
#include "support/wait.hpp"
#include "test_client.hpp"
#include "test_listener.hpp"

namespace tavirin::service::api {
namespace {

// Answers every call with a HelloRep whose name is the caller's address.
asio::awaitable<void> echo_caller(std::shared_ptr<ServerCall> call) {
    while (co_await call->read()) {
    }
    ::api::HelloRep reply;
    const auto caller = caller_address(call->peer());
    reply.set_name(caller ? caller->to_string() : "unknown: " + call->peer());
    std::string bytes;
    encode(reply, bytes);
    call->write_and_finish(std::move(bytes), grpc::Status::OK);
}

// A Hello call and its answer: with echo_caller, the name is the caller's address.
struct HelloCall {
    grpc::Status status;
    ::api::HelloRep reply;
};

HelloCall hello(::api::Api::Stub& stub) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    HelloCall call;
    call.status = stub.Hello(&context, ::api::HelloReq(), &call.reply);
    return call;
}

TEST(SharedPort, HandedOverConnectionsKeepTheCallersAddress) {
    async::Runtime runtime(async::RuntimeOptions{.workers = 2});
    auto server = PeerServer::start(runtime.handle().executor(), echo_caller);
    ASSERT_TRUE(server.ok());
    {
        testing::TestListener listener(**server);
        for (const std::string from : {"127.0.0.2", "127.0.0.3", "127.0.0.2"}) {
            auto stub = testing::stub_from(from, listener.address(), listener.port());
            const HelloCall call = hello(*stub);
            ASSERT_TRUE(call.status.ok()) << call.status.error_message();
            EXPECT_EQ(call.reply.name(), from);
        }
    }
    (*server)->shutdown();
}

// A call runs as a task: the peer's cancel aborts it, and with it a child it started.
TEST(SharedPort, CancelledCallTakesItsChildWithIt) {
    using async::testing::Probe;
    struct Probes {
        Probe armed, ended;
    } probes;
    auto child = [](async::Signal ready, Probe* ended) -> asio::awaitable<void> {
        async::testing::ExitGuard guard(*ended);
        ready.fire();
        co_await async::Signal().wait();
    };
    auto route = [&probes, child](std::shared_ptr<ServerCall>) -> asio::awaitable<void> {
        async::Children children;
        async::Signal ready;
        (void)children.spawn(child(ready, &probes.ended));
        co_await ready.wait();
        probes.armed.hit();
        co_await async::Signal().wait();
    };
    async::Runtime runtime(async::RuntimeOptions{.workers = 2});
    auto server = PeerServer::start(runtime.handle().executor(), route);
    ASSERT_TRUE(server.ok());
    {
        testing::TestListener listener(**server);
        auto stub = testing::stub_from("127.0.0.2", listener.address(), listener.port());
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        grpc::Status status;
        std::thread caller([&] {
            ::api::HelloRep reply;
            status = stub->Hello(&context, ::api::HelloReq(), &reply);
        });
        EXPECT_TRUE(probes.armed.wait_for(1));
        EXPECT_EQ(probes.ended.count(), 0);
        context.TryCancel();
        caller.join();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
        EXPECT_TRUE(probes.ended.wait_for(1));
    }
    (*server)->shutdown();
}

// ---- connections held by the peer server

// A host that sends the whole HTTP/2 preface and then nothing more.
struct PrefaceFlood {
    void dial(const testing::TestListener& listener, int count,
              const std::string& from = "127.0.0.1") {
        for (int i = 0; i < count; ++i) {
            sockets.emplace_back(context);
            sockets.back().open(asio::ip::tcp::v4());
            sockets.back().bind({asio::ip::make_address(from), 0});
            sockets.back().connect({listener.address(), listener.port()});
            asio::write(sockets.back(),
                        asio::buffer(http2_client_preface.data(), http2_client_preface.size()));
        }
    }
    int closed() {
        int n = 0;
        for (auto& socket : sockets)
            n += test_support::ended_by_other_end(socket.native_handle()) ? 1 : 0;
        return n;
    }
    asio::io_context context;
    std::vector<asio::ip::tcp::socket> sockets;
};

// The bound of the HeldConnections tests, and how many connections a flood opens past it.
constexpr std::size_t held_bound = 8;
constexpr int flooded = 40;

// A peer server that holds at most `held_bound` connections and gives each one's handshake all
// the time a test takes.
Result<std::unique_ptr<PeerServer>> start_bounded(async::Runtime& runtime) {
    return PeerServer::start(
        runtime.handle().executor(), echo_caller,
        {.max_connections = held_bound, .handshake_timeout = std::chrono::seconds(120)});
}

// Past the bound, the oldest connection that never carried a call makes room: a flood of
// silent prefaces only pushes out its own connections. A peer's connection that carries calls
// stays (its channel, made over one socket, cannot dial again), and a peer that comes during
// the flood is served.
TEST(HeldConnections, AFloodOfPrefacesHoldsNoMoreThanTheBound) {
    async::Runtime runtime(async::RuntimeOptions{.workers = 2});
    auto server = start_bounded(runtime);
    ASSERT_TRUE(server.ok());
    {
        testing::TestListener listener(**server);
        auto phone = testing::stub_from("127.0.0.2", listener.address(), listener.port());
        ASSERT_TRUE(hello(*phone).status.ok());

        PrefaceFlood flood;
        flood.dial(listener, flooded);
        EXPECT_TRUE(test_support::wait_until(
            [&] { return flood.closed() == flooded - int(held_bound) + 1; },
            std::chrono::seconds(20)))
            << flood.closed() << " of the flood closed";
        EXPECT_EQ((*server)->connections_held(), held_bound);

        const grpc::Status again = hello(*phone).status;
        EXPECT_TRUE(again.ok()) << again.error_message();
        auto tablet = testing::stub_from("127.0.0.4", listener.address(), listener.port());
        const grpc::Status newcomer = hello(*tablet).status;
        EXPECT_TRUE(newcomer.ok()) << newcomer.error_message();
        EXPECT_EQ(flood.closed(), flooded - int(held_bound) + 2);
    }
    (*server)->shutdown();
}

// A peer whose first call comes a little after its preface keeps its place while another host
// floods the port faster than that: the address with the most connections without a call
// gives up its oldest.
TEST(HeldConnections, APeerBeforeItsFirstCallOutlastsAFloodFromAnotherHost) {
    async::Runtime runtime(async::RuntimeOptions{.workers = 2});
    auto server = start_bounded(runtime);
    ASSERT_TRUE(server.ok());
    {
        testing::TestListener listener(**server);
        PrefaceFlood peer;
        peer.dial(listener, 1, "127.0.0.5");
        ASSERT_TRUE(test_support::wait_until([&] { return (*server)->connections_held() == 1; }));

        PrefaceFlood flood;
        flood.dial(listener, flooded, "127.0.0.3");
        EXPECT_TRUE(test_support::wait_until(
            [&] { return flood.closed() + peer.closed() == flooded - int(held_bound) + 1; },
            std::chrono::seconds(20)));
        EXPECT_EQ(peer.closed(), 0);
    }
    (*server)->shutdown();
}

// A host whose connections all carry calls cannot keep a peer out either: once every held
// connection has carried a call, the host with the most gives up its oldest.
TEST(HeldConnections, AFloodOfCallsMakesRoomForAPeer) {
    async::Runtime runtime(async::RuntimeOptions{.workers = 2});
    auto server = start_bounded(runtime);
    ASSERT_TRUE(server.ok());
    {
        testing::TestListener listener(**server);
        auto phone = testing::stub_from("127.0.0.2", listener.address(), listener.port());
        ASSERT_TRUE(hello(*phone).status.ok());
        std::vector<std::unique_ptr<::api::Api::Stub>> flood;
        for (std::size_t i = 0; i + 1 < held_bound; ++i) {
            flood.push_back(testing::stub_from("127.0.0.3", listener.address(), listener.port()));
            ASSERT_TRUE(hello(*flood.back()).status.ok());
        }
        ASSERT_EQ((*server)->connections_held(), held_bound);

        // Each of these channels is one socket: a closed connection fails its call for good.
        auto tablet = testing::stub_from("127.0.0.4", listener.address(), listener.port());
        const grpc::Status newcomer = hello(*tablet).status;
        EXPECT_TRUE(newcomer.ok()) << newcomer.error_message();
        EXPECT_TRUE(hello(*phone).status.ok());
        EXPECT_FALSE(hello(*flood.front()).status.ok());
        for (std::size_t i = 1; i < flood.size(); ++i)
            EXPECT_TRUE(hello(*flood[i]).status.ok()) << i;
    }
    (*server)->shutdown();
}

// The address that holds the most gives up a connection first, whatever the others carried: a
// host whose connections all made a call cannot push out a peer that has only sent its preface.
TEST(HeldConnections, AFloodWithCallsLosesItsOwnBeforeAPeerWithoutACallYet) {
    async::Runtime runtime(async::RuntimeOptions{.workers = 2});
    auto server = start_bounded(runtime);
    ASSERT_TRUE(server.ok());
    {
        testing::TestListener listener(**server);
        std::vector<std::unique_ptr<::api::Api::Stub>> flood;
        for (std::size_t i = 0; i + 1 < held_bound; ++i) {
            flood.push_back(testing::stub_from("127.0.0.3", listener.address(), listener.port()));
            ASSERT_TRUE(hello(*flood.back()).status.ok());
        }
        PrefaceFlood peer;
        peer.dial(listener, 1, "127.0.0.5");
        ASSERT_TRUE(
            test_support::wait_until([&] { return (*server)->connections_held() == held_bound; }));

        auto more = testing::stub_from("127.0.0.3", listener.address(), listener.port());
        EXPECT_TRUE(hello(*more).status.ok());
        EXPECT_EQ(peer.closed(), 0);
        EXPECT_FALSE(hello(*flood.front()).status.ok());
        for (std::size_t i = 1; i < flood.size(); ++i)
            EXPECT_TRUE(hello(*flood[i]).status.ok()) << i;
    }
    (*server)->shutdown();
}

// A connection that sends its preface but no settings is closed by gRPC once the handshake
// limit ends, and the count sees it go: the watch keeps no connection open.
TEST(HeldConnections, APrefaceWithoutSettingsEndsAtTheHandshakeLimit) {
    async::Runtime runtime(async::RuntimeOptions{.workers = 2});
    auto server = PeerServer::start(runtime.handle().executor(), echo_caller,
                                    {.handshake_timeout = std::chrono::milliseconds(300)});
    ASSERT_TRUE(server.ok());
    {
        testing::TestListener listener(**server);
        PrefaceFlood flood;
        flood.dial(listener, 3);
        EXPECT_TRUE(test_support::wait_until([&] { return flood.closed() == 3; }));
        EXPECT_TRUE(test_support::wait_until([&] { return (*server)->connections_held() == 0; }));
    }
    (*server)->shutdown();
}

}  // namespace
}  // namespace tavirin::service::api
