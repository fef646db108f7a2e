#pragma once
// A network behind the sweep's seams: a fake clock and an ICMP socket whose replies come
// from a responder that the test writes.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "discovery/icmp_echo.hpp"
#include "discovery/icmp_sweep.hpp"

namespace tavirin::discovery::testing {

class FakeClock final : public SweepClock {
public:
    time_point now() const override { return now_; }
    void advance_to(time_point t) { now_ = std::max(now_, t); }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - time_point{});
    }

private:
    time_point now_{};
};

struct SentRequest {
    asio::ip::address_v4 to;
    std::uint16_t attempt;
    SweepClock::time_point at;
};

struct Packet {
    std::vector<std::uint8_t> bytes;
    asio::ip::address_v4 sender;
    SweepClock::time_point arrives{};
};

// An IPv4 packet from `sender` that carries an echo reply to the request for `probed`.
Packet echo_reply_packet(asio::ip::address_v4 sender, asio::ip::address_v4 probed,
                         std::uint16_t attempt = 1);

struct FakeNetwork {
    const SweepClock* clock = nullptr;
    std::vector<SentRequest> sent;
    std::deque<Packet> inbox;  // in arrival order
    // Called for every request that goes out; may queue replies.
    std::function<void(FakeNetwork&, const SentRequest&)> responder;
    std::function<std::error_code(asio::ip::address_v4)> send_error;
    std::error_code read_error;  // returned once instead of a packet

    std::map<asio::ip::address_v4, std::vector<std::uint16_t>> attempts_by_address() const;
};

class FakeIcmpSocket final : public IcmpSocket {
public:
    explicit FakeIcmpSocket(std::shared_ptr<FakeNetwork> network) : network_(std::move(network)) {}

    std::error_code send_to(std::span<const std::uint8_t> message,
                            asio::ip::address_v4 destination) override;
    std::error_code receive(std::span<std::uint8_t> buffer, std::size_t& length,
                            asio::ip::address_v4& sender) override;
    bool delivers_ip_header() const override { return true; }

private:
    std::shared_ptr<FakeNetwork> network_;
};

}  // namespace tavirin::discovery::testing
