#pragma once
// backend_server: the control service for the whole life of the back end.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "async/broadcast.hpp"
#include "core/storage.hpp"
#include "core/ta_error.hpp"

namespace tavirin::service::cli {

// The control port; backend_get_port answers it too.
inline constexpr std::uint16_t control_port = 37788;

// Told once whether the control service listens: nothing as soon as its port accepts
// connections, else why it cannot (a text that names the port).
using ListenReport = std::function<void(const std::optional<TaError>& failure)>;

// Serves cli.Cli on 127.0.0.1:`port` until the stop signal, then stops gracefully (open calls get
// 3 s, then are cancelled). `listened` is told once whether it listens (a failure before the stop
// message goes out). However it ends, a bind failure included, it then sends one message on
// `shutdown`, so the back end never runs on without its control channel.
asio::awaitable<void> backend_server(async::Broadcast<std::monostate>& shutdown,
                                     std::shared_ptr<Storage> storage,
                                     std::uint16_t port = control_port, ListenReport listened = {});

}  // namespace tavirin::service::cli
