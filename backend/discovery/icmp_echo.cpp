/*
 * Builds the sweep's echo requests and takes received packets apart in two steps: the fixed-length
 * ICMP message is cut out of the packet, then its type, code and marker decide what kind of reply
 * it is. The functions keep no state.
 */
#include "discovery/icmp_echo.hpp"

#include <algorithm>

namespace tavirin::discovery {
namespace {

constexpr std::uint8_t echo_request_type = 8;
constexpr std::uint8_t icmp_protocol = 1;
constexpr std::size_t ipv4_min_header_len = 20;

std::uint16_t read_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) sum += read_be16(&bytes[i]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

EchoMessage echo_request(asio::ip::address_v4 address, std::uint16_t attempt) {
    EchoMessage m{};
    m[0] = echo_request_type;
    m[6] = static_cast<std::uint8_t>(attempt & 0xff);
    m[7] = static_cast<std::uint8_t>(attempt >> 8);
    m[8] = echo_marker;
    auto bytes = address.to_bytes();
    std::copy(bytes.begin(), bytes.end(), m.begin() + 9);
    auto sum = internet_checksum(m);
    m[2] = static_cast<std::uint8_t>(sum >> 8);
    m[3] = static_cast<std::uint8_t>(sum & 0xff);
    return m;
}

std::optional<EchoMessage> icmp_message_of(std::span<const std::uint8_t> packet,
                                           bool with_ip_header) {
    std::size_t offset = 0;
    if (with_ip_header) {
        if (packet.size() < ipv4_min_header_len) return std::nullopt;
        if ((packet[0] >> 4) != 4 || packet[9] != icmp_protocol) return std::nullopt;
        // The low four bits count 32-bit words: 5 means 20 bytes, and total_len must then be at
        // least 52.
        std::size_t header_len = std::size_t{packet[0] & 0x0fu} * 4;
        std::size_t total_len = read_be16(&packet[2]);
        if (header_len < ipv4_min_header_len || total_len < header_len + echo_message_len) {
            return std::nullopt;
        }
        offset = header_len;
    }
    // total_len is only the header's claim, so the bytes really received are checked before the
    // copy.
    if (packet.size() < offset + echo_message_len) return std::nullopt;
    EchoMessage m;
    std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(offset), echo_message_len, m.begin());
    return m;
}

ReplyKind classify_reply(const EchoMessage& message) {
    if (message[0] != 0 || message[1] != 0) return NotEchoReply{message[0], message[1]};
    if (message[8] != echo_marker) return ForeignPayload{};
    return EchoReply{asio::ip::address_v4({message[9], message[10], message[11], message[12]})};
}

}  // namespace tavirin::discovery
