#include "discovery/multicast_receiver.hpp"

#include <array>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "discovery/log.hpp"
#include "discovery/multicast.hpp"
#include "net/repeat_throttle.hpp"

namespace tavirin::discovery {
namespace {

using asio::ip::udp;

// Leaves the group when the task ends, however it ends.
class Membership {
public:
    Membership(udp::socket& socket, asio::ip::address_v4 interface)
        : socket_(socket), interface_(interface) {}
    ~Membership() {
        // The interface it was joined on: leaving "on any interface" makes the kernel pick
        // one by route, which on a host with several interfaces may be another one.
        std::error_code ignored;
        socket_.set_option(asio::ip::multicast::leave_group(multicast_group, interface_), ignored);
    }
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;

private:
    udp::socket& socket_;
    asio::ip::address_v4 interface_;
};

constexpr std::size_t receive_buffer_len = 1024;
constexpr std::chrono::milliseconds receive_error_backoff{100};

// One attempt at the set-up: bind with address reuse, multicast loopback, join the group on
// `selected`. A failure answers the log line that says what failed.
std::optional<std::string> set_up(udp::socket& socket, asio::ip::address_v4 selected) {
    std::error_code error;
    socket.open(udp::v4(), error);
    if (error) return "couldn't open socket, " + io_error_text(error);
    socket.set_option(udp::socket::reuse_address(true), error);
    if (error) return "couldn't reuse socket, " + io_error_text(error);
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), multicast_port), error);
    if (error) return "couldn't bind socket, " + io_error_text(error);
    socket.set_option(asio::ip::multicast::enable_loopback(true), error);
    if (error) return "couldn't enable multicast loopback, " + io_error_text(error);
    socket.set_option(asio::ip::multicast::join_group(multicast_group, selected), error);
    if (error) return "couldn't join multicast group, " + io_error_text(error);
    return std::nullopt;
}

}  // namespace

asio::awaitable<void> multicast_receiver(asio::ip::address_v4 selected,
                                         async::Broadcast<asio::ip::address> discovered,
                                         net::StartRetry retry) {
    auto log = multicast_log();
    auto executor = co_await asio::this_coro::executor;
    udp::socket socket(executor);
    // The port may be held for a while, or the address not be there yet: the first failure is
    // logged, then at most one line a minute.
    net::RepeatThrottle throttle;
    asio::steady_timer pause(executor);
    for (;;) {
        auto failed = set_up(socket, selected);
        if (!failed) break;
        std::error_code ignored;
        socket.close(ignored);
        if (const auto held = throttle.report()) {
            log->error("{}{}", *failed, net::held_back_note(*held));
        }
        pause.expires_after(retry.interval);
        co_await pause.async_wait(asio::use_awaitable);
    }
    Membership membership(socket, selected);
    std::error_code error;
    auto local = socket.local_endpoint(error);
    log->trace("listening on {}:{}", local.address().to_string(), local.port());

    std::array<std::uint8_t, receive_buffer_len> buffer;
    asio::steady_timer backoff(executor);
    for (;;) {
        buffer.fill(0);
        udp::endpoint source;
        co_await socket.async_receive_from(asio::buffer(buffer), source,
                                           asio::redirect_error(asio::use_awaitable, error));
        if (!error) {
            discovered.send(source.address());  // no subscriber: the address is dropped
            continue;
        }
        if (error == asio::error::operation_aborted) throw std::system_error(error);
        backoff.expires_after(receive_error_backoff);
        co_await backoff.async_wait(asio::use_awaitable);
    }
}

}  // namespace tavirin::discovery
