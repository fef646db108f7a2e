#pragma once
// The intake of the shared peer port (37789): one listener for both peer protocols.
//
// accept_tcp_connections binds the listener and starts route_tcp_connection for every
// accepted connection. That task reads until the first bytes tell the protocol (the port's
// one classifier, service/api/peer_port.hpp) and queues the connection for the peer service
// (api1) or for the api2 acceptor. accept_api2_connections starts register_api2_connection for
// every api2 connection: it answers the greeting and files the connection as a device's control
// connection or as a transfer's transport connection.
//
// The listener and the acceptor live for one peer-side round; the tasks of single connections
// run on to their own end. Nothing here reads a connection without a limit: a connection that
// shows no protocol within first_bytes_timeout is closed, and past max_unclassified connections
// still being classified the oldest of the address that holds the most of them is closed to
// make room, so a host on the network can hold neither our tasks nor our descriptors, nor keep
// a peer's greeting out.
//
// The listener ends only with its round: an accept that fails for want of descriptors waits a
// little and goes on, one whose connection went goes on at once, and any other failure opens
// the listening socket again after a pause. Failures are logged once, then at most once a
// minute.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "async/queue.hpp"
#include "core/storage.hpp"
#include "service/api/incoming_connection.hpp"

namespace tavirin::process {

using service::api::IncomingConnection;
using ConnectionSender = async::QueueSender<IncomingConnection>;
using ConnectionReceiver = async::QueueReceiver<IncomingConnection>;

// Connections that wait for their protocol's taker; a sender waits while its queue is full.
inline constexpr std::size_t connection_queue_capacity = 100;
std::pair<ConnectionSender, ConnectionReceiver> make_connection_queue();

struct IntakeLimits {
    // A peer dials and then writes its greeting or preface at once; a connection that has not
    // shown its protocol by then never will.
    std::chrono::steady_clock::duration first_bytes_timeout = std::chrono::seconds(10);
    // Connections accepted and not yet handed to their protocol. Far above what the devices of
    // one network open at once, far below the process's descriptor limit.
    std::size_t max_unclassified = 256;
};

// Traces "listening on {}:{}", binds (address, port) with a backlog of 1,024, then accepts
// until aborted. Answers the bind's error; once bound it returns only when aborted. Each
// accepted connection is watched among `peers` (the back end's PeerSockets).
asio::awaitable<std::error_code> accept_tcp_connections(
    ConnectionSender api1, ConnectionSender api2, std::shared_ptr<PeerSockets> peers,
    asio::ip::address_v4 address, std::uint16_t port = peer_port, IntakeLimits limits = {});

// The accept loop over a bound and listening socket, until aborted.
asio::awaitable<void> accept_on(asio::ip::tcp::acceptor listener, ConnectionSender api1,
                                ConnectionSender api2, std::shared_ptr<PeerSockets> peers,
                                IntakeLimits limits = {});

// Takes api2 connections until the queue closes; one register_api2_connection task each.
asio::awaitable<void> accept_api2_connections(std::shared_ptr<Storage> storage,
                                              ConnectionReceiver api2);

// Answers the greeting whose frame is whole in the connection's buffer, and files the
// connection. Every failure is logged "failed to accept, {:?}" and closes the connection.
asio::awaitable<void> register_api2_connection(IncomingConnection connection,
                                               std::shared_ptr<Storage> storage);

// The refusal of a greeting that carries this device's own id.
std::string this_is_me();

}  // namespace tavirin::process
