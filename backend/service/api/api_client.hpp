#pragma once
// ApiClient: a client of one peer's service on a channel of its own. Every use connects anew,
// makes one call and lets go; dropping the client closes its connection.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "api.grpc.pb.h"
#include "core/result.hpp"
#include "service/api/call_result.hpp"
#include "service/api/client_channel.hpp"
#include "service/api/peer_address.hpp"

namespace tavirin::service::api {

class SendFileCall;

class ApiClient {
public:
    using Deadline = std::optional<std::chrono::system_clock::time_point>;

    // Connects to ip:port; fails with Other and the reason when the connection is not made
    // within `timeout`.
    static asio::awaitable<Result<ApiClient>> connect(
        const asio::ip::address& ip, std::uint16_t port = peer_port,
        std::chrono::milliseconds timeout = connect_timeout);

    asio::awaitable<CallResult<::api::HelloRep>> hello(::api::HelloReq request,
                                                       Deadline deadline = std::nullopt);
    asio::awaitable<CallResult<::api::ByeRep>> bye(::api::ByeReq request,
                                                   Deadline deadline = std::nullopt);
    asio::awaitable<CallResult<::api::SendMessageRep>> send_message(
        ::api::SendMessageReq request, Deadline deadline = std::nullopt);
    asio::awaitable<CallResult<::api::ResumeFileRep>> resume_outgoing_file(
        ::api::ResumeFileReq request);
    // Opens the file stream: done as soon as the peer has accepted it, before any answer.
    asio::awaitable<CallResult<std::unique_ptr<SendFileCall>>> send_file();

private:
    explicit ApiClient(std::shared_ptr<grpc::Channel> channel);

    std::shared_ptr<grpc::Channel> channel_;
    std::shared_ptr<::api::Api::Stub> stub_;
};

}  // namespace tavirin::service::api
