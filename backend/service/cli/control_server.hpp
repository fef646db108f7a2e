#pragma once
// ControlServer: the control service on a loopback listener of its own.
//
// The listener is ours so that each connection can be judged (CallerCheck) before gRPC reads a
// byte of it; gRPC then serves the connection as if it had accepted it. Only HTTP/2 is spoken;
// no SO_REUSEPORT, so a second instance on the same port fails to bind. A refused connection
// gets status 7 for the calls it sends at once and is then shut (RefusedConnections): the
// judgement happens in the accept loop itself, so no connection waits unjudged.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "core/result.hpp"
#include "service/api/peer_server.hpp"
#include "service/cli/caller_check.hpp"
#include "service/cli/cli_service.hpp"
#include "service/cli/refused_connections.hpp"

namespace tavirin::service::cli {

class ControlServer {
public:
    // Binds 127.0.0.1:`port` (0: any free port) and starts serving; the bind error otherwise.
    static Result<std::unique_ptr<ControlServer>> start(const async::Handle& runtime,
                                                        std::uint16_t port,
                                                        std::shared_ptr<const CliService> service,
                                                        RefusalLimits refusal = {});
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Stops accepting, gives open calls api::server_shutdown_grace to end, cancels the rest,
    // and completes when every call has ended.
    asio::awaitable<void> stop();

private:
    // What the accepting task uses; it holds its own reference, so an aborted server that is
    // dropped before the task has unwound leaves nothing dangling.
    struct Listener {
        Listener(asio::ip::tcp::acceptor a, const async::Handle& runtime, RefusalLimits refusal)
            : acceptor(std::move(a)), refused(runtime, refusal) {}
        asio::ip::tcp::acceptor acceptor;
        std::shared_ptr<CallerCheck> check = std::make_shared<CallerCheck>();
        RefusedConnections refused;
        std::shared_ptr<api::PeerServer> grpc;
    };
    static asio::awaitable<void> accept_connections(std::shared_ptr<Listener> listener);
    static void hand_over(Listener& listener, asio::ip::tcp::socket socket);

    ControlServer(const async::Handle& runtime, std::shared_ptr<Listener> listener);

    async::Handle runtime_;
    std::shared_ptr<Listener> listener_;
    std::uint16_t port_ = 0;
    async::Task<void> accepting_;
};

}  // namespace tavirin::service::cli
