#pragma once
// One unary call of gRPC's callback client as an awaitable. A caller that is cancelled while
// it waits cancels the call; gRPC's late completion then finds only the shared state.

#include <grpcpp/client_context.h>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "service/api/call_result.hpp"

namespace tavirin::service::api {

// `start` begins the call: stub->async()->Method(context, &request, reply, done).
template <class Rep>
using StartUnary =
    std::function<void(grpc::ClientContext*, Rep*, std::function<void(grpc::Status)>)>;

template <class Rep>
asio::awaitable<CallResult<Rep>> unary_call(
    StartUnary<Rep> start, std::optional<std::chrono::system_clock::time_point> deadline) {
    using Done = asio::experimental::concurrent_channel<void(std::error_code, grpc::Status)>;
    struct State {
        explicit State(const asio::any_io_executor& executor) : done(executor, 1) {}
        grpc::ClientContext context;
        Rep reply;
        Done done;
    };
    auto state = std::make_shared<State>(co_await asio::this_coro::executor);
    if (deadline) state->context.set_deadline(*deadline);
    start(&state->context, &state->reply, [state](grpc::Status status) {
        state->done.try_send(std::error_code(), std::move(status));
    });
    grpc::Status status;
    try {
        status = co_await state->done.async_receive(asio::use_awaitable);
    } catch (...) {
        state->context.TryCancel();
        throw;
    }
    if (!status.ok()) co_return status;
    co_return std::move(state->reply);
}

}  // namespace tavirin::service::api
