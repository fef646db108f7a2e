#pragma once
// The handlers of the peer service. Each gets the decoded request and the caller's address
// (the remote end of the connection that carried the call) and answers its reply or the
// status the caller receives.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "api.grpc.pb.h"
#include "service/api/api_service.hpp"
#include "service/api/call_result.hpp"

namespace tavirin::service::api {

asio::awaitable<CallResult<::api::HelloRep>> handle_hello(const ApiService& service,
                                                          ::api::HelloReq request,
                                                          asio::ip::address caller);
asio::awaitable<CallResult<::api::ByeRep>> handle_bye(const ApiService& service,
                                                      ::api::ByeReq request,
                                                      asio::ip::address caller);
asio::awaitable<CallResult<::api::ResumeFileRep>> handle_resume_outgoing_file(
    const ApiService& service, ::api::ResumeFileReq request, asio::ip::address caller);
asio::awaitable<CallResult<::api::SendMessageRep>> handle_send_message(
    const ApiService& service, ::api::SendMessageReq request, asio::ip::address caller);

// A failed call: status 2 with the packed error, or with a plain text.
grpc::Status failure(const TaError& error);
grpc::Status violation(const std::string& text);

}  // namespace tavirin::service::api
