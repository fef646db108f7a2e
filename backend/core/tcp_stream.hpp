#pragma once
// TcpStream: a ByteStream over a connected TCP socket.

#include <asio/ip/tcp.hpp>

#include "core/byte_stream.hpp"

namespace tavirin {

class TcpStream final : public ByteStream {
public:
    explicit TcpStream(asio::ip::tcp::socket socket);

    asio::awaitable<IoOutcome> read_some(asio::mutable_buffer buffer) override;
    // Sent with MSG_NOSIGNAL (Asio's own flag on Linux): a reset peer is an error, not SIGPIPE.
    asio::awaitable<IoOutcome> write_some(asio::const_buffer buffer) override;
    std::error_code shutdown_send() override;
    void keep_alive(const KeepAlive& settings) override;
    void read_low_water(std::size_t bytes) override;

    asio::ip::tcp::socket& socket() { return socket_; }

private:
    asio::ip::tcp::socket socket_;
};

}  // namespace tavirin
