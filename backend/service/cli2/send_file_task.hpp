#pragma once
// send_file_task: the executor's SendFileReq. Records the file as an outgoing transfer to the
// device, then chooses the way: a connected api2 device is answered at once (the background
// resumer sends), a waiting one gets "sending will continue when connected", a peer of the gRPC
// peer service gets the file inside this task, anyone else "not connected". The record is made
// in every case once the file has a name. Exactly one answer, SendFileRep or Error.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "core/records.hpp"
#include "core/storage.hpp"
#include "core/uri.hpp"
#include "service/cli2/context.hpp"

namespace tavirin::service::cli2 {

// Chunks of the file stream to a peer of the gRPC peer service.
inline constexpr std::uint64_t cli2_chunk_size = 4096;

// `port`: where the peer listens.
asio::awaitable<void> send_file_task(Uri uri, std::shared_ptr<Storage> storage, ReplySender reply,
                                     std::uint64_t id, DeviceId device, std::uint16_t port);

}  // namespace tavirin::service::cli2
