#pragma once
// multicast_announcer: makes this device known on the selected network by sending 1,024 zero
// bytes to the discovery group every 5 seconds, the first 5 seconds after the start.
//
// The socket is bound to the selected address, so the datagrams leave from it and through its
// interface; no other socket option is set. A failed bind is logged (the first time, then at
// most once a minute with the count held back) and tried again every `retry.interval`, at
// the pace of the round's listener, until it holds or the task is aborted; a failed send is logged
// and the next one follows after the next wait. It runs until aborted.

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <chrono>

#include "net/start_retry.hpp"

namespace tavirin::discovery {

inline constexpr std::chrono::seconds announce_interval{5};
inline constexpr std::size_t announce_len = 1024;

asio::awaitable<void> multicast_announcer(
    asio::ip::address_v4 address, std::chrono::steady_clock::duration interval = announce_interval,
    net::StartRetry retry = {});

}  // namespace tavirin::discovery
