/*
 * Listens on one address and port and passes the connections that open like HTTP/2 to a queue,
 * together with the bytes already read from them. accept_tcp_connections first repeats the bind
 * until it succeeds, then starts one detached route task for each accepted socket. That task makes
 * a single read, judges the bytes and either pushes the connection or ends, which closes the
 * socket.
 */
#include "process/interim_intake.hpp"

#include <asio/redirect_error.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>
#include <string_view>

#include "async/select.hpp"
#include "async/task.hpp"
#include "net/log.hpp"
#include "process/log_target.hpp"

namespace tavirin::process {
namespace {

constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t first_read_size = 8192;

// Each step runs only if the one before it succeeded, so the error logged is the first. A failed
// acceptor is dropped on return, and the next attempt starts with a new one.
std::optional<asio::ip::tcp::acceptor> bind_listener(const asio::any_io_executor& ex,
                                                     const asio::ip::tcp::endpoint& at) {
    asio::ip::tcp::acceptor acceptor(ex);
    std::error_code error;
    acceptor.open(at.protocol(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(at, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        TAVIRIN_LOG(error, main_log_target, "failed to listen on {}:{}, {}",
                    at.address().to_string(), at.port(), error.message());
        return std::nullopt;
    }
    return acceptor;
}

asio::awaitable<void> route(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote,
                            int listener_fd, ConnectionSender api1_connections) {
    std::string first(first_read_size, '\0');
    // No answer within the limit gives an empty result; otherwise the result is the number of
    // bytes read.
    auto read = co_await async::with_timeout(
        first_bytes_limit, socket.async_read_some(asio::buffer(first), asio::use_awaitable));
    if (!read) co_return;  // silent for too long
    // Cut to what arrived, as these bytes have left the socket and must travel with the
    // connection; the unused zeros of the buffer must not.
    first.resize(*read);
    if (!looks_like_http2(first)) {
        TAVIRIN_LOG(trace, main_log_target, "no taker for the api2 connection from {}",
                    remote.address().to_string());
        co_return;
    }
    PeerConnection connection{std::move(socket), std::move(first), remote, listener_fd};
    auto pushed = co_await api1_connections.push(std::move(connection));
    (void)pushed;  // a closed queue drops the connection, which closes it
}

}  // namespace

bool looks_like_http2(std::string_view first_bytes) {
    // An empty prefix would match anything, so it is refused first.
    if (first_bytes.empty()) return false;
    // Compares only the length both have: 3 bytes "PRI" already match, while of a 500-byte read
    // only the first 24, the preface's length, count.
    const std::size_t n = std::min(first_bytes.size(), http2_preface.size());
    return first_bytes.substr(0, n) == http2_preface.substr(0, n);
}

asio::awaitable<void> accept_tcp_connections(ConnectionSender api1_connections,
                                             asio::ip::address_v4 address, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    const asio::ip::tcp::endpoint at(address, port);
    std::optional<asio::ip::tcp::acceptor> acceptor;
    for (;;) {
        acceptor = bind_listener(ex, at);
        if (acceptor) break;
        co_await async::sleep(bind_retry_interval);
    }
    TAVIRIN_LOG(trace, main_log_target, "listening on {}:{}", address.to_string(), port);
    for (;;) {
        asio::ip::tcp::endpoint remote;
        std::error_code error;
        auto socket = co_await acceptor->async_accept(
            remote, asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            // Aborted is how a cancelled accept shows; throwing it ends the loop. Other errors are
            // logged and retried after a pause, so a lasting failure does not spin.
            if (error == asio::error::operation_aborted) throw std::system_error(error);
            TAVIRIN_LOG(error, main_log_target, "failed to accept, {}", error.message());
            co_await async::sleep(std::chrono::milliseconds(100));
            continue;
        }
        // Detached, so a silent connection waits out its limit without delaying the next accept.
        async::spawn(route(std::move(socket), remote, acceptor->native_handle(), api1_connections))
            .detach();
    }
}

}  // namespace tavirin::process
