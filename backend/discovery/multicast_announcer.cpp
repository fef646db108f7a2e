/*
 * Announces this device by sending a fixed datagram to the multicast group at intervals. A first
 * loop retries until a socket is open and bound to the given address; only then does the second
 * loop start, which alternates a wait and a send on that same socket.
 */
#include "discovery/multicast_announcer.hpp"

#include <array>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>

#include "discovery/log.hpp"
#include "discovery/multicast.hpp"
#include "net/repeat_throttle.hpp"

namespace tavirin::discovery {

asio::awaitable<void> multicast_announcer(asio::ip::address_v4 address,
                                          std::chrono::steady_clock::duration interval,
                                          net::StartRetry retry) {
    using asio::ip::udp;
    // Static because asio::buffer only refers to the bytes, which must outlive each asynchronous
    // send.
    static constexpr std::array<std::uint8_t, announce_len> datagram{};
    auto executor = co_await asio::this_coro::executor;
    udp::socket socket(executor);
    asio::steady_timer timer(executor);
    // The address may not be there yet: the first failure is logged, then at most one line a
    // minute.
    net::RepeatThrottle throttle;
    for (;;) {
        std::error_code error;
        socket.open(udp::v4(), error);
        // Skipped when open failed, so error keeps the first cause. Port 0 lets the system choose
        // the source port.
        if (!error) socket.bind(udp::endpoint(address, 0), error);
        if (!error) break;
        std::error_code ignored;
        // Opening a socket that is already open fails, so it is closed before the next try; the
        // separate error variable keeps the cause for the log line.
        socket.close(ignored);
        if (const auto held = throttle.report()) {
            multicast_log()->error("couldn't bind socket to {}, {}{}", address.to_string(),
                                   io_error_text(error), net::held_back_note(*held));
        }
        timer.expires_after(retry.interval);
        co_await timer.async_wait(asio::use_awaitable);
    }
    const udp::endpoint group(multicast_group, multicast_port);
    for (;;) {
        // Set anew after each send, so the interval runs from the end of one send to the start of
        // the next.
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
        std::error_code error;
        co_await socket.async_send_to(asio::buffer(datagram), group,
                                      asio::redirect_error(asio::use_awaitable, error));
        // redirect_error turns a cancelled send into a plain error value; without the throw an
        // abort would be logged as a failed send instead of ending the task here.
        if (error == asio::error::operation_aborted) throw std::system_error(error);
        if (error) multicast_log()->error("couldn't send echo, {}", io_error_text(error));
    }
}

}  // namespace tavirin::discovery
