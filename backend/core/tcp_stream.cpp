#include "core/tcp_stream.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <system_error>
#include <utility>

namespace tavirin {

namespace {
std::optional<asio::ip::address> remote_address(const asio::ip::tcp::socket& socket) {
    std::error_code error;
    auto remote = socket.remote_endpoint(error);
    if (error) return std::nullopt;
    return remote.address();
}
}  // namespace

TcpStream::TcpStream(asio::ip::tcp::socket socket, std::shared_ptr<PeerSockets> peers,
                     std::chrono::milliseconds silence_limit)
    : socket_(std::move(socket)),
      watch_(std::make_shared<SilentPeerWatch>(socket_.get_executor(), socket_.native_handle(),
                                               silence_limit, remote_address(socket_),
                                               std::move(peers))) {
    // The reader and the writer run on different strands. With the socket non-blocking from
    // the start, starting a read and a write at once only reads the socket's state flags.
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
}

TcpStream::~TcpStream() {
    watch_->stop();
}

asio::awaitable<IoOutcome> TcpStream::read_some(asio::mutable_buffer buffer) {
    auto [ec, n] =
        co_await socket_.async_read_some(buffer, asio::experimental::as_tuple(asio::use_awaitable));
    // The watch's shutdown reads as the end of the stream; it was no end the peer sent.
    if (ec && watch_->ended()) ec = asio::error::timed_out;
    co_return IoOutcome{ec, n};
}

asio::awaitable<IoOutcome> TcpStream::write_some(asio::const_buffer buffer) {
    auto [ec, n] = co_await socket_.async_write_some(
        buffer, asio::experimental::as_tuple(asio::use_awaitable));
    if (n > 0) watch_->bytes_sent();
    if (ec && watch_->ended()) ec = asio::error::timed_out;
    co_return IoOutcome{ec, n};
}

std::error_code TcpStream::shutdown_send() {
    std::error_code error;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, error);
    return error;
}

void TcpStream::keep_alive(const KeepAlive& settings) {
    int fd = socket_.native_handle();
    int on = 1;
    int idle = static_cast<int>(settings.idle.count());
    int interval = static_cast<int>(settings.interval.count());
    int probes = settings.probes;
    // Best effort: a socket that refuses an option still works, only without probes.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

void TcpStream::read_low_water(std::size_t bytes) {
    // SO_RCVLOWAT: the readiness the reactor waits for comes only with that many bytes queued
    // (or the peer's end). The kernel grows the receive buffer to hold them. Best effort: without
    // it the reads are only smaller.
    int low = static_cast<int>(bytes);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low);
}

namespace {
std::optional<std::size_t> queue_length(int fd, unsigned long request) {
    int n = 0;
    if (::ioctl(fd, request, &n) != 0 || n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
}
}  // namespace

std::optional<std::size_t> TcpStream::bytes_waiting() {
    return queue_length(socket_.native_handle(), SIOCINQ);
}

std::optional<std::size_t> TcpStream::bytes_untaken() {
    return queue_length(socket_.native_handle(), SIOCOUTQ);
}

bool TcpStream::end_reading() {
    // The kernel wakes a waiting read at once and hands it the queued bytes before the end.
    return ::shutdown(socket_.native_handle(), SHUT_RD) == 0;
}

bool TcpStream::peer_ended() {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    switch (info.tcpi_state) {
        case TCP_CLOSE_WAIT:
        case TCP_LAST_ACK:
        case TCP_CLOSING:
        case TCP_TIME_WAIT:
        case TCP_CLOSE:
            return true;
        default:
            return false;
    }
}

}  // namespace tavirin
