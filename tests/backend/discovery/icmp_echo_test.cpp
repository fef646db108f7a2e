/*
 * Checks the bytes of an echo request and the two steps that read an answer: finding the ICMP
 * message in a received packet, then telling what kind of reply it is. Requests are compared byte
 * by byte and through their checksum. Packets are built by hand with headers that are right, too
 * short or contradictory. Replies are made by altering a request, since a real reply returns the
 * same payload.
 */
#include "discovery/icmp_echo.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavirin::discovery {
namespace {

using asio::ip::make_address_v4;
using Bytes = std::vector<std::uint8_t>;

TEST(EchoRequest, BytesOfTheFirstRequestTo10005) {
    auto request = echo_request(make_address_v4("10.0.0.5"), 1);
    // Type 8, code 0, checksum, identifier 0, attempt 1 low byte first, the marker 4 and the
    // address. The checksum follows from the 16-bit words: 0x0800 + 0x0100 + 0x040A + 0x0500 =
    // 0x120A, whose complement is 0xEDF5.
    Bytes expected = {0x08, 0x00, 0xED, 0xF5, 0x00, 0x00, 0x01, 0x00, 0x04, 0x0A, 0x00, 0x00, 0x05};
    expected.resize(32, 0);
    EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
}

TEST(EchoRequest, AttemptIsLowByteFirstAndChecksumVerifies) {
    // 0x0102 is the one value here that needs the high byte: it is sent as 2, then 1.
    for (std::uint16_t attempt : {1, 3, 10, 255, 0x0102}) {
        auto request = echo_request(make_address_v4("192.168.255.254"), attempt);
        EXPECT_EQ(request[6], attempt & 0xff);
        EXPECT_EQ(request[7], attempt >> 8);
        // A message with its checksum in place sums to zero.
        EXPECT_EQ(internet_checksum(request), 0) << attempt;
    }
}

// The length that the header declares is separate from the bytes really present, so that a test
// can make the two disagree.
Bytes ip_packet(std::uint8_t header_words, std::uint8_t protocol, std::size_t message_len,
                std::size_t declared_message_len) {
    std::size_t header_len = header_words * 4u;
    Bytes packet(header_len + message_len, 0);
    // The high half is the version and the low half the header length in words: 5 gives 0x45, 20
    // bytes, and 15 gives 0x4F, 60 bytes.
    packet[0] = static_cast<std::uint8_t>(0x40 | header_words);
    auto total = header_len + declared_message_len;
    packet[2] = static_cast<std::uint8_t>(total >> 8);
    packet[3] = static_cast<std::uint8_t>(total & 0xff);
    packet[9] = protocol;
    for (std::size_t i = 0; i < message_len; ++i) {
        // Counting bytes make a message cut out at the wrong offset differ from the expected one.
        packet[header_len + i] = static_cast<std::uint8_t>(i + 1);
    }
    return packet;
}

TEST(IcmpMessage, FoundAfterTheHeaderOrShortPacket) {
    struct Case {
        const char* name;
        Bytes packet;
        bool with_header;
        bool found;
    };
    Bytes wrong_version = ip_packet(5, 1, 32, 32);
    // Version 6 with the header length left at 5, so that only the version can be the reason for
    // refusal.
    wrong_version[0] = 0x65;
    // A message needs 32 bytes both declared and received, so 31 on either side fails. The header
    // of 4 words comes with a message of 36 bytes to reach the usual 52, which leaves its length
    // as the only fault. The 12 bytes of 0x45 start like a valid header but end within it.
    const Case cases[] = {
        {"plain header", ip_packet(5, 1, 32, 32), true, true},
        {"header with options", ip_packet(15, 1, 32, 32), true, true},
        {"longer message", ip_packet(5, 1, 40, 40), true, true},
        {"not ICMP", ip_packet(5, 17, 32, 32), true, false},
        {"not IPv4", wrong_version, true, false},
        {"header counts fewer bytes", ip_packet(5, 1, 32, 31), true, false},
        {"fewer bytes received", ip_packet(5, 1, 31, 32), true, false},
        {"header length below 20", ip_packet(4, 1, 36, 36), true, false},
        {"only part of a header", Bytes(12, 0x45), true, false},
        {"datagram socket", Bytes(32, 1), false, true},
        {"datagram socket, short", Bytes(31, 1), false, false},
    };
    for (const auto& c : cases) {
        auto message = icmp_message_of(c.packet, c.with_header);
        ASSERT_EQ(message.has_value(), c.found) << c.name;
        if (c.found) {
            std::size_t offset = c.with_header ? (c.packet[0] & 0x0f) * 4u : 0;
            EXPECT_TRUE(std::equal(message->begin(), message->end(), c.packet.begin() + offset))
                << c.name;
        }
    }
}

TEST(EchoReplyKind, TypeMarkerAndProbedAddress) {
    EchoMessage reply = echo_request(make_address_v4("192.0.2.7"), 2);
    reply[0] = 0;
    auto kind = classify_reply(reply);
    ASSERT_TRUE(std::holds_alternative<EchoReply>(kind));
    EXPECT_EQ(std::get<EchoReply>(kind).probed, make_address_v4("192.0.2.7"));

    // The payload is all zero and has no marker, yet the answer is NotEchoReply: the type is
    // judged before the payload.
    EchoMessage unreachable{};
    unreachable[0] = 3;
    unreachable[1] = 1;
    ASSERT_TRUE(std::holds_alternative<NotEchoReply>(classify_reply(unreachable)));
    EXPECT_EQ(std::get<NotEchoReply>(classify_reply(unreachable)).type, 3);
    EXPECT_EQ(std::get<NotEchoReply>(classify_reply(unreachable)).code, 1);

    // A request that comes back unchanged still has type 8 and does not count as a reply.
    EchoMessage request = echo_request(make_address_v4("192.0.2.7"), 2);
    EXPECT_TRUE(std::holds_alternative<NotEchoReply>(classify_reply(request)));

    // Byte 8 holds the marker. The type is still 0 here, so the payload alone makes this reply
    // foreign.
    reply[8] = 5;
    EXPECT_TRUE(std::holds_alternative<ForeignPayload>(classify_reply(reply)));
}

}  // namespace
}  // namespace tavirin::discovery
