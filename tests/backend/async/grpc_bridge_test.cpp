/*
 * Runs a real gRPC server and client over loopback to check that calls and coroutines end
 * together. A client coroutine goes through call(), the service's handlers through serve_unary()
 * and serve_stream(), and the streaming tests read with gRPC's blocking client instead. The
 * handlers run on the fixture's runtime and report their progress on probes in the service, which
 * the test's thread waits on. A test that cancels first waits until the handler has got far
 * enough, since a call cancelled earlier might leave nothing to observe.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "async/children.hpp"
#include "async/grpc_client.hpp"
#include "async/grpc_server.hpp"
#include "async/signal.hpp"
#include "async/task.hpp"
#include "bridge_test.grpc.pb.h"
#include "probe.hpp"

namespace tavirin::async {
namespace {

using bridge_test::Ask;
using bridge_test::Item;
using testing::ExitGuard;
using testing::Probe;

// A child of a call: waits until it is aborted; `ready` fires once its guard is armed.
asio::awaitable<void> child(Signal ready, Probe* ended) {
    ExitGuard guard(*ended);
    ready.fire();
    // Nobody else holds this signal, so it never fires and only an abort ends the wait.
    co_await Signal().wait();
}

// The request's mode picks how Echo behaves: 0 answers count + 1, 1 hangs until aborted, 2 hangs
// with a spawned child. Count streams the indexes from 0 up to count - 1.
class ProbeService final : public bridge_test::Probe::CallbackService {
public:
    explicit ProbeService(Handle runtime) : runtime_(runtime) {}

    Probe started, ended, child_armed, child_ended;
    // Atomic because the handler updates them on a runtime worker while the test reads them from
    // its own thread.
    std::atomic<int> produced{0}, written{0}, most_ahead{0};

    grpc::ServerUnaryReactor* Echo(grpc::CallbackServerContext*, const Ask* ask,
                                   Item* item) override {
        return serve_unary(runtime_, [this, ask, item]() -> asio::awaitable<grpc::Status> {
            // Armed before `started` is hit, so a test that has seen the start can rely on `ended`
            // counting, also when the coroutine is aborted.
            ExitGuard guard(ended);
            started.hit();
            if (ask->mode() == 1) co_await Signal().wait();
            if (ask->mode() == 2) {
                // Lives in the handler's frame, so aborting the handler destroys it, and the child
                // goes with it.
                Children children;
                Signal ready;
                (void)children.spawn(child(ready, &child_ended));
                // Without this wait the test could cancel before the child has armed its guard,
                // and `child_ended` would never count.
                co_await ready.wait();
                child_armed.hit();
                co_await Signal().wait();
            }
            item->set_index(ask->count() + 1);
            co_return grpc::Status::OK;
        });
    }

    grpc::ServerWriteReactor<Item>* Count(grpc::CallbackServerContext*, const Ask* ask) override {
        return serve_stream<Item>(
            runtime_,
            [this, count = ask->count()](StreamWriter<Item> out) -> asio::awaitable<grpc::Status> {
                ExitGuard guard(ended);
                started.hit();
                for (int i = 0; i < count; ++i) {
                    Item item;
                    item.set_index(i);
                    // Counts items made but not yet written: item 0 gives 1 - 0, item 1 gives 2 -
                    // 1. A producer that ran on without waiting for its write would reach 2.
                    int ahead = ++produced - written.load();
                    if (ahead > most_ahead) most_ahead = ahead;
                    bool taken = co_await out.write(std::move(item));
                    if (!taken) co_return grpc::Status::CANCELLED;
                    ++written;
                }
                co_return grpc::Status::OK;
            });
    }

private:
    Handle runtime_;
};

class GrpcBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        grpc::ServerBuilder builder;
        // Keeps the port to this server alone, so no other process can bind it too and receive its
        // calls.
        builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
        // Port 0 lets the system pick a free one; BuildAndStart() stores the choice in `port_`.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(&service_);
        server_ = builder.BuildAndStart();
        ASSERT_TRUE(server_);
        ASSERT_NE(port_, 0);
        grpc::ChannelArguments args;
        // A proxy set in the environment must not catch the loopback connection.
        args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
        channel_ = grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(port_),
                                             grpc::InsecureChannelCredentials(), args);
        stub_ = bridge_test::Probe::NewStub(channel_);
    }
    void TearDown() override {
        // Calls still open after three seconds are cancelled, so a hanging handler can't block the
        // teardown for good.
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(3));
        server_->Wait();
    }

    // The order matters: members go in reverse, so the server is destroyed before the service it
    // calls, and the runtime that both handlers run on goes last.
    Runtime rt_{RuntimeOptions{.workers = 3, .blocking_threads = 1}};
    ProbeService service_{rt_.handle()};
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<bridge_test::Probe::Stub> stub_;
};

// Gives the item's index, or the negated status code on failure, so CANCELLED (1) comes out as -1.
// The context, request and response live in this frame because gRPC uses them until the call is
// done.
asio::awaitable<int> echo(bridge_test::Probe::Stub* stub, int count, int mode) {
    grpc::ClientContext ctx;
    Ask ask;
    ask.set_count(count);
    ask.set_mode(mode);
    Item item;
    grpc::Status status = co_await call(
        ctx, [&](auto done) { stub->async()->Echo(&ctx, &ask, &item, std::move(done)); });
    co_return status.ok() ? item.index() : -static_cast<int>(status.error_code());
}

TEST_F(GrpcBridgeTest, UnaryCallThroughBothBridges) {
    auto answer = block_on(rt_.handle(), echo(stub_.get(), 41, 0));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, 42);
    EXPECT_TRUE(service_.ended.wait_for(1));
}

// Aborting the client's task cancels the call; the server's coroutine is aborted in turn and its
// guard runs once.
TEST_F(GrpcBridgeTest, AbortedClientCancelsServerCoroutine) {
    auto client = spawn(rt_.handle(), echo(stub_.get(), 1, 1));
    ASSERT_TRUE(service_.started.wait_for(1));
    client.abort();
    EXPECT_EQ(client.wait().error(), make_error_code(Errc::task_cancelled));
    EXPECT_TRUE(service_.ended.wait_for(1));
    EXPECT_EQ(service_.ended.count(), 1);
}

// A child that a handler spawned goes with the call when the client cancels it.
TEST_F(GrpcBridgeTest, ChildOfAHandlerIsAbortedWithItsCall) {
    auto client = spawn(rt_.handle(), echo(stub_.get(), 1, 2));
    ASSERT_TRUE(service_.child_armed.wait_for(1));
    // Still 0 before the abort, so the count of 1 below must come from the cancelled call.
    EXPECT_EQ(service_.child_ended.count(), 0);
    client.abort();
    EXPECT_EQ(client.wait().error(), make_error_code(Errc::task_cancelled));
    EXPECT_TRUE(service_.ended.wait_for(1));
    EXPECT_TRUE(service_.child_ended.wait_for(1));
    EXPECT_EQ(service_.child_ended.count(), 1);
}

TEST_F(GrpcBridgeTest, StreamDeliversEveryItemInOrder) {
    grpc::ClientContext ctx;
    Ask ask;
    ask.set_count(50);
    auto reader = stub_->Count(&ctx, ask);
    Item item;
    int next = 0;
    while (reader->Read(&item)) EXPECT_EQ(item.index(), next++);
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(next, 50);
    EXPECT_TRUE(service_.ended.wait_for(1));
    // Pull-driven: item k+1 is produced only after item k was written.
    EXPECT_EQ(service_.most_ahead.load(), 1);
}

TEST_F(GrpcBridgeTest, ClientCancelInTheMiddleOfAStream) {
    // Far more than the test could read, so the stream can end only by the cancel.
    constexpr int endless = 1'000'000'000;
    grpc::ClientContext ctx;
    Ask ask;
    ask.set_count(endless);
    auto reader = stub_->Count(&ctx, ask);
    Item item;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(reader->Read(&item));
        EXPECT_EQ(item.index(), i);
    }
    ctx.TryCancel();
    // Items already under way may still arrive after the cancel; Read() must answer false before
    // Finish() is called.
    while (reader->Read(&item)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(service_.ended.wait_for(1));
    EXPECT_EQ(service_.ended.count(), 1);
    EXPECT_LT(service_.produced.load(), endless);
    EXPECT_EQ(service_.most_ahead.load(), 1);
}

}  // namespace
}  // namespace tavirin::async
