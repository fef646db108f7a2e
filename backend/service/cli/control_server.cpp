#include "service/cli/control_server.hpp"

#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "async/os_error.hpp"
#include "async/select.hpp"
#include "core/ta_error.hpp"
#include "net/log.hpp"
#include "net/repeat_throttle.hpp"
#include "service/cli/cli_route.hpp"
#include "text_limit.hpp"

namespace tavirin::service::cli {
namespace {

// After a failed accept: time for calls to end and free their descriptors.
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

}  // namespace

Result<std::unique_ptr<ControlServer>> ControlServer::start(
    const async::Handle& runtime, std::uint16_t port, std::shared_ptr<const CliService> service,
    RefusalLimits refusal) {
    asio::ip::tcp::acceptor acceptor(runtime.context());
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    std::error_code error;
    acceptor.open(at.protocol(), error);
    // Lets a restarted program bind while its old connections linger; never SO_REUSEPORT.
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(at, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return error_from_io(error);

    auto listener = std::make_shared<Listener>(std::move(acceptor), runtime, refusal);
    // No keep-alive pings, and no bound of its own on the connections: those of other users
    // are bounded as they are refused, and the owner's are the owner's; the window's one
    // channel carries all its calls at once. A SendText carries a text as long as a peer takes,
    // far above gRPC's default limit.
    auto grpc = api::PeerServer::start(
        runtime.executor(), cli_route(std::move(service), listener->check),
        {.keepalive = false,
         .max_connections = 0,
         .max_receive_message_size = max_text_bytes + max_text_request_overhead,
         .calls_per_connection = 0});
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
    net::RepeatThrottle throttle;
    for (;;) {
        asio::ip::tcp::socket socket(listener->acceptor.get_executor());
        std::error_code error;
        co_await listener->acceptor.async_accept(socket,
                                                 asio::redirect_error(asio::use_awaitable, error));
        if (!error) {
            hand_over(*listener, std::move(socket));
            continue;
        }
        const auto failure = async::classify_accept_failure(error);
        if (failure == async::AcceptFailure::Aborted) break;
        if (failure == async::AcceptFailure::ConnectionGone) continue;
        // A full descriptor table (or worse): not the listener's fault, so it goes on, but only
        // after a pause, or the accept fails again at once for as long as the table stays full.
        if (const auto held = throttle.report()) {
            net::logger(cli_log_target)
                ->warn("accept failed, {}{}", error_from_io(error).text(),
                       net::held_back_note(*held));
        }
        co_await async::sleep(accept_retry_pause);
    }
}

void ControlServer::hand_over(Listener& listener, asio::ip::tcp::socket socket) {
    std::error_code error;
    socket.set_option(asio::ip::tcp::no_delay(true), error);
    const auto local = socket.local_endpoint(error);
    const auto remote = error ? asio::ip::tcp::endpoint() : socket.remote_endpoint(error);
    if (error) return;  // already gone
    const bool admitted = listener.check->judge(local, remote);
    const int fd = socket.release(error);
    if (error) return;
    // A refused connection is served just long enough for its calls to end with status 7 in
    // the routing.
    if (!admitted && !listener.refused.hold(fd)) {
        ::close(fd);
        return;
    }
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
