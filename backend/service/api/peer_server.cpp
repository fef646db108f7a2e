#include "service/api/peer_server.hpp"

#include <fcntl.h>
#include <grpcpp/security/server_credentials.h>
#include <unistd.h>

#include <string>

#include "service/api/keepalive.hpp"

namespace tavirin::service::api {

class PeerServer::Service final : public grpc::CallbackGenericService {
public:
    Service(asio::any_io_executor executor, CallRoute route, HeldConnections& held)
        : executor_(std::move(executor)), route_(std::move(route)), held_(held) {}

    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* context) override {
        // gRPC is done with every call before the server's shutdown returns, and the count
        // outlives the server.
        const std::uint64_t connection = held_.call_begun(context->peer());
        return start_call(
            context, executor_, route_,
            {.written = [&held = held_,
                         connection](std::size_t bytes) { held.call_moved(connection, bytes); },
             .read = [&held = held_,
                      connection](std::size_t bytes) { held.request_read(connection, bytes); },
             .done = [&held = held_, connection] { held.call_ended(connection); },
             .arrived = [&held = held_, connection] { return held.received(connection); }});
    }

private:
    asio::any_io_executor executor_;
    CallRoute route_;
    HeldConnections& held_;
};

Result<std::unique_ptr<PeerServer>> PeerServer::start(asio::any_io_executor executor,
                                                      CallRoute route, PeerServerOptions options) {
    std::unique_ptr<PeerServer> server(new PeerServer());
    server->held_ = std::make_unique<HeldConnections>(
        options.max_connections, options.request_budget, std::move(options.clock));
    server->service_ =
        std::make_unique<Service>(std::move(executor), std::move(route), *server->held_);

    grpc::ServerBuilder builder;
    // A second process must never share a port with this one unnoticed.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                               static_cast<int>(options.handshake_timeout.count()));
    if (options.keepalive) {
        set_keepalive_arguments(
            [&](const char* name, int value) { builder.AddChannelArgument(name, value); });
    }
    // Advertised in the server's first settings; gRPC holds a client to it once the client
    // has acknowledged them.
    if (options.calls_per_connection > 0) {
        builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                                   static_cast<int>(options.calls_per_connection));
    }
    if (options.max_receive_message_size > 0) {
        builder.SetMaxReceiveMessageSize(static_cast<int>(options.max_receive_message_size));
    }
    builder.RegisterCallbackGenericService(server->service_.get());
    server->acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
        grpc::InsecureServerCredentials());
    server->server_ = builder.BuildAndStart();
    if (!server->server_ || !server->acceptor_) {
        return TaError::other("failed to start the api server");
    }
    return server;
}

PeerServer::~PeerServer() {
    shutdown();
}

void PeerServer::hand_over(int fd, int listener_fd, std::string_view already_read) {
    if (stopped_) {
        ::close(fd);
        return;
    }
    // gRPC reads and writes the socket without waiting for readiness first and never sets
    // O_NONBLOCK on a connection handed to it: a blocking socket stalls one of its pollers in
    // recvmsg once the peer falls silent, and every call on that poller with it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        ::close(fd);
        return;
    }
    if (!held_->admit(fd)) {
        ::close(fd);
        return;
    }
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
    params.listener_fd = listener_fd;
    params.fd = fd;
    if (!already_read.empty()) {
        grpc::Slice slice(already_read.data(), already_read.size());
        params.read_buffer = grpc::ByteBuffer(&slice, 1);
    }
    acceptor_->HandleNewConnection(&params);
}

void PeerServer::hand_over(IncomingConnection connection) {
    const auto buffered = connection.stream.reader.buffered();
    const std::string already_read(buffered.begin(), buffered.end());
    std::error_code error;
    const int fd = connection.tcp->socket().release(error);
    if (error) return;
    // The stream's sides still point at the released socket; closing them touches nothing.
    hand_over(fd, connection.listener_fd, already_read);
}

void PeerServer::shutdown() {
    if (!server_ || stopped_.exchange(true)) return;
    server_->Shutdown(std::chrono::system_clock::now() + server_shutdown_grace);
    server_->Wait();
}

}  // namespace tavirin::service::api
