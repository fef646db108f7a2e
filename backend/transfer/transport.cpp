/*
 * Opens the data connection of a transfer in two steps: dial makes the TCP connection, then
 * greet_transport exchanges the opening request and reply on it. Both return failures as a Result
 * and put a time limit on the wait for the peer.
 */
#include "transfer/transport.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "api2/frame.hpp"
#include "api2/message_id.hpp"
#include "async/select.hpp"
#include "core/tcp_stream.hpp"

namespace tavirin::transfer {

namespace {
asio::awaitable<std::error_code> connect_socket(asio::ip::tcp::socket& socket,
                                                asio::ip::tcp::endpoint endpoint) {
    // as_tuple hands the error back as a value; plain use_awaitable would throw it.
    auto [ec] =
        co_await socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
}
}  // namespace

asio::awaitable<Result<Stream>> dial(asio::ip::address ip, std::uint16_t port,
                                     std::shared_ptr<PeerSockets> peers) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto outcome =
        co_await async::with_timeout(connect_time_limit, connect_socket(socket, {ip, port}));
    // Two layers: an empty outcome means the limit ran out, a non-empty one holds the connect's
    // own error code, which tests true on failure.
    if (!outcome) co_return error_from_io(asio::error::timed_out);
    if (*outcome) co_return error_from_io(*outcome);
    co_return make_stream(std::make_shared<TcpStream>(std::move(socket), std::move(peers)));
}

asio::awaitable<Result<void>> greet_transport(Stream& stream, DeviceId own_id,
                                              TransferId transport_id) {
    ::api2::Msg request;
    request.set_id(api2::next_message_id());
    auto* data = request.mutable_open_data_req();
    *data->mutable_device_id() = id_to_proto(own_id);
    *data->mutable_transport_id() = id_to_proto(transport_id);
    if (auto failed = co_await api2::send_msg(stream.writer, request))
        co_return failed->to_ta_error();
    // The limit covers the wait for the reply, not the send above.
    auto reply = co_await async::with_timeout(greeting_time_limit, api2::recv_msg(stream.reader));
    if (!reply) co_return error_from_io(asio::error::timed_out);
    if (!*reply) co_return reply->error().to_ta_error();
    ::api2::Msg& msg = reply->value();
    if (!msg.has_open_data_rep()) co_return TaError::other("expected a greeting reply, got {_x:?}");
    // The reply must echo the request's id, or it answers something else.
    if (msg.id() != request.id())
        co_return TaError::other("greeting reply id doesn't match the request id");
    co_return Result<void>{};
}

}  // namespace tavirin::transfer
