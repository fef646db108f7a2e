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
    // Asio's socket errors are errno values under a category of its own.
    if (error) return error_from_errno(error.value());

    std::unique_ptr<ControlServer> server(new ControlServer(runtime, std::move(acceptor)));
    auto grpc = api::PeerServer::start(runtime.executor(),
                                       cli_route(std::move(service), server->check_));
    if (!grpc) return TaError::other("failed to start the control server");
    server->grpc_ = std::move(grpc).value();
    server->accepting_ = async::spawn(runtime, server->accept_connections());
    return server;
}

ControlServer::ControlServer(const async::Handle& runtime, asio::ip::tcp::acceptor acceptor)
    : runtime_(runtime), acceptor_(std::move(acceptor)), port_(acceptor_.local_endpoint().port()) {}

ControlServer::~ControlServer() {
    stop_accepting();
    // Blocks for at most the grace period; stop() has normally done this already.
    if (grpc_) grpc_->shutdown();
}

asio::awaitable<void> ControlServer::accept_connections() {
    for (;;) {
        asio::ip::tcp::socket socket(runtime_.context());
        std::error_code error;
        co_await acceptor_.async_accept(socket,
                                        asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        if (error) {
            // A full descriptor table or a connection reset before it was taken: not the
            // listener's fault, so it goes on.
            net::logger(cli_log_target)->debug("accept failed, {}", error_from_errno(error.value()).text());
            continue;
        }
        hand_over(std::move(socket));
    }
}

void ControlServer::hand_over(asio::ip::tcp::socket socket) {
    std::error_code error;
    socket.set_option(asio::ip::tcp::no_delay(true), error);
    const auto local = socket.local_endpoint(error);
    const auto remote = error ? asio::ip::tcp::endpoint() : socket.remote_endpoint(error);
    if (error) return;  // already gone
    // Refused connections are still served: their calls end with status 7 in the routing.
    check_->judge(local, remote);
    const int fd = socket.release(error);
    if (error) return;
    grpc_->hand_over(fd, acceptor_.native_handle(), {});
}

void ControlServer::stop_accepting() {
    accepting_.abort();
}

asio::awaitable<void> ControlServer::stop() {
    stop_accepting();
    auto accepted = co_await accepting_.join();
    (void)accepted;
    // gRPC's shutdown blocks until its calls end, and they end on the runtime's workers.
    auto* grpc = grpc_.get();
    auto stopped = co_await async::spawn_blocking(runtime_, [grpc] { grpc->shutdown(); });
    (void)stopped;
    std::error_code ignored;
    acceptor_.close(ignored);
}

}  // namespace tavirin::service::cli
