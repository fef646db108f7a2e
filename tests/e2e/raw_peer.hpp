#pragma once
// One blocking api2 connection to B's peer port, opened in the namespace of the calling thread:
// frames of a 4-byte big-endian length and one Msg, written and read by the test itself.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/address_v4.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "api2.pb.h"
#include "support/recv_exactly.hpp"
#include "support/socket_end.hpp"

namespace tavirin::e2e {

inline std::string length_prefix(std::uint32_t len) {
    const std::uint32_t wire = htonl(len);
    return std::string(reinterpret_cast<const char*>(&wire), 4);
}

inline std::string frame_of(const api2::Msg& msg) {
    const std::string body = msg.SerializeAsString();
    return length_prefix(static_cast<std::uint32_t>(body.size())) + body;
}

class RawPeer {
public:
    using Clock = std::chrono::steady_clock;

    // `send_limit`: a send that B stops reading fails after it instead of holding the test.
    explicit RawPeer(const asio::ip::address_v4& to,
                     std::optional<std::chrono::seconds> send_limit = std::nullopt) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(37789);
        address.sin_addr.s_addr = htonl(to.to_uint());
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address),
                                           sizeof address) == 0;
        // Set only once connected: the send limit would also cut short a connect whose first
        // SYN (or the address resolution before it) takes longer on a loaded machine.
        if (send_limit && connected_) {
            const timeval limit{static_cast<time_t>(send_limit->count()), 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }

    // Every byte, in writes of at most `piece` bytes; false once B has closed the connection.
    // With `until`, a write that the send limit cut short is tried again until then.
    bool send(std::string_view bytes, std::size_t piece = 1 << 20,
              std::optional<Clock::time_point> until = std::nullopt) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), std::min(piece, bytes.size()), MSG_NOSIGNAL);
            const bool cut_short =
                n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
            if (cut_short && until && Clock::now() < *until) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool send(const api2::Msg& msg, std::optional<Clock::time_point> until = std::nullopt) {
        return send(frame_of(msg), 1 << 20, until);
    }

    // The control greeting of a device with this id, and B's answer to it.
    bool greet(std::uint64_t high, std::uint64_t low, const std::string& name,
               std::chrono::seconds within = std::chrono::seconds(10)) {
        api2::Msg greeting;
        greeting.set_id(1);
        greeting.mutable_open_control_req()->mutable_device_id()->set_high(high);
        greeting.mutable_open_control_req()->mutable_device_id()->set_low(low);
        greeting.mutable_open_control_req()->set_device_name(name);
        if (!connected_ || !send(greeting)) return false;
        const auto answer = answer_to(1, within);
        return answer && answer->has_open_control_rep();
    }

    // The next message B sends (an empty one for a frame that is no message); nothing on a
    // close or after `end`.
    std::optional<api2::Msg> next(Clock::time_point end) {
        std::string head;
        if (!test_support::recv_exactly(fd_, 4, end, head)) return std::nullopt;
        std::uint32_t len = 0;
        std::memcpy(&len, head.data(), 4);
        std::string body;
        if (!test_support::recv_exactly(fd_, ntohl(len), end, body)) return std::nullopt;
        api2::Msg msg;
        if (!msg.ParseFromString(body)) msg.Clear();
        return msg;
    }

    // The next message answering `id` (others are skipped); nothing on a close or after `within`.
    std::optional<api2::Msg> answer_to(std::uint64_t id,
                                       std::chrono::seconds within = std::chrono::seconds(10)) {
        const auto end = Clock::now() + within;
        for (;;) {
            auto msg = next(end);
            if (!msg || msg->id() == id) return msg;
        }
    }

    // Ends both directions: a thread waiting in next() returns.
    void shut() { ::shutdown(fd_, SHUT_RDWR); }

    // Whether B has closed the connection (what it sent before is read and dropped). Does not
    // wait.
    bool closed_by_peer() {
        if (!closed_) closed_ = test_support::ended_by_other_end(fd_);
        return closed_;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

}  // namespace tavirin::e2e
