// A connection that our own listener accepted reaches the peer server, and every call on it
// sees the caller's own address.

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include "api.grpc.pb.h"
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
    asio::thread_pool pool(2);
    auto server = PeerServer::start(pool.get_executor(), echo_caller);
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
    pool.join();
}

}  // namespace
}  // namespace tavirin::service::api
