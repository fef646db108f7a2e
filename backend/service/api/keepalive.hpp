#pragma once
// HTTP/2 keep-alive of the peer service, on its server and on every peer channel: a peer that
// vanishes in the middle of a call is noticed within about 25 s, instead of holding the call
// and its transfer for gRPC's default of two hours. Pings go also while no call is open.

#include <grpc/grpc.h>

#include <chrono>

namespace tavirin::service::api {

// A ping after this much silence on the connection.
inline constexpr std::chrono::milliseconds keepalive_time{15'000};
// An unanswered ping closes the connection after this long.
inline constexpr std::chrono::milliseconds keepalive_timeout{10'000};
// The server accepts pings this often (below keepalive_time, so that a client's ping that
// comes a little early is never punished as abuse).
inline constexpr std::chrono::milliseconds keepalive_min_recv_interval{10'000};

// Sets the keep-alive arguments through `set(name, value)`: the server builder's and the
// channel arguments' setters take the same pairs.
template <class Set>
void set_keepalive_arguments(Set&& set) {
    set(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(keepalive_time.count()));
    set(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(keepalive_timeout.count()));
    set(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // No limit on pings between data frames, so an idle connection stays watched.
    set(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    set(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
        static_cast<int>(keepalive_min_recv_interval.count()));
}

}  // namespace tavirin::service::api
