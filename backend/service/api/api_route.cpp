/*
 * Turns one incoming call into a run of its handler: the request path picks the method, the
 * connection gives the caller's address, and the call is served as a unary exchange or as a file
 * stream. The unary way reads and decodes the request before the handler runs, then passes its
 * CallResult to finish_unary. The file way wraps the same ServerCall in a source of requests and a
 * sink of answers, so that receive_file_impl deals in messages, not bytes. Each normal way through
 * finishes the call once.
 */
#include "service/api/api_route.hpp"

#include "async/select.hpp"
#include "core/proto_codec.hpp"
#include "net/log.hpp"
#include "service/api/finish_unary.hpp"
#include "service/api/handlers.hpp"
#include "service/api/log_targets.hpp"
#include "service/api/peer_address.hpp"
#include "service/api/receive_file.hpp"

namespace tavirin::service::api {

// The path is cut at the first '?', so "/api.Api/Bye?x=1" is compared as "/api.Api/Bye" and gives
// Bye, while "/api.Api/Bye/" and an empty path give nullopt.
std::optional<ApiMethod> api_method(std::string_view path) {
    if (const auto query = path.find('?'); query != std::string_view::npos) {
        path = path.substr(0, query);
    }
    if (path == "/api.Api/Bye") return ApiMethod::Bye;
    if (path == "/api.Api/Hello") return ApiMethod::Hello;
    if (path == "/api.Api/SendFile") return ApiMethod::SendFile;
    if (path == "/api.Api/ResumeOutgoingFile") return ApiMethod::ResumeOutgoingFile;
    if (path == "/api.Api/SendMessage") return ApiMethod::SendMessage;
    return std::nullopt;
}

namespace {

// Used for unary bodies and for chunks of the file stream alike, so undecodable bytes carry the
// same status code in both.
grpc::Status decode_failure(const TaError& error) {
    return grpc::Status(grpc::StatusCode::INTERNAL, error.text());
}

grpc::Status no_request_in_time() {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no request in time");
}

// A unary call: the whole request body is read (further messages decoded and dropped) before
// the handler runs with the first message. A client whose connection brings nothing more of its
// request for `wait_limit`, its message or its end, has gone: the call ends. A message that
// keeps coming, however slowly, is awaited whole.
template <class Req, class Rep, class Handler>
asio::awaitable<void> unary(std::shared_ptr<ServerCall> call, asio::ip::address caller,
                            std::chrono::steady_clock::duration wait_limit, Handler handler) {
    // Two optionals are nested here: the outer one is empty when the limit ran out, the inner one
    // when the request held no message at all.
    auto first = co_await call->read_within(wait_limit);
    if (!first) {
        call->finish(no_request_in_time());
        co_return;
    }
    if (!*first) {
        call->finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
        co_return;
    }
    Req request;
    // The first message is decoded before more is read, so a malformed one ends the call without
    // waiting for the rest of the body.
    if (auto decoded = decode_into(**first, request); !decoded) {
        call->finish(decode_failure(decoded.error()));
        co_return;
    }
    // Runs until a read yields no message. The limit is handed anew to each read, so it bounds a
    // silence and not the whole body. An extra message that does not decode still fails the call,
    // although its content would have been dropped.
    for (;;) {
        auto more = co_await call->read_within(wait_limit);
        if (!more) {
            call->finish(no_request_in_time());
            co_return;
        }
        if (!*more) break;
        Req dropped;
        if (auto decoded = decode_into(**more, dropped); !decoded) {
            call->finish(decode_failure(decoded.error()));
            co_return;
        }
    }
    CallResult<Rep> result = co_await handler(std::move(request), caller);
    finish_unary(*call, result);
}

// Presents the raw messages of a call as FileRequests, each holding a message, a failure status,
// or neither at the end of the stream. It keeps a bare reference, so the call must outlive it.
class CallRequests final : public FileRequests {
public:
    explicit CallRequests(ServerCall& call) : call_(call) {}
    asio::awaitable<FileRequest> next() override {
        auto bytes = co_await call_.read();
        co_return decoded(std::move(bytes));
    }
    // An empty result here means only that the limit ran out; the end of the stream and its
    // failures come back inside a FileRequest.
    asio::awaitable<std::optional<FileRequest>> next_within(
        std::chrono::steady_clock::duration limit) override {
        auto bytes = co_await call_.read_within(limit);
        if (!bytes) co_return std::nullopt;
        co_return decoded(std::move(*bytes));
    }

private:
    FileRequest decoded(std::optional<std::string> bytes) {
        // A torn stream and an orderly end both arrive as empty bytes, and read_broken tells them
        // apart. Without this test an interrupted upload would reach the receiver as a normal end.
        if (!bytes && call_.read_broken()) {
            return FileRequest{std::nullopt,
                               grpc::Status(grpc::StatusCode::CANCELLED, "request stream broken")};
        }
        if (!bytes) return FileRequest{};
        ::api::SendFileReq message;
        if (auto done = decode_into(*bytes, message); !done) {
            return FileRequest{std::nullopt, decode_failure(done.error())};
        }
        return FileRequest{std::move(message), std::nullopt};
    }

    ServerCall& call_;
};

class CallAnswers final : public FileAnswers {
public:
    explicit CallAnswers(ServerCall& call) : call_(call) {}
    // The bool is the write's own, handed on unchanged to the receiver.
    asio::awaitable<bool> send(::api::SendFileRep answer) override {
        std::string bytes;
        encode(answer, bytes);
        co_return co_await call_.write(std::move(bytes));
    }

private:
    ServerCall& call_;
};

// Service and call come as shared pointers by value, so this coroutine's frame holds both for the
// whole transfer, and the references inside `requests` and `answers` stay valid while
// receive_file_impl runs.
asio::awaitable<void> send_file(std::shared_ptr<const ApiService> service,
                                std::shared_ptr<ServerCall> call, asio::ip::address caller) {
    net::logger(api_log_target)->trace("new file from {}", caller.to_string());
    // The reply stream starts at once; every failure of the transfer travels inside it.
    call->send_headers();
    CallRequests requests(*call);
    CallAnswers answers(*call);
    co_await receive_file_impl(service->storage, caller, requests, answers, service->piece_size,
                               service->chunk_wait_limit, service->open_receives);
    call->finish(grpc::Status::OK);
}

asio::awaitable<void> route_call(std::shared_ptr<const ApiService> service,
                                 std::shared_ptr<ServerCall> call) {
    // The path is judged before the address, so an unknown path is answered UNIMPLEMENTED whatever
    // the connection says about its peer.
    const auto method = api_method(call->method());
    if (!method) {
        call->finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
        co_return;
    }
    const auto caller = caller_address(call->peer());
    if (!caller) {
        // Only TCP connections reach this server, whose peer text always names an address.
        call->finish(grpc::Status(grpc::StatusCode::INTERNAL, "no caller address"));
        co_return;
    }
    const ApiService& s = *service;
    // Each lambda below returns its handler's coroutine before that has run, and the lambda's own
    // parameters are gone by then. This works because the handlers take request and address by
    // value; a handler taking them by reference would read dead objects. The service does go by
    // reference, kept alive by this frame's shared pointer.
    switch (*method) {
        case ApiMethod::Bye:
            co_await unary<::api::ByeReq, ::api::ByeRep>(
                call, *caller, s.chunk_wait_limit,
                [&](auto request, auto from) { return handle_bye(s, request, from); });
            break;
        case ApiMethod::Hello:
            co_await unary<::api::HelloReq, ::api::HelloRep>(
                call, *caller, s.chunk_wait_limit,
                [&](auto request, auto from) { return handle_hello(s, request, from); });
            break;
        case ApiMethod::ResumeOutgoingFile:
            co_await unary<::api::ResumeFileReq, ::api::ResumeFileRep>(
                call, *caller, s.chunk_wait_limit, [&](auto request, auto from) {
                    return handle_resume_outgoing_file(s, request, from);
                });
            break;
        case ApiMethod::SendMessage:
            co_await unary<::api::SendMessageReq, ::api::SendMessageRep>(
                call, *caller, s.chunk_wait_limit,
                [&](auto request, auto from) { return handle_send_message(s, request, from); });
            break;
        case ApiMethod::SendFile:
            co_await send_file(service, call, *caller);
            break;
    }
}

}  // namespace

// The route holds the service, and route_call gets a shared pointer of its own, so a call still
// running keeps the service alive even after the route is dropped.
CallRoute api_route(std::shared_ptr<const ApiService> service) {
    return [service](std::shared_ptr<ServerCall> call) { return route_call(service, call); };
}

}  // namespace tavirin::service::api
