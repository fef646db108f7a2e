// The listener of the shared peer port and the routing of each accepted connection.
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>

#include "async/select.hpp"
#include "async/task.hpp"
#include "net/log.hpp"
#include "process/intake.hpp"
#include "process/log_target.hpp"
#include "service/api/peer_port.hpp"

namespace tavirin::process {

using service::api::PortProtocol;

std::pair<ConnectionSender, ConnectionReceiver> make_connection_queue() {
    return async::make_queue<IncomingConnection>(connection_queue_capacity);
}

namespace {

// Accepts to pending connections that the system keeps for us before it refuses more.
constexpr int listen_backlog = 1024;
// After an accept failed for want of descriptors or memory: give the routing tasks time to
// free some instead of ending the listener for the rest of the round.
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

// One place among the connections still being classified, held from the accept to the
// hand-over (or the close).
class UnclassifiedSlot {
public:
    explicit UnclassifiedSlot(std::shared_ptr<std::atomic<std::size_t>> count)
        : count_(std::move(count)) {}
    UnclassifiedSlot(UnclassifiedSlot&&) noexcept = default;
    UnclassifiedSlot(const UnclassifiedSlot&) = delete;
    ~UnclassifiedSlot() {
        if (count_) --*count_;
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

// Reads until the buffered bytes tell the protocol. A connection that ends or fails before
// that goes to the peer service with what came, which then closes it.
asio::awaitable<PortProtocol> read_protocol(StreamReader& reader) {
    for (;;) {
        const PortProtocol kind =
            service::api::classify_first_bytes(reader.buffered(), StreamReader::capacity);
        if (kind != PortProtocol::NeedMore) co_return kind;
        const std::error_code error = co_await reader.fill();
        if (error) co_return PortProtocol::NotApi2;
    }
}

asio::awaitable<void> route_tcp_connection(asio::ip::tcp::socket socket, asio::ip::address peer,
                                           int listener_fd, ConnectionSender api1,
                                           ConnectionSender api2, IntakeLimits limits,
                                           UnclassifiedSlot slot) {
    (void)slot;
    auto log = net::logger(process_log_target);
    auto tcp = std::make_shared<TcpStream>(std::move(socket));
    IncomingConnection connection{tcp, make_stream(tcp), peer, listener_fd};
    const auto kind = co_await async::with_timeout(limits.first_bytes_timeout,
                                                   read_protocol(connection.stream.reader));
    if (!kind) {
        log->trace("[accept_tcp_connections][{}] no protocol shown in time, closed",
                   peer.to_string());
        co_return;
    }
    const bool is_api2 = *kind == PortProtocol::Api2;
    if (is_api2) {
        log->trace("[accept_tcp_connections][{}] api2", peer.to_string());
    } else {
        log->trace("[accept_tcp_connections][{}] api1", peer.to_string());
    }
    // Waits while the queue is full; a queue whose taker is gone drops the connection.
    ConnectionSender& queue = is_api2 ? api2 : api1;
    co_await queue.push(std::move(connection));
}

bool is_resource_shortage(const std::error_code& error) {
    return error == std::errc::too_many_files_open ||
           error == std::errc::too_many_files_open_in_system ||
           error == std::errc::no_buffer_space || error == std::errc::not_enough_memory;
}

bool is_aborted_handshake(const std::error_code& error) {
    return error == std::errc::connection_aborted || error == std::errc::connection_reset ||
           error == std::errc::protocol_error;
}

}  // namespace

asio::awaitable<std::error_code> accept_tcp_connections(ConnectionSender api1,
                                                        ConnectionSender api2,
                                                        asio::ip::address_v4 address,
                                                        std::uint16_t port, IntakeLimits limits) {
    net::logger(process_log_target)->trace("listening on {}:{}", address.to_string(), port);
    asio::ip::tcp::acceptor listener(co_await asio::this_coro::executor);
    const asio::ip::tcp::endpoint at(address, port);
    std::error_code error;
    listener.open(at.protocol(), error);
    // On Linux this lets no second listener share the port; it only lets the next round bind
    // while the connections that this round closed still sit in TIME_WAIT.
    if (!error) listener.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error) listener.bind(at, error);
    if (!error) listener.listen(listen_backlog, error);
    if (error) co_return error;
    co_await accept_on(std::move(listener), std::move(api1), std::move(api2), limits);
    co_return std::error_code();
}

asio::awaitable<void> accept_on(asio::ip::tcp::acceptor listener, ConnectionSender api1,
                                ConnectionSender api2, IntakeLimits limits) {
    auto log = net::logger(process_log_target);
    auto unclassified = std::make_shared<std::atomic<std::size_t>>(0);
    const auto runtime = async::Handle::current();
    for (;;) {
        auto [error, socket] =
            co_await listener.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (error) {
            if (is_aborted_handshake(error)) continue;
            if (is_resource_shortage(error)) {
                co_await async::sleep(accept_retry_pause);
                continue;
            }
            co_return;
        }
        std::error_code ignored;
        const auto remote = socket.remote_endpoint(ignored);
        const auto peer = remote.address();
        log->trace("[accept_tcp_connections][{}] incoming connection candidate", peer.to_string());
        if (unclassified->load() >= limits.max_unclassified) {
            log->trace(
                "[accept_tcp_connections][{}] too many connections without a protocol yet, "
                "closed",
                peer.to_string());
            continue;  // the socket closes here
        }
        ++*unclassified;
        async::spawn(runtime,
                     route_tcp_connection(std::move(socket), peer, listener.native_handle(), api1,
                                          api2, limits, UnclassifiedSlot(unclassified)))
            .detach();
    }
}

}  // namespace tavirin::process
