#pragma once
// PeerServer: the gRPC server behind the shared peer port.
//
// It never listens itself. The listener on port 37789 is our own: it accepts, reads the first
// bytes, and hands every connection that speaks HTTP/2 over with hand_over, together with the
// bytes it has already read. gRPC then serves that connection as if it had accepted it, and
// each call's peer text names the connection's real remote address.
//
// Every call goes to one route (the peer service's path routing), which runs as a coroutine
// on the given executor.

#include <grpcpp/grpcpp.h>
#include <grpcpp/server_builder.h>

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "core/result.hpp"
#include "service/api/held_connections.hpp"
#include "service/api/incoming_connection.hpp"
#include "service/api/server_call.hpp"

namespace tavirin::service::api {

// Calls still open at shutdown get this long to end before they are cancelled.
inline constexpr std::chrono::seconds server_shutdown_grace{3};
// What requests in progress hold at once: sixteen messages of gRPC's default largest (a peer's
// texts), while a file's chunks hold a few KiB each; far below any device's memory.
inline constexpr std::size_t requests_in_progress_budget = 64 * 1024 * 1024;

struct PeerServerOptions {
    // HTTP/2 keep-alive pings; off for the control server, whose only client is in the same
    // process.
    bool keepalive = true;
    // Connections held at once (see held_connections.hpp), 0 for no count and no bound. Far above
    // what the devices of one network keep open, far below the process's descriptor limit (each
    // costs two: gRPC's and the watch).
    std::size_t max_connections = 256;
    // A connection handed over with its preface must send its settings within this long, as it
    // had to show its first bytes within the listener's limit.
    std::chrono::milliseconds handshake_timeout{10'000};
    // The largest request message a call takes, in bytes; 0 keeps gRPC's default of 4 MiB.
    std::size_t max_receive_message_size = 0;
    // Calls one connection carries at once, 0 for no bound: with one, a connection's bytes are
    // its call's, and a client's further calls wait for their turn (see held_connections.hpp).
    std::size_t calls_per_connection = 1;
    // The bytes that requests in progress on all connections may hold at once, 0 for no bound;
    // bounded only with max_connections (see held_connections.hpp).
    std::size_t request_budget = requests_in_progress_budget;
    // The clock that the requests' paces are measured by; none: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock{};
};

class PeerServer {
public:
    // Starts serving; a failure of gRPC to start is Other "failed to start the api server".
    static Result<std::unique_ptr<PeerServer>> start(asio::any_io_executor executor,
                                                     CallRoute route,
                                                     PeerServerOptions options = {});
    ~PeerServer();
    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;

    // Takes over an accepted connection: from here on `fd` belongs to gRPC. `already_read` is
    // what the listener consumed while telling HTTP/2 from api2. Past the bound on connections
    // held, one is closed to make room (see held_connections.hpp).
    void hand_over(int fd, int listener_fd, std::string_view already_read);
    // The same for a connection of the listener, with the bytes still in its read buffer.
    void hand_over(IncomingConnection connection);

    // Connections handed over and not yet closed (0 without a bound).
    std::size_t connections_held() const { return held_->size(); }

    // Open calls get server_shutdown_grace, then are cancelled; returns when every call has
    // ended. Blocks: call it off the executor's threads, which the ending calls need.
    void shutdown();

private:
    class Service;
    PeerServer() = default;

    std::unique_ptr<HeldConnections> held_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
    std::unique_ptr<grpc::Server> server_;
    std::atomic<bool> stopped_{false};
};

}  // namespace tavirin::service::api
