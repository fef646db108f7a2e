#pragma once
// The sweep's ICMP socket. Sends and reads never wait: the sweep reads only what has
// arrived when it is polled. Tests put a fake behind this interface.

#include <asio/ip/address_v4.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <system_error>

namespace tavirin::discovery {

class IcmpSocket {
public:
    virtual ~IcmpSocket() = default;

    virtual std::error_code send_to(std::span<const std::uint8_t> message,
                                    asio::ip::address_v4 destination) = 0;

    // One waiting packet into buffer (truncated to its size): its length and its sender.
    // would_block when nothing waits.
    virtual std::error_code receive(std::span<std::uint8_t> buffer, std::size_t& length,
                                    asio::ip::address_v4& sender) = 0;

    // A raw socket delivers each packet with its IPv4 header; a datagram socket without.
    virtual bool delivers_ip_header() const = 0;
};

enum class IcmpSocketKind { Raw, Datagram };

// An ICMP socket of the system, bound to 0.0.0.0 port 0. Raw needs root or CAP_NET_RAW;
// Datagram needs the process's group inside net.ipv4.ping_group_range and gets its replies
// without the IPv4 header.
class SystemIcmpSocket final : public IcmpSocket {
public:
    static std::unique_ptr<SystemIcmpSocket> open(IcmpSocketKind kind, std::error_code& error);
    ~SystemIcmpSocket() override;
    SystemIcmpSocket(const SystemIcmpSocket&) = delete;
    SystemIcmpSocket& operator=(const SystemIcmpSocket&) = delete;

    std::error_code set_non_blocking();

    std::error_code send_to(std::span<const std::uint8_t> message,
                            asio::ip::address_v4 destination) override;
    std::error_code receive(std::span<std::uint8_t> buffer, std::size_t& length,
                            asio::ip::address_v4& sender) override;
    bool delivers_ip_header() const override { return kind_ == IcmpSocketKind::Raw; }

private:
    SystemIcmpSocket(int fd, IcmpSocketKind kind) : fd_(fd), kind_(kind) {}

    int fd_;
    IcmpSocketKind kind_;
};

}  // namespace tavirin::discovery
