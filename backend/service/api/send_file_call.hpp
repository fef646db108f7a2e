#pragma once
// SendFileCall: the client's side of one open file stream. The sender queues requests (at
// most 1,024 wait; a full queue makes the sender wait) while a pump writes them to the call
// as HTTP/2 flow control allows, and reads the receiver's answers one at a time.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "api.grpc.pb.h"
#include "async/children.hpp"
#include "service/api/call_result.hpp"

namespace tavirin::service::api {

// Requests that may wait in the queue before the sender has to.
inline constexpr std::size_t send_file_queue_len = 1024;

class SendFileCall {
public:
    // One read of the answer stream: a message, the end of the stream (neither), or the
    // status of a failed call.
    struct Answer {
        std::optional<::api::SendFileRep> message;
        std::optional<grpc::Status> status;
    };

    // Opens the call; done once the peer has answered with its response headers.
    static asio::awaitable<CallResult<std::unique_ptr<SendFileCall>>> open(
        std::shared_ptr<::api::Api::Stub> stub);

    // Cancels the call if it is still open.
    ~SendFileCall();
    SendFileCall(const SendFileCall&) = delete;
    SendFileCall& operator=(const SendFileCall&) = delete;

    // Queues one request; false once the call has ended (nothing will take it any more).
    asio::awaitable<bool> send(::api::SendFileReq request);
    // Ends the request stream after the queued requests.
    asio::awaitable<void> close_requests();
    // The call has ended: queued and further requests go nowhere.
    bool requests_gone() const;
    asio::awaitable<Answer> next();

    struct State;
    struct Channels;

private:
    SendFileCall(std::shared_ptr<State> state, std::shared_ptr<Channels> channels)
        : state_(std::move(state)), channels_(std::move(channels)) {}
    std::shared_ptr<State> state_;
    // Shared with the pump only: they go on the runtime that made them (see Channels).
    std::shared_ptr<Channels> channels_;
    async::Children pump_;  // aborted when the call object goes
};

}  // namespace tavirin::service::api
