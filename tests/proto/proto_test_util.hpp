/*
 * These helpers turn the two notations of the test tables into protobuf data and back. Hex text
 * becomes bytes for parsing, serialized bytes become hex for comparing, and text format becomes a
 * message whose parse errors fail the running test without stopping it.
 */
#pragma once
// Bytes written as hex ("08 01 3A 00") and messages written in protobuf's text format, so that
// tables of cases read like the wire.

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace tavirin::test {

// Pairs hex digits of either case and skips other characters, even between the two digits of a
// byte. An unpaired last digit is dropped: "08 1" gives the single byte 08.
inline std::string hex_bytes(std::string_view hex) {
    std::string out;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else {
            continue;
        }
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high * 16 + v);
            high = -1;
        }
    }
    return out;
}

inline std::string to_hex(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        char part[4];
        // Without the cast a byte from 80 up would be sign-extended where char is signed, and FF
        // would be formatted as FFFFFFFF.
        std::snprintf(part, sizeof part, "%02X", static_cast<unsigned char>(c));
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

// A new message of the prototype's type, filled from text format.
inline std::unique_ptr<google::protobuf::Message> from_text(
    const google::protobuf::Message& prototype, const std::string& text) {
    std::unique_ptr<google::protobuf::Message> msg(prototype.New());
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, msg.get())) << text;
    return msg;
}

template <class M>
M from_text(const std::string& text) {
    M msg;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg)) << text;
    return msg;
}

// Equals also compares presence, so a submessage that is set but empty differs from one that is
// not set.
inline bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

}  // namespace tavirin::test
