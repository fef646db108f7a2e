#pragma once
// IncomingConnection: one connection accepted on the shared peer port, on its way from the
// listener to the protocol that serves it. The bytes that the listener read while telling the
// protocols apart stay in the reader's buffer, so whoever takes the connection reads them
// first. Dropping it closes the connection.

#include <asio/ip/address.hpp>
#include <memory>

#include "core/stream.hpp"
#include "core/tcp_stream.hpp"

namespace tavirin::service::api {

struct IncomingConnection {
    // The socket itself, for the hand-over of an HTTP/2 connection to gRPC.
    std::shared_ptr<TcpStream> tcp;
    // Both sides of `tcp`; the reader holds the bytes read so far.
    Stream stream;
    // The remote address; the remote port is not kept.
    asio::ip::address peer;
    // The listener that accepted it (gRPC is told which one).
    int listener_fd = -1;
};

}  // namespace tavirin::service::api
