#pragma once
// Errors as Asio really reports them, from real failing socket calls on this machine (loopback
// and local sockets only): the classifiers of I/O errors are tested with these, never with
// codes made by hand, since Asio files its errors under a category of its own.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <string>
#include <system_error>

namespace tavirin::test_support {

// ECONNREFUSED: a connect to a loopback port that nothing listens on any more.
inline std::error_code real_connection_refused() {
    asio::io_context io;
    asio::ip::tcp::acceptor gone(io, {asio::ip::address_v4::loopback(), 0});
    const auto at = gone.local_endpoint();
    gone.close();
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    socket.connect(at, error);
    return error;
}

// EADDRINUSE: a second listener on a loopback port that is taken.
inline std::error_code real_address_in_use() {
    asio::io_context io;
    asio::ip::tcp::acceptor first(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::acceptor second(io);
    std::error_code error;
    second.open(asio::ip::tcp::v4(), error);
    if (!error) second.bind(first.local_endpoint(), error);
    return error;
}

// EPIPE: a write to a local stream whose other end is closed.
inline std::error_code real_broken_pipe() {
    asio::io_context io;
    asio::local::stream_protocol::socket ours(io);
    asio::local::stream_protocol::socket theirs(io);
    asio::local::connect_pair(ours, theirs);
    theirs.close();
    std::error_code error;
    asio::write(ours, asio::buffer("x", 1), error);
    return error;
}

// EAGAIN: a read of a non-blocking socket that has nothing to read.
inline std::error_code real_would_block() {
    asio::io_context io;
    asio::ip::udp::socket socket(io, {asio::ip::address_v4::loopback(), 0});
    socket.non_blocking(true);
    char byte = 0;
    std::error_code error;
    socket.receive(asio::buffer(&byte, 1), 0, error);
    return error;
}

// ENOENT for a missing path, ENOTDIR for a path below a file: a connect to a local socket.
inline std::error_code real_local_connect_error(const std::string& path) {
    asio::io_context io;
    asio::local::stream_protocol::socket socket(io);
    std::error_code error;
    socket.connect(asio::local::stream_protocol::endpoint(path), error);
    return error;
}

}  // namespace tavirin::test_support
