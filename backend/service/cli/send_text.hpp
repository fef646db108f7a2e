#pragma once
// Sending one text to a peer of the gRPC peer service: connect, call SendMessage, and keep the
// text (as delivered) only when the peer took it. The control service's SendText and the
// message-driven executor's send-text task both go this way.

#include <grpcpp/support/status.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/peer_port.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "core/storage.hpp"

namespace tavirin::service::cli {

// A peer that took the connection but never answers would hold the sender forever.
inline constexpr std::chrono::seconds send_message_timeout{30};

// Connects within 3 s (else logs "failed to connect to the peer, {}" and fails with Other and
// the client's text), then sends the text with the own id and the record's time in whole
// milliseconds; a call that fails or takes longer than send_message_timeout is logged and
// fails with the error the status carries. On success the record is stored as Delivered. The
// send runs on when the awaiting caller is cancelled, so that a text the peer took is kept.
asio::awaitable<Result<void>> send_text_to_peer(std::shared_ptr<Storage> storage, Peer peer,
                                                TextMessage message,
                                                std::uint16_t port = peer_port);

// "failed to send message to {}, {}": the peer's short hash and the status.
void log_send_message_failure(DeviceId peer, const grpc::Status& status);

}  // namespace tavirin::service::cli
