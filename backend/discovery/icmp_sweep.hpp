#pragma once
// IcmpSweep: finds the hosts that are up in a range of IPv4 addresses by sending each an ICMP
// echo request and collecting the addresses that answer.
//
// Passes: pass 1 and pass 2 go out back to back, then one pass after each wait of the
// time-out; every pass sends one request to every address that has not answered yet, with
// the pass number as its attempt. A limit of n ends the sweep after pass n and its wait (with
// a time-out of 1 s and a limit of 10, about 9 s for a network where nothing answers); 0 is no
// limit. Replies are read only when the sweep is polled, and the address read last is
// yielded first; an address is yielded once per accepted reply.
//
// Only replies from an address of the range, about an address of the range, count, so a
// stray or forged packet cannot name a host outside the swept network.
//
//     auto sweep = IcmpSweep::open(sweep_range(address, prefix_len), 1s, 10);
//     if (!sweep) return;  // already logged
//     while (auto address = co_await sweep->next()) publish(*address);

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "discovery/icmp_socket.hpp"
#include "net/ipv4.hpp"

namespace tavirin::discovery {

// The clock of the sweep's waits; tests step a fake one.
class SweepClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~SweepClock() = default;
    virtual time_point now() const = 0;
    static const SweepClock& steady();
};

// Largest sweep: a /16. Every pass goes to every silent address, so a /8 (16,777,216
// addresses) would flood the network for nothing.
inline constexpr std::uint64_t max_sweep_len = 65536;

// The addresses to sweep for an interface address: its whole network, or the /16 that holds
// the address when the network is larger.
net::Ipv4Range sweep_range(asio::ip::address_v4 address, std::uint8_t prefix_len);

class IcmpSweep {
public:
    using duration = std::chrono::steady_clock::duration;
    // No address yet: poll again at once, or once the clock has reached `until`.
    struct Pending {
        std::optional<SweepClock::time_point> until;
    };
    struct Ended {};
    using Poll = std::variant<asio::ip::address_v4, Pending, Ended>;

    // Sweeps with the system's ICMP socket: a raw one, else the unprivileged datagram one. A
    // socket that cannot be opened or made non-blocking is logged and returned as the error.
    static Result<IcmpSweep> open(net::Ipv4Range range, duration timeout,
                                  std::optional<std::uint8_t> limit);
    // As open, answering the system's own error; range holds at most max_sweep_len addresses.
    static Result<IcmpSweep, std::error_code> open_system(net::Ipv4Range range, duration timeout,
                                                          std::optional<std::uint8_t> limit);

    // range holds at most max_sweep_len addresses.
    IcmpSweep(std::unique_ptr<IcmpSocket> socket, net::Ipv4Range range, duration timeout,
              std::uint8_t limit, const SweepClock& clock = SweepClock::steady());

    // One step: read what has arrived, then yield an address, end, or send the next pass.
    // Once ended, it stays ended.
    Poll poll_next();

    // The next answering address, or nothing once the sweep has ended. Waits on the steady
    // clock. The socket closes when the sweep is destroyed.
    asio::awaitable<std::optional<asio::ip::address_v4>> next();

private:
    void drain();
    void send_pass(std::uint32_t attempt);
    void accept(asio::ip::address_v4 probed);

    std::unique_ptr<IcmpSocket> socket_;
    const SweepClock* clock_;
    net::Ipv4Range range_;
    duration timeout_;
    std::uint8_t limit_;

    // The candidates, made lazily from the range: every offset whose flag in answered_ is
    // clear. The offsets whose last send failed go first in the next pass (lack of buffer
    // space before other failures); sent_first_ flags them.
    std::vector<bool> answered_;
    std::vector<bool> sent_first_;
    std::vector<std::uint32_t> first_;
    std::uint32_t remaining_;
    // Wider than the attempt on the wire: without a limit a sweep may pass 255 attempts.
    std::uint32_t attempt_ = 1;

    std::vector<asio::ip::address_v4> answered_list_;
    std::optional<SweepClock::time_point> wait_until_;
    bool ended_ = false;
};

}  // namespace tavirin::discovery
