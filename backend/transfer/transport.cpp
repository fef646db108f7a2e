#include "transfer/transport.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

#include "async/select.hpp"
#include "core/proto_codec.hpp"
#include "transfer/message_id.hpp"

namespace tavirin::transfer {

namespace {
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<std::error_code> connect_socket(asio::ip::tcp::socket& socket,
                                                asio::ip::tcp::endpoint endpoint) {
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    co_return ec;
}

asio::awaitable<std::error_code> read_exactly(asio::ip::tcp::socket& socket, void* data,
                                              std::size_t size) {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(data, size), use_tuple);
    (void)n;
    co_return ec;
}
}  // namespace

asio::awaitable<Result<asio::ip::tcp::socket>> dial(asio::ip::address ip, std::uint16_t port) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto outcome =
        co_await async::with_timeout(connect_time_limit, connect_socket(socket, {ip, port}));
    if (!outcome) co_return error_from_io(asio::error::timed_out);
    if (*outcome) co_return error_from_io(*outcome);
    co_return std::move(socket);
}

asio::awaitable<Result<void>> write_all(asio::ip::tcp::socket& socket, const std::byte* data,
                                        std::size_t size) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data, size), use_tuple);
    if (ec) co_return error_from_io(ec);
    if (n != size) co_return TaError::other("write zero");
    co_return Result<void>{};
}

asio::awaitable<Result<void>> write_frame(asio::ip::tcp::socket& socket, const ::api2::Msg& msg) {
    std::vector<std::uint8_t> frame(4);
    encode(msg, frame);
    const auto len = static_cast<std::uint32_t>(frame.size() - 4);
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(len >> (8 * (3 - i)));
    co_return co_await write_all(socket, reinterpret_cast<const std::byte*>(frame.data()),
                                 frame.size());
}

asio::awaitable<Result<::api2::Msg>> read_frame(asio::ip::tcp::socket& socket) {
    std::uint8_t head[4];
    if (auto ec = co_await read_exactly(socket, head, sizeof head)) co_return error_from_io(ec);
    const std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                              (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    if (len > max_frame_len) co_return TaError::other("frame too long: " + std::to_string(len));
    std::vector<std::uint8_t> payload(len);
    if (len > 0) {
        if (auto ec = co_await read_exactly(socket, payload.data(), len))
            co_return error_from_io(ec);
    }
    co_return decode<::api2::Msg>(std::span<const std::uint8_t>(payload));
}

asio::awaitable<Result<void>> greet_transport(asio::ip::tcp::socket& socket, DeviceId own_id,
                                              TransferId transport_id) {
    ::api2::Msg request;
    request.set_id(next_message_id());
    auto* data = request.mutable_open_data_req();
    *data->mutable_device_id() = id_to_proto(own_id);
    *data->mutable_transport_id() = id_to_proto(transport_id);
    if (auto w = co_await write_frame(socket, request); !w) co_return w.error();
    auto reply = co_await async::with_timeout(greeting_time_limit, read_frame(socket));
    if (!reply) co_return error_from_io(asio::error::timed_out);
    if (!*reply) co_return reply->error();
    const ::api2::Msg& msg = reply->value();
    if (!msg.has_open_data_rep()) co_return TaError::other("expected a greeting reply, got {_x:?}");
    if (msg.id() != request.id())
        co_return TaError::other("greeting reply id doesn't match the request id");
    co_return Result<void>{};
}

}  // namespace tavirin::transfer
