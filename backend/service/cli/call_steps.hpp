#pragma once
// The steps of one routed call: reading its single request, then answering one reply (unary)
// or a stream of replies (server-streaming).

#include <grpcpp/support/status.h>

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/proto_codec.hpp"
#include "core/result.hpp"
#include "core/ta_error.hpp"
#include "service/api/call_result.hpp"
#include "service/api/finish_unary.hpp"
#include "service/api/server_call.hpp"
#include "service/cli/reply_stream.hpp"

namespace tavirin::service::cli {

using api::CallResult;
using api::ServerCall;

// Reads the request body to its end: the first message is decoded into `request`, every further
// one is decoded and dropped. A status when the body holds no message or a message that does not
// decode; the handler must then not run.
template <class Req>
asio::awaitable<std::optional<grpc::Status>> read_single_request(ServerCall& call, Req& request) {
    bool first = true;
    for (;;) {
        auto bytes = co_await call.read();
        if (!bytes) {
            // A broken call never reaches its handler; the client sees nothing of this status.
            if (call.read_broken()) co_return grpc::Status(grpc::StatusCode::CANCELLED, "");
            break;
        }
        Req dropped;
        Req& into = first ? request : dropped;
        auto decoded = decode_into(*bytes, into);
        if (!decoded) {
            co_return grpc::Status(grpc::StatusCode::INTERNAL, decoded.error().text());
        }
        first = false;
    }
    if (first) co_return grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message.");
    co_return std::nullopt;
}

// A handler's TaError leaves as status 2 with the base64 of its voc.TaError.
template <class Rep>
CallResult<Rep> to_call_result(Result<Rep> result) {
    if (!result) return status_from_error(result.error());
    return std::move(result).value();
}

// `handler(Req)` -> awaitable of Result<Rep> or CallResult<Rep>.
template <class Req, class Rep, class Handler>
asio::awaitable<void> run_unary(std::shared_ptr<ServerCall> call, Handler handler) {
    Req request;
    auto failed = co_await read_single_request(*call, request);
    if (failed) {
        call->finish(*failed);
        co_return;
    }
    auto answer = co_await handler(std::move(request));
    CallResult<Rep> result = [&] {
        if constexpr (std::is_same_v<decltype(answer), CallResult<Rep>>) {
            return std::move(answer);
        } else {
            return to_call_result<Rep>(std::move(answer));
        }
    }();
    api::finish_unary(*call, result);
}

using StreamResult = CallResult<std::unique_ptr<ReplyStream>>;

// `handler(Req)` -> StreamResult, answered at once. Each reply is asked for only once the one
// before has been written, so a slow reader holds at most one reply of its stream.
template <class Req, class Handler>
asio::awaitable<void> run_stream(std::shared_ptr<ServerCall> call, Handler handler) {
    Req request;
    auto failed = co_await read_single_request(*call, request);
    if (failed) {
        call->finish(*failed);
        co_return;
    }
    StreamResult opened = handler(std::move(request));
    if (!opened.ok()) {
        call->finish(opened.status());
        co_return;
    }
    std::unique_ptr<ReplyStream> stream = std::move(opened).value();
    call->send_headers();
    for (;;) {
        std::optional<std::string> reply = co_await stream->next();
        if (!reply) break;
        const bool written = co_await call->write(std::move(*reply));
        if (!written) co_return;
    }
    stream.reset();
    call->finish(grpc::Status::OK);
}

}  // namespace tavirin::service::cli
