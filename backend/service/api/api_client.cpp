/*
 * Makes the calls of a peer's gRPC Api service awaitable from asio coroutines. A client comes out
 * of connect only once its channel is connected. Each unary method then wraps its request in a
 * start function and hands that to unary_call, which supplies the context, the reply and the done
 * callback; the status gRPC reports goes through done. File sending takes a separate path through
 * SendFileCall.
 */
#include "service/api/api_client.hpp"

#include "service/api/callback_queue.hpp"
#include "service/api/send_file_call.hpp"
#include "service/api/unary_call.hpp"

namespace tavirin::service::api {

// The stub is built from the member, since the parameter has been moved from by then; channel_
// must therefore stay declared before stub_ in the class.
ApiClient::ApiClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(::api::Api::NewStub(channel_)) {}

asio::awaitable<Result<ApiClient>> ApiClient::connect(const asio::ip::address& ip,
                                                      std::uint16_t port,
                                                      std::chrono::milliseconds timeout) {
    hold_callback_queue();
    auto channel = peer_channel(ip, port);
    // On failure the error is handed on and no client is made; the local reference to the channel
    // goes with the coroutine.
    if (auto connected = co_await connect_channel(*channel, timeout); !connected) {
        co_return std::move(connected).error();
    }
    co_return ApiClient(std::move(channel));
}

// Each call keeps the stub (and so the channel) and its request alive until gRPC has
// completed it.
asio::awaitable<CallResult<::api::HelloRep>> ApiClient::hello(::api::HelloReq request,
                                                              Deadline deadline) {
    // An asio coroutine first runs when awaited and reads stub_ then, so the client must still
    // exist at that point; afterwards the captured copy is enough.
    StartUnary<::api::HelloRep> start =
        [stub = stub_, request = std::make_shared<decltype(request)>(std::move(request))](
            auto* context, auto* reply, auto done) {
            // gRPC gets only a raw pointer to the request. The callback's own shared reference
            // keeps that address valid even if the start function is destroyed first.
            stub->async()->Hello(context, request.get(), reply,
                                 [request, done = std::move(done)](grpc::Status status) {
                                     done(std::move(status));
                                 });
        };
    // A named local: gcc 12 destroys lambda temporaries of a co_await expression twice.
    co_return co_await unary_call<::api::HelloRep>(std::move(start), deadline);
}

asio::awaitable<CallResult<::api::ByeRep>> ApiClient::bye(::api::ByeReq request,
                                                          Deadline deadline) {
    // Inside the capture, decltype(request) still names the parameter, so the shared object is a
    // plain ByeReq.
    StartUnary<::api::ByeRep> start =
        [stub = stub_, request = std::make_shared<decltype(request)>(std::move(request))](
            auto* context, auto* reply, auto done) {
            stub->async()->Bye(context, request.get(), reply,
                               [request, done = std::move(done)](grpc::Status status) {
                                   done(std::move(status));
                               });
        };
    // A named local: gcc 12 destroys lambda temporaries of a co_await expression twice.
    co_return co_await unary_call<::api::ByeRep>(std::move(start), deadline);
}

asio::awaitable<CallResult<::api::SendMessageRep>> ApiClient::send_message(
    ::api::SendMessageReq request, Deadline deadline) {
    StartUnary<::api::SendMessageRep> start =
        [stub = stub_, request = std::make_shared<decltype(request)>(std::move(request))](
            auto* context, auto* reply, auto done) {
            stub->async()->SendMessage(context, request.get(), reply,
                                       [request, done = std::move(done)](grpc::Status status) {
                                           done(std::move(status));
                                       });
        };
    // A named local: gcc 12 destroys lambda temporaries of a co_await expression twice.
    co_return co_await unary_call<::api::SendMessageRep>(std::move(start), deadline);
}

asio::awaitable<CallResult<::api::ResumeFileRep>> ApiClient::resume_outgoing_file(
    ::api::ResumeFileReq request) {
    // Unlike the other unary calls, this one passes no deadline, so a caller that needs a time
    // limit has to put it around the await.
    StartUnary<::api::ResumeFileRep> start =
        [stub = stub_, request = std::make_shared<decltype(request)>(std::move(request))](
            auto* context, auto* reply, auto done) {
            stub->async()->ResumeOutgoingFile(
                context, request.get(), reply,
                [request, done = std::move(done)](grpc::Status status) {
                    done(std::move(status));
                });
        };
    // A named local: gcc 12 destroys lambda temporaries of a co_await expression twice.
    co_return co_await unary_call<::api::ResumeFileRep>(std::move(start), std::nullopt);
}

// The caller becomes the owner of the opened call, while the client keeps its stub and can go on
// making others.
asio::awaitable<CallResult<std::unique_ptr<SendFileCall>>> ApiClient::send_file() {
    co_return co_await SendFileCall::open(stub_);
}

}  // namespace tavirin::service::api
