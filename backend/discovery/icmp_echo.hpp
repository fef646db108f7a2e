#pragma once
// The echo request of the sweep and the reading of its replies.
//
// A request is 32 bytes: type 8, code 0, checksum, identifier 0, the attempt number low byte
// first, the marker 4, the probed address, 19 zero bytes. A peer echoes the payload, so a
// reply names the address that was probed.

#include <array>
#include <asio/ip/address_v4.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace tavirin::discovery {

inline constexpr std::size_t echo_message_len = 32;
// The longest IPv4 header (60 bytes) before the message.
inline constexpr std::size_t echo_packet_buffer_len = 60 + echo_message_len;
inline constexpr std::uint8_t echo_marker = 4;

using EchoMessage = std::array<std::uint8_t, echo_message_len>;

// RFC 1071 over the bytes, in network byte order.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);

EchoMessage echo_request(asio::ip::address_v4 address, std::uint16_t attempt);

// The ICMP message of a received packet. A raw socket delivers the IPv4 header first; an ICMP
// datagram socket delivers the message alone. Nothing for a short packet: not ICMP over IPv4,
// or fewer than 32 bytes of message, as counted by the header and as received.
std::optional<EchoMessage> icmp_message_of(std::span<const std::uint8_t> packet,
                                           bool with_ip_header);

struct EchoReply {
    asio::ip::address_v4 probed;
};
struct NotEchoReply {
    std::uint8_t type;
    std::uint8_t code;
};
struct ForeignPayload {};  // an echo reply without our marker

using ReplyKind = std::variant<EchoReply, NotEchoReply, ForeignPayload>;
ReplyKind classify_reply(const EchoMessage& message);

}  // namespace tavirin::discovery
