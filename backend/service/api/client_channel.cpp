#include "service/api/client_channel.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "service/api/keepalive.hpp"
#include "service/api/peer_address.hpp"

namespace tavirin::service::api {

std::shared_ptr<grpc::Channel> peer_channel(const asio::ip::address& ip, std::uint16_t port) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    set_keepalive_arguments([&](const char* name, int value) { args.SetInt(name, value); });
    // gRPC's own bound on one connection attempt. connect_channel gives up first, a second
    // earlier: a peer that accepts and never answers is then always a time-out, never a race
    // between the two bounds that sometimes reads as a failed connection.
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
                static_cast<int>(
                    std::chrono::milliseconds(connect_timeout + std::chrono::seconds(1)).count()));
    return grpc::CreateCustomChannel(grpc_target(ip, port), grpc::InsecureChannelCredentials(),
                                     args);
}

asio::awaitable<Result<void>> connect_channel(grpc::Channel& channel,
                                              std::chrono::milliseconds timeout) {
    // gRPC reports connectivity only to a completion queue; a short poll on our own timer
    // keeps the wait cancellable and costs no thread.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto pause = std::chrono::milliseconds(2);
    grpc_connectivity_state state = channel.GetState(true);
    for (;;) {
        switch (state) {
            case GRPC_CHANNEL_READY:
                co_return Result<void>{};
            case GRPC_CHANNEL_TRANSIENT_FAILURE:
                co_return TaError::other("transport error: connection failed");
            case GRPC_CHANNEL_SHUTDOWN:
                co_return TaError::other("transport error: channel closed");
            default:
                break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return TaError::other(connect_timed_out_text);
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        co_await timer.async_wait(asio::use_awaitable);
        pause = std::min(pause * 2, std::chrono::milliseconds(25));
        state = channel.GetState(state == GRPC_CHANNEL_IDLE);
    }
}

}  // namespace tavirin::service::api
