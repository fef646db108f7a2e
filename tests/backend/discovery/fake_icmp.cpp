/*
 * Plays the part of the network for the sweep tests. A request sent through the fake socket is
 * recorded with its attempt and time, then handed to the test's responder, which may queue packets
 * in the inbox. A later receive hands out the first packet whose arrival time the clock has
 * reached. Both directions work on the one shared FakeNetwork, whose clock must be set before the
 * first send or receive.
 */
#include "fake_icmp.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/real_io_errors.hpp"

namespace tavirin::discovery::testing {

Packet echo_reply_packet(asio::ip::address_v4 sender, asio::ip::address_v4 probed,
                         std::uint16_t attempt) {
    // A reply carries the request's payload back, so the request for the probed address is built
    // and its type changed from 8 to 0.
    auto message = echo_request(probed, attempt);
    message[0] = 0;
    std::vector<std::uint8_t> bytes(20, 0);
    // IPv4 with a header of 5 words, 20 bytes. The total length is 20 + 32 = 52, which fits in the
    // low byte, and protocol 1 is ICMP.
    bytes[0] = 0x45;
    bytes[3] = 20 + 32;
    bytes[9] = 1;
    bytes.insert(bytes.end(), message.begin(), message.end());
    return {bytes, sender};
}

std::map<asio::ip::address_v4, std::vector<std::uint16_t>> FakeNetwork::attempts_by_address()
    const {
    std::map<asio::ip::address_v4, std::vector<std::uint16_t>> result;
    for (const auto& request : sent) result[request.to].push_back(request.attempt);
    return result;
}

std::error_code FakeIcmpSocket::send_to(std::span<const std::uint8_t> message,
                                        asio::ip::address_v4 destination) {
    auto& net = *network_;
    // A send that fails is not recorded and gets no response, so `sent` holds only what went out.
    if (net.send_error) {
        if (auto error = net.send_error(destination)) return error;
    }
    EXPECT_EQ(message.size(), echo_message_len);
    EXPECT_EQ(message[8], echo_marker);
    // The attempt is stored low byte first: bytes 2 and 1 give 2 + 256 = 258.
    SentRequest request{destination, static_cast<std::uint16_t>(message[6] | message[7] << 8),
                        net.clock->now()};
    net.sent.push_back(request);
    if (net.responder) net.responder(net, request);
    return {};
}

std::error_code FakeIcmpSocket::receive(std::span<std::uint8_t> buffer, std::size_t& length,
                                        asio::ip::address_v4& sender) {
    auto& net = *network_;
    // Handing out the error clears it, and the inbox is left as it was for the next call.
    if (net.read_error) return std::exchange(net.read_error, {});
    auto now = net.clock->now();
    // The first packet that is due is taken, so one still under way does not hold up those queued
    // behind it.
    auto due = std::find_if(net.inbox.begin(), net.inbox.end(),
                            [&](const Packet& p) { return p.arrives <= now; });
    // What the system's non-blocking socket reports, in the category Asio files it under.
    static const std::error_code would_block = test_support::real_would_block();
    if (due == net.inbox.end()) return would_block;
    length = std::min(buffer.size(), due->bytes.size());
    std::copy_n(due->bytes.begin(), length, buffer.begin());
    sender = due->sender;
    net.inbox.erase(due);
    return {};
}

}  // namespace tavirin::discovery::testing
