#include "service/cli/control_server.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "core/ta_error.hpp"
#include "net/log.hpp"
#include "service/cli/cli_route.hpp"

namespace tavirin::service::cli {

Result<std::unique_ptr<ControlServer>> ControlServer::start(
    const async::Handle& runtime, std::uint16_t port, std::shared_ptr<const CliService> service) {
    asio::ip::tcp::acceptor acceptor(runtime.context());
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    std::error_code error;
    acceptor.open(at.protocol(), error);
    // Lets a restarted program bind while its old connections linger; never SO_REUSEPORT.
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(at, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return error_from_io(error);

    auto listener = std::make_shared<Listener>(std::move(acceptor));
    // The builder's defaults: no keep-alive pings.
    auto grpc =
        api::PeerServer::start(runtime.executor(), cli_route(std::move(service), listener->check),
                               /*keepalive=*/false);
    if (!grpc) return TaError::other("failed to start the control server");
    listener->grpc = std::move(grpc).value();
    std::unique_ptr<ControlServer> server(new ControlServer(runtime, listener));
    server->accepting_ = async::spawn(runtime, accept_connections(std::move(listener)));
    return server;
}

ControlServer::ControlServer(const async::Handle& runtime, std::shared_ptr<Listener> listener)
    : runtime_(runtime),
      listener_(std::move(listener)),
      port_(listener_->acceptor.local_endpoint().port()) {}

ControlServer::~ControlServer() {
    accepting_.abort();
    // Blocks for at most the grace period; stop() has normally done this already.
    listener_->grpc->shutdown();
}

asio::awaitable<void> ControlServer::accept_connections(std::shared_ptr<Listener> listener) {
    for (;;) {
        asio::ip::tcp::socket socket(listener->acceptor.get_executor());
        std::error_code error;
        co_await listener->acceptor.async_accept(socket,
                                                 asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted) break;
        if (error) {
            // A full descriptor table or a connection reset before it was taken: not the
            // listener's fault, so it goes on.
            net::logger(cli_log_target)
                ->debug("accept failed, {}", error_from_errno(error.value()).text());
            continue;
        }
        hand_over(*listener, std::move(socket));
    }
}

void ControlServer::hand_over(Listener& listener, asio::ip::tcp::socket socket) {
    std::error_code error;
    socket.set_option(asio::ip::tcp::no_delay(true), error);
    const auto local = socket.local_endpoint(error);
    const auto remote = error ? asio::ip::tcp::endpoint() : socket.remote_endpoint(error);
    if (error) return;  // already gone
    // Refused connections are still served: their calls end with status 7 in the routing.
    listener.check->judge(local, remote);
    const int fd = socket.release(error);
    if (error) return;
    listener.grpc->hand_over(fd, listener.acceptor.native_handle(), {});
}

asio::awaitable<void> ControlServer::stop() {
    accepting_.abort();
    auto accepted = co_await accepting_.join();
    (void)accepted;
    // No accept is pending any more: the listener can go.
    std::error_code ignored;
    listener_->acceptor.close(ignored);
    // gRPC's shutdown blocks until its calls end, and they end on the runtime's workers.
    // The job is a local: g++ 12 destroys a capturing lambda written inside co_await twice.
    auto shutdown = [grpc = listener_->grpc] { grpc->shutdown(); };
    auto stopped = co_await async::spawn_blocking(runtime_, std::move(shutdown));
    (void)stopped;
}

}  // namespace tavirin::service::cli
