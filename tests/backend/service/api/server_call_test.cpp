// ServerCall as a handler sees it: how a request stream ends.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <future>

#include "async/runtime.hpp"
#include "service/api/peer_server.hpp"
#include "test_client.hpp"
#include "test_listener.hpp"

namespace tavirin::service::api {
namespace {

// Drives one SendFile stream per ending against a PeerServer on loopback and checks that the
// server side can tell a cancelled stream from one the client closed normally. The route starts
// read_twice, which reports to the test thread through two promises and to the waiting handler
// through a channel. The test ends the stream only after the first promise is set, so it is the
// second read that meets the end.
struct Ending {
    bool read_ended = false;
    bool broken = false;
};

using Done = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

// Reads twice; tells when the first message is in and how the second read ended.
asio::awaitable<void> read_twice(std::shared_ptr<ServerCall> call, std::promise<void>* first_read,
                                 std::promise<Ending>* ending, std::shared_ptr<Done> done) {
    auto first = co_await call->read();
    EXPECT_TRUE(first.has_value());
    first_read->set_value();
    auto second = co_await call->read();
    // An empty read alone does not tell the endings apart, so read_broken() is asked after it: a
    // cancel should give {true, true}, WritesDone {true, false}.
    ending->set_value(Ending{!second.has_value(), call->read_broken()});
    done->try_send(std::error_code(), true);
}

TEST(ServerCall, ReadTellsABrokenStreamFromTheClientsEnd) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "client cancels" : "client ends its side");
        async::Runtime runtime{async::RuntimeOptions{.workers = 2}};
        std::promise<void> first_read;
        std::promise<Ending> ending;
        // The reads run on a coroutine of their own, which the call's cancellation does not
        // reach; the handler waits for it without being cancellable itself.
        CallRoute route = [&](std::shared_ptr<ServerCall> call) -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            // Room for one value lets try_send succeed before the handler has reached
            // async_receive; with no room that signal would be lost and the handler would wait on.
            auto done = std::make_shared<Done>(executor, 1);
            // The promises go as plain pointers to locals of the loop body, so they must outlive
            // the reads.
            asio::co_spawn(executor, read_twice(call, &first_read, &ending, done), asio::detached);
            co_await done->async_receive(
                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        };
        auto server = std::move(PeerServer::start(runtime.handle().executor(), route).value());
        testing::TestListener listener(*server);

        auto stub = testing::stub_from("127.0.0.1", listener.address(), listener.port());
        grpc::ClientContext context;
        auto stream = stub->SendFile(&context);
        ::api::SendFileReq meta;
        meta.mutable_meta()->set_name("x");
        ASSERT_TRUE(stream->Write(meta));
        // Without this wait a cancel could overtake the message and end the first read instead.
        ASSERT_EQ(first_read.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);
        if (cancel) {
            context.TryCancel();
        } else {
            stream->WritesDone();
        }
        auto seen = ending.get_future();
        ASSERT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const Ending got = seen.get();
        EXPECT_TRUE(got.read_ended);
        EXPECT_EQ(got.broken, cancel);
        (void)stream->Finish();
        // The server goes first, while the runtime whose executor it uses still runs.
        server->shutdown();
        runtime.shutdown();
    }
}

}  // namespace
}  // namespace tavirin::service::api
