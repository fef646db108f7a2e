#pragma once
// The watchers that run beside a transfer: each takes an inbox of the device's incoming
// messages when it starts (so it sees only what arrives from then on, and only its own), or
// watches the control connection's closed flag.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <variant>

#include "transfer/peer_link.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer {

// The first task message of `task_id` whose case is `wanted`, or the receive failure as its
// debug form ("Closed", "Lagged(3)").
asio::awaitable<std::variant<TaskMsg, std::string>> watch_for_case(PeerLink& link,
                                                                   TransferId task_id,
                                                                   TaskCase wanted);

// Completes when the connection's closed flag changes (a close before the task started counts)
// or its sender is gone; at once without a connection.
asio::awaitable<void> watch_disconnect(std::optional<LinkConnection> connection);

}  // namespace tavirin::transfer
