// The client's file stream when the receiver stops taking requests: a sender that waits for
// room in the full request queue wakes once the call ends, and hears that nothing will take its
// request.

#include "service/api/send_file_call.hpp"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "service/api/api_client.hpp"
#include "support/wait.hpp"

namespace tavirin::service::api {
namespace {

using test_support::wait_until;

// A receiver that answers the stream's headers, then reads nothing until it is told to end the
// call with `ending`.
class MuteReceiver final : public ::api::Api::Service {
public:
    explicit MuteReceiver(grpc::Status ending) : ending_(std::move(ending)) {
        grpc::ServerBuilder builder;
        builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
        // The stream's window stays as small as it starts: the requests it reads nothing of
        // soon stop the writes, and the queue behind them fills.
        builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(this);
        server_ = builder.BuildAndStart();
    }
    ~MuteReceiver() override {
        end_call();
        server_->Shutdown(std::chrono::system_clock::now());
    }

    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
    void end_call() {
        if (!ended_.exchange(true)) release_.set_value();
    }

    grpc::Status SendFile(
        grpc::ServerContext*,
        grpc::ServerReaderWriter<::api::SendFileRep, ::api::SendFileReq>* stream) override {
        stream->SendInitialMetadata();
        release_.get_future().wait();
        return ending_;
    }

private:
    grpc::Status ending_;
    std::promise<void> release_;
    std::atomic<bool> ended_{false};
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
};

asio::awaitable<CallResult<std::unique_ptr<SendFileCall>>> open_call(std::uint16_t port) {
    auto client = co_await ApiClient::connect(asio::ip::make_address("127.0.0.1"), port);
    if (!client) co_return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no connection");
    co_return co_await client->send_file();
}

// Sends chunks until the call refuses one, counting those it queued.
asio::awaitable<void> send_until_refused(SendFileCall& call, std::atomic<std::size_t>& queued,
                                         std::atomic<bool>& refused) {
    for (;;) {
        ::api::SendFileReq chunk;
        chunk.set_chunk(std::string(16 * 1024, 'x'));
        const bool taken = co_await call.send(std::move(chunk));
        if (!taken) break;
        ++queued;
    }
    refused = true;
}

// The call object goes on the runtime, as a send's does.
asio::awaitable<void> drop(std::unique_ptr<SendFileCall> call) {
    call.reset();
    co_return;
}

TEST(SendFileCall, ASenderWaitingForRoomWakesWhenTheCallEnds) {
    // Whichever way the receiver ends the call: with an error, or as if it were done.
    for (const grpc::Status& ending :
         {grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"), grpc::Status::OK}) {
        SCOPED_TRACE(ending.error_message());
        async::Runtime runtime(async::RuntimeOptions{.workers = 2});
        MuteReceiver receiver(ending);
        auto opened = async::block_on(runtime.handle(), open_call(receiver.port()));
        ASSERT_TRUE(opened.ok());
        ASSERT_TRUE(opened->ok());
        std::unique_ptr<SendFileCall> call = std::move(opened->value());

        std::atomic<std::size_t> queued{0};
        std::atomic<bool> woken{false};
        auto sender = async::spawn(runtime.handle(), send_until_refused(*call, queued, woken));
        // The queue is full once it holds its length: the sender waits for room from then on.
        ASSERT_TRUE(wait_until([&] { return queued >= send_file_queue_len; }));
        EXPECT_FALSE(woken);

        receiver.end_call();
        EXPECT_TRUE(wait_until([&] { return woken.load(); }))
            << "the sender still waits for room in a call that has ended";
        EXPECT_TRUE(call->requests_gone());
        sender.abort();
        EXPECT_TRUE(async::block_on(runtime.handle(), drop(std::move(call))).ok());
    }
}

}  // namespace
}  // namespace tavirin::service::api
