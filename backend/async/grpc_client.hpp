#pragma once
// Client calls of gRPC's callback API as awaitables.
//
//   grpc::ClientContext ctx;
//   auto status = co_await async::call(ctx, [&](auto done) {
//       stub->async()->Hello(&ctx, &request, &reply, std::move(done));
//   });
//
// Cancelled (an aborted task, a lost select), the wait asks gRPC to cancel the call
// (ClientContext::TryCancel), still waits for gRPC's completion, because the context, request
// and reply must outlive the call, and then throws operation_aborted.

#include <grpcpp/grpcpp.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "async/wait_list.hpp"

namespace tavirin::async {

namespace detail {
struct ClientCallState {
    std::mutex mutex;
    bool done = false;
    bool cancel_requested = false;
    grpc::Status status;
    std::shared_ptr<WaitNode> waiter;

    void complete(grpc::Status s) {
        std::shared_ptr<WaitNode> w;
        {
            std::lock_guard lock(mutex);
            done = true;
            status = std::move(s);
            w = std::move(waiter);
        }
        if (w) w->complete({});
    }
};

struct TryCancelCall {
    grpc::ClientContext* context;
    std::shared_ptr<ClientCallState> state;
    void operator()(asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        {
            std::lock_guard lock(state->mutex);
            if (state->done) return;
            state->cancel_requested = true;
        }
        context->TryCancel();
    }
};
}  // namespace detail

// `start(done)` starts the call; gRPC calls `done(grpc::Status)` when it has ended.
template <class Start>
asio::awaitable<grpc::Status> call(grpc::ClientContext& context, Start start) {
    auto state = std::make_shared<detail::ClientCallState>();
    start(std::function<void(grpc::Status)>(
        [state](grpc::Status status) { state->complete(std::move(status)); }));
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [&](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto node =
                std::make_shared<detail::HandlerNode<decltype(handler)>>(std::move(handler));
            {
                std::lock_guard lock(state->mutex);
                if (!state->done) {
                    state->waiter = node;
                    if (slot.is_connected())
                        slot.template emplace<detail::TryCancelCall>(
                            detail::TryCancelCall{&context, state});
                    return;
                }
            }
            node->complete({});
        },
        asio::use_awaitable);
    std::lock_guard lock(state->mutex);
    if (state->cancel_requested) throw std::system_error(asio::error::operation_aborted);
    co_return std::move(state->status);
}

}  // namespace tavirin::async
