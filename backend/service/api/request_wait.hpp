#pragma once
// request_stalls: when a peer-service call has waited long enough for its request.
//
// gRPC hands a call only whole messages, and a large one over a slow link takes far longer than
// any sensible limit. What tells a slow client from a silent one is whether bytes still come,
// so they are counted where they arrive: on the connection's socket, read by gRPC or not. A
// connection carries one call at a time, so its bytes are its call's; while it carries several
// (a client that opened them before it took the server's settings), they are no one call's and
// none count. A connection also carries bytes that are no request (keep-alive pings and their
// answers, a few dozen in the limit), so fewer than request_bytes_floor new bytes within the
// limit count as none.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace tavirin::service::api {

// The bytes a call's connection has received so far; none when it cannot tell, or while they
// are not the call's own.
using ArrivedBytes = std::function<std::optional<std::uint64_t>()>;

// More than the connection's control frames bring in the limit (pings every 10 s at most, each
// 17 bytes, and the answers to ours), less than any request that still moves brings.
inline constexpr std::uint64_t request_bytes_floor = 256;

// Completes once `arrived` has grown by fewer than request_bytes_floor bytes for `limit`, counting
// only growth between two counts in a row; without a count, once `limit` has passed.
asio::awaitable<void> request_stalls(ArrivedBytes arrived,
                                     std::chrono::steady_clock::duration limit);

}  // namespace tavirin::service::api
