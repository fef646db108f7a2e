/*
 * Holds the loopback port with a listening acceptor that accepts no connection, until Storage's
 * terminate signal comes or the port cannot be had, and then announces the shutdown.
 */
#include "desktop/control_server_standin.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/socket_base.hpp>
#include <asio/this_coro.hpp>

#include "core/storage.hpp"
#include "net/log.hpp"

namespace tavirin::desktop::standin {

asio::awaitable<void> backend_server(async::Broadcast<std::monostate>& shutdown,
                                     std::shared_ptr<Storage> storage, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex);
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    std::error_code error;
    acceptor.open(at.protocol(), error);
    // Each step runs only if the one before succeeded, so the log gets the first failure.
    if (!error) acceptor.bind(at, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        TAVIRIN_LOG(error, "tavirin", "failed to start the control server on {}, {}", port,
                    error.message());
    } else {
        co_await storage->terminate_signal().wait();
    }
    acceptor.close(error);
    // Let go before the broadcast, so a receiver it wakes no longer finds this reference held.
    storage.reset();
    shutdown.send(std::monostate{});
}

}  // namespace tavirin::desktop::standin
