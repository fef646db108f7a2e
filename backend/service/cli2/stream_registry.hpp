#pragma once
// Starting and stopping the subscription streams of the executor through its registry. Of a
// Start and an End with one id, the one that takes the registry first wins.

#include <asio/awaitable.hpp>
#include <cstdint>

#include "service/cli2/context.hpp"

namespace tavirin::service::cli2 {

// Starts `stream` as a task of its own and files its handle under `id`. A handle already
// filed there is dropped without an abort: that stream runs on, and no End reaches it any more.
asio::awaitable<void> start_stream(StreamRegistry& streams, std::uint64_t id,
                                   asio::awaitable<void> stream);

// Takes the handle filed under `id` out and aborts its stream, whatever kind it is; an id
// without one changes nothing.
asio::awaitable<void> stop_stream(StreamRegistry& streams, std::uint64_t id);

}  // namespace tavirin::service::cli2
