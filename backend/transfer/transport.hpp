#pragma once
// The transport connection of a transfer: a TCP connection to the peer's port that starts with
// the data greeting (one OpenDataReq frame answered by one OpenDataRep frame) and then carries
// the raw file bytes, sender to receiver, until the sender shuts its direction down.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>

#include "api2.pb.h"
#include "core/records.hpp"
#include "core/result.hpp"
#include "transfer/transfer_id.hpp"

namespace tavirin::transfer {

// A peer that takes longer than this to accept a connection counts as unreachable.
inline constexpr std::chrono::seconds connect_time_limit{3};
// A peer that does not answer the data greeting within this is gone.
inline constexpr std::chrono::seconds greeting_time_limit{10};
// Above any legitimate message: names and texts, never file bytes.
inline constexpr std::uint32_t max_frame_len = 16 * 1024 * 1024;

// A TCP connection to (ip, port); the connect error, or timed out after connect_time_limit.
asio::awaitable<Result<asio::ip::tcp::socket>> dial(asio::ip::address ip, std::uint16_t port);

// One frame: 4-byte big-endian payload length, then the encoded Msg, written in one go.
asio::awaitable<Result<void>> write_frame(asio::ip::tcp::socket& socket, const ::api2::Msg& msg);
// Reads exactly one frame and nothing beyond it, so the raw bytes that may follow stay unread.
asio::awaitable<Result<::api2::Msg>> read_frame(asio::ip::tcp::socket& socket);

// The dialler's half of the data greeting on a fresh connection.
asio::awaitable<Result<void>> greet_transport(asio::ip::tcp::socket& socket, DeviceId own_id,
                                              TransferId transport_id);

// Writes every byte; Other "write zero" when the peer takes none.
asio::awaitable<Result<void>> write_all(asio::ip::tcp::socket& socket, const std::byte* data,
                                        std::size_t size);

}  // namespace tavirin::transfer
