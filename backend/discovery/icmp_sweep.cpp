/*
 * Runs an ICMP sweep as a state machine that moves only when polled: a step first honours a
 * running wait, then reads the waiting replies, and then yields one address, ends, or sends
 * another pass. Accepted replies set a flag per address offset, and the sending side skips flagged
 * offsets. The coroutine repeats these steps and turns a pending result into a reschedule or a
 * timer wait. Nothing here locks, so a sweep must be driven by one task at a time.
 */
#include "discovery/icmp_sweep.hpp"

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>
#include <cerrno>

#include "async/os_error.hpp"
#include "discovery/icmp_echo.hpp"
#include "discovery/log.hpp"

namespace tavirin::discovery {
namespace {

class SteadyClock final : public SweepClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
};

bool would_block(std::error_code error) {
    // POSIX allows these two errors to have different values, so both are tested.
    return async::is_os_error(error, std::errc::operation_would_block) ||
           async::is_os_error(error, std::errc::resource_unavailable_try_again);
}

// A full send buffer: Linux reports it on a non-blocking socket as would-block, and a full
// device queue as ENOBUFS.
bool lacks_buffer_space(std::error_code error) {
    return async::is_os_error(error, std::errc::no_buffer_space) || would_block(error);
}

}  // namespace

const SweepClock& SweepClock::steady() {
    // Never destroyed: a sweep may still run while an exit handler stops the back end.
    static const auto* clock = new SteadyClock;
    return *clock;
}

net::Ipv4Range sweep_range(asio::ip::address_v4 address, std::uint8_t prefix_len) {
    constexpr std::uint8_t widest_prefix = 16;
    auto prefix = std::max(prefix_len, widest_prefix);
    return net::ipv4_host_range(net::ipv4_network(address, prefix).address, prefix);
}

Result<IcmpSweep> IcmpSweep::open(net::Ipv4Range range, duration timeout,
                                  std::optional<std::uint8_t> limit) {
    // Refused here with an error, because open_system only asserts the size, and an assert
    // vanishes when NDEBUG is defined.
    if (range.size() > max_sweep_len) {
        return TaError::other("too many addresses to sweep");
    }
    auto sweep = open_system(range, timeout, limit);
    if (!sweep) return error_from_io(sweep.error());
    return std::move(sweep).value();
}

Result<IcmpSweep, std::error_code> IcmpSweep::open_system(net::Ipv4Range range, duration timeout,
                                                          std::optional<std::uint8_t> limit) {
    assert(range.size() <= max_sweep_len);
    std::error_code error;
    auto socket = SystemIcmpSocket::open(IcmpSocketKind::Raw, error);
    if (!socket) {
        // Without CAP_NET_RAW; the raw socket's error is the one worth reporting.
        std::error_code datagram_error;
        socket = SystemIcmpSocket::open(IcmpSocketKind::Datagram, datagram_error);
        if (!socket) {
            ping_sweep_log()->error("failed to open socket, {}", io_error_text(error));
            return error;
        }
    }
    if (auto failed = socket->set_non_blocking()) {
        ping_sweep_log()->error("failed to set socket non blocking, {}", io_error_text(failed));
        return failed;
    }
    return IcmpSweep(std::move(socket), range, timeout, limit.value_or(0));
}

// answered_ starts all clear and remaining_ at the size of the range; from then on remaining_
// equals the number of clear flags.
IcmpSweep::IcmpSweep(std::unique_ptr<IcmpSocket> socket, net::Ipv4Range range, duration timeout,
                     std::uint8_t limit, const SweepClock& clock)
    : socket_(std::move(socket)),
      clock_(&clock),
      range_(range),
      timeout_(timeout),
      limit_(limit),
      answered_(range.size()),
      sent_first_(range.size()),
      remaining_(static_cast<std::uint32_t>(range.size())) {
    assert(range.size() <= max_sweep_len);
}

IcmpSweep::Poll IcmpSweep::poll_next() {
    if (ended_) return Ended{};
    if (wait_until_) {
        // Nothing is read during a wait; replies queue in the socket until the first poll after
        // it.
        if (clock_->now() < *wait_until_) return Pending{wait_until_};
        wait_until_.reset();
    }
    drain();
    // One address per poll. The others stay in the list, and no new pass goes out until it is
    // empty.
    if (!answered_list_.empty()) {
        auto address = answered_list_.back();
        answered_list_.pop_back();
        return address;
    }
    // attempt_ already names the next pass: with a limit of 10 it is 11 once pass 10 is out, so
    // the sweep ends at the first poll after that pass's wait that has no address to yield.
    if (remaining_ == 0 || (limit_ != 0 && attempt_ > limit_)) {
        ended_ = true;
        return Ended{};
    }
    auto attempt = attempt_++;
    send_pass(attempt);
    // No wait after pass 1, so pass 2 can follow at the next poll.
    if (attempt == 1) return Pending{};
    // Read after the sending, so the wait counts from the end of the pass.
    auto now = clock_->now();
    if (timeout_ <= duration::zero()) return Pending{};
    wait_until_ = now + timeout_;
    return Pending{wait_until_};
}

void IcmpSweep::drain() {
    std::array<std::uint8_t, echo_packet_buffer_len> buffer;
    for (;;) {
        std::size_t length = 0;
        asio::ip::address_v4 sender;
        if (auto error = socket_->receive(buffer, length, sender)) {
            // Any error ends this round of reading, so a lasting one cannot keep the loop
            // spinning; would-block is the normal end and is not logged.
            if (!would_block(error)) ping_sweep_log()->info("read error {}", io_error_text(error));
            return;
        }
        auto message =
            icmp_message_of(std::span(buffer.data(), length), socket_->delivers_ip_header());
        if (!message) {
            ping_sweep_log()->info("short packet");
            continue;
        }
        auto kind = classify_reply(*message);
        if (auto* other = std::get_if<NotEchoReply>(&kind)) {
            ping_sweep_log()->info("not echo reply, but {}, {}", other->type, other->code);
        } else if (std::holds_alternative<ForeignPayload>(kind)) {
            ping_sweep_log()->error("payload has not what we put there");
        } else {
            auto probed = std::get<EchoReply>(kind).probed;
            // The sender and the probed address may differ; the probed one is reported. This check
            // also keeps the offset in accept within answered_.
            if (range_.contains(sender) && range_.contains(probed)) accept(probed);
        }
    }
}

void IcmpSweep::accept(asio::ip::address_v4 probed) {
    auto offset = probed.to_uint() - range_.first.to_uint();
    // A repeated reply must not lower remaining_ again, or the sweep would end with hosts still
    // unanswered. The address is listed again all the same.
    if (!answered_[offset]) {
        answered_[offset] = true;
        --remaining_;
    }
    answered_list_.push_back(probed);
}

void IcmpSweep::send_pass(std::uint32_t attempt) {
    std::vector<std::uint32_t> no_buffer;
    std::vector<std::uint32_t> failed;
    auto send = [&](std::uint32_t offset) {
        auto address = asio::ip::address_v4(range_.first.to_uint() + offset);
        // The wire field has 16 bits, so pass 65537 goes out as attempt 1.
        auto request = echo_request(address, static_cast<std::uint16_t>(attempt));
        auto error = socket_->send_to(request, address);
        if (!error) return;
        (lacks_buffer_space(error) ? no_buffer : failed).push_back(offset);
    };
    // Last pass's failures go first, while the send buffer has had time to empty; the loop below
    // skips them by their flag.
    for (auto offset : first_) {
        if (!answered_[offset]) send(offset);
    }
    // Holds the last offset, not the count. The range is not empty here, since poll_next ends a
    // sweep with nothing remaining before it sends.
    auto size = static_cast<std::uint32_t>(range_.size() - 1);
    for (std::uint32_t offset = 0;; ++offset) {
        if (!answered_[offset] && !sent_first_[offset]) send(offset);
        if (offset == size) break;  // a /16 ends at offset 65535
    }
    // The old flags are cleared before the new ones are set: an offset that failed again is in
    // both lists and would otherwise lose its flag and be sent to twice in the next pass.
    for (auto offset : first_) sent_first_[offset] = false;
    first_ = std::move(no_buffer);
    first_.insert(first_.end(), failed.begin(), failed.end());
    for (auto offset : first_) sent_first_[offset] = true;
}

asio::awaitable<std::optional<asio::ip::address_v4>> IcmpSweep::next() {
    auto executor = co_await asio::this_coro::executor;
    std::optional<asio::steady_timer> timer;
    for (;;) {
        auto poll = poll_next();
        if (auto* address = std::get_if<asio::ip::address_v4>(&poll)) co_return *address;
        if (std::holds_alternative<Ended>(poll)) co_return std::nullopt;
        auto until = std::get<Pending>(poll).until;
        if (!until) {
            // Lets other tasks run between passes, and an abort reach this one.
            co_await asio::post(executor, asio::use_awaitable);
            continue;
        }
        // Made at the first timed wait and reused for later ones.
        if (!timer) timer.emplace(executor);
        timer->expires_at(*until);
        co_await timer->async_wait(asio::use_awaitable);
    }
}

}  // namespace tavirin::discovery
