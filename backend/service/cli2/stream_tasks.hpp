#pragma once
// The executor's four subscription streams. Each sends a full snapshot of what it follows at
// once and again after every change, as Cli2Tasks carrying the id of its Start command, until
// it is aborted. A closed or full reply queue does not end a stream: the message is dropped.
// A stream that has run writes its exit trace however it ends; one aborted before its first
// step writes nothing.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "core/storage.hpp"
#include "service/cli2/context.hpp"
#include "vocabulary.pb.h"

namespace tavirin::service::cli2 {

// The peers of the gRPC peer service, then the api2 devices with a live control connection.
asio::awaitable<void> peers_stream(std::uint64_t id, std::shared_ptr<Storage> storage,
                                   ReplySender reply);
asio::awaitable<void> network_interface_stream(std::uint64_t id, std::shared_ptr<Storage> storage,
                                               ReplySender reply);
// The selected interface.
asio::awaitable<void> current_network_stream(std::uint64_t id, std::shared_ptr<Storage> storage,
                                             ReplySender reply);
// Error "not found" and the end for an id that is neither a peer nor a known device; else
// ChatStreamStarted, then the chat.
asio::awaitable<void> chat_stream(::voc::U128 device, std::uint64_t id,
                                  std::shared_ptr<Storage> storage, ReplySender reply);

}  // namespace tavirin::service::cli2
