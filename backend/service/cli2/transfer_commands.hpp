#pragma once
// The executor's six transfer commands. They take the control service's transfer steps and
// answer once with their Rep or Error; where they differ from the control service:
// - RemoveIncomingFileReq for an unknown id answers "not found", and the answer leaves before
//   the record goes (the record goes in every case once found, also when abandoned);
// - a refused resume of a transfer with a peer of the gRPC peer service answers UserFriendly
//   "already resumed" (outgoing) or "already paused" (incoming); an outgoing one that the user
//   paused since answers the Rep, as a pause during the send would;
// - the peer's address is that of the peer of the gRPC peer service, else of the device's live
//   api2 connection;
// - ResumeIncomingFileReq answers a failed connection with the client's error, and a failed
//   call of the peer with the TaError its status carries;
// - a resume's hold on the transfer's state ends after the answer.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "core/records.hpp"
#include "service/cli2/context.hpp"

namespace tavirin::service::cli2 {

// Never fail: an unknown id is answered with the Rep as well.
void pause_outgoing_file_req(Storage& storage, ReplySender& reply, std::uint64_t id,
                             RecordId transfer);
void pause_incoming_file_req(Storage& storage, ReplySender& reply, std::uint64_t id,
                             RecordId transfer);
void remove_outgoing_file_req(Storage& storage, ReplySender& reply, std::uint64_t id,
                              RecordId transfer);

asio::awaitable<void> remove_incoming_file_req(std::shared_ptr<Storage> storage, ReplySender& reply,
                                               std::uint64_t id, RecordId transfer);
// `port`: where peers of the gRPC peer service listen; `connect_limit`: how long one may take
// to accept a connection.
asio::awaitable<void> resume_outgoing_file_req(std::shared_ptr<Storage> storage, ReplySender& reply,
                                               std::uint64_t id, RecordId transfer,
                                               std::uint16_t port,
                                               std::chrono::milliseconds connect_limit);
asio::awaitable<void> resume_incoming_file_req(std::shared_ptr<Storage> storage, ReplySender& reply,
                                               std::uint64_t id, RecordId transfer,
                                               std::uint16_t port,
                                               std::chrono::milliseconds connect_limit);

}  // namespace tavirin::service::cli2
