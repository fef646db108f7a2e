// A connection that our own listener accepted reaches the peer server, and every call on it
// sees the caller's own address.

#include <gtest/gtest.h>

#include <thread>

#include "api.grpc.pb.h"
#include "async/children.hpp"
#include "async/runtime.hpp"
#include "async/signal.hpp"
#include "backend/async/probe.hpp"
#include "core/proto_codec.hpp"
#include "service/api/peer_address.hpp"
#include "service/api/peer_server.hpp"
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

TEST(SharedPort, HandedOverConnectionsKeepTheCallersAddress) {
    async::Runtime runtime(async::RuntimeOptions{.workers = 2});
    auto server = PeerServer::start(runtime.handle().executor(), echo_caller);
    ASSERT_TRUE(server.ok());
    {
        testing::TestListener listener(**server);
        for (const std::string from : {"127.0.0.2", "127.0.0.3", "127.0.0.2"}) {
            auto stub = testing::stub_from(from, listener.address(), listener.port());
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
            ::api::HelloRep reply;
            const grpc::Status status = stub->Hello(&context, ::api::HelloReq(), &reply);
            ASSERT_TRUE(status.ok()) << status.error_message();
            EXPECT_EQ(reply.name(), from);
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

}  // namespace
}  // namespace tavirin::service::api
