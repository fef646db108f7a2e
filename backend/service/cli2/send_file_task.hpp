#pragma once
// The executor's send tasks: SendFileReq and SendTextReq take the control service's own
// SendFile and SendText paths (record, transport choice, sending to a peer of the gRPC peer
// service inside the task) and answer once: the Rep, or Error with the path's TaError. The
// executor has already checked the required fields.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/records.hpp"
#include "core/storage.hpp"
#include "core/uri.hpp"
#include "service/cli2/context.hpp"

namespace tavirin::service::cli2 {

// Chunks of the file stream to a peer of the gRPC peer service.
inline constexpr std::uint64_t cli2_chunk_size = 4096;

// `port`: where peers of the gRPC peer service listen.
asio::awaitable<void> send_file_task(Uri uri, std::shared_ptr<Storage> storage, ReplySender reply,
                                     std::uint64_t id, DeviceId device, std::uint16_t port);

asio::awaitable<void> send_text_task(DeviceId device, std::string text,
                                     std::shared_ptr<Storage> storage, ReplySender reply,
                                     std::uint64_t id, std::uint16_t port);

}  // namespace tavirin::service::cli2
