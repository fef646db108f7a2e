// Encoding into caller buffers, and what a successful decode gives: last occurrence wins,
// nested messages and oneof payloads merge, unknown fields are dropped.

#include "core/proto_codec.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "api.pb.h"
#include "api2.pb.h"
#include "cli.pb.h"
#include "proto/proto_test_util.hpp"
#include "vocabulary.pb.h"

namespace {

using tavirin::test::from_text;
using tavirin::test::hex_bytes;
using tavirin::test::same;
using tavirin::test::to_hex;

TEST(ProtoCodec, EncodeAppendsAfterWhatTheBufferHolds) {
    auto msg = from_text<api2::Msg>("id: 1 open_control_req { device_id { low: 5 } }");
    EXPECT_EQ(tavirin::encoded_len(msg), 8u);

    std::vector<std::uint8_t> frame = {0, 0, 0, 0};
    tavirin::encode(msg, frame);
    EXPECT_EQ(frame, (std::vector<std::uint8_t>{0, 0, 0, 0, 0x08, 0x01, 0x1A, 0x04, 0x0A, 0x02,
                                                0x10, 0x05}));

    std::string text = "abcd";
    tavirin::encode(msg, text);
    EXPECT_EQ(to_hex(text), "61 62 63 64 08 01 1A 04 0A 02 10 05");

    std::string empty;
    tavirin::encode(api2::Msg{}, empty);
    EXPECT_TRUE(empty.empty());
}

TEST(ProtoCodec, FixedRoomFailsWithoutWriting) {
    auto msg = from_text<api2::Msg>("id: 1 close_pub {}");
    std::array<std::uint8_t, 3> small = {0xEE, 0xEE, 0xEE};
    auto refused = tavirin::encode(msg, std::span(small));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(),
              "failed to encode Protobuf message; insufficient buffer capacity (required: 4, "
              "remaining: 3)");
    EXPECT_EQ(small, (std::array<std::uint8_t, 3>{0xEE, 0xEE, 0xEE}));

    std::array<std::uint8_t, 6> room{};
    auto written = tavirin::encode(msg, std::span(room));
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, 4u);
    EXPECT_EQ(room, (std::array<std::uint8_t, 6>{0x08, 0x01, 0x3A, 0x00, 0, 0}));
}

struct Decoded {
    const google::protobuf::Message* type;
    std::string hex;
    std::string expected;  // text format
};

TEST(ProtoCodec, RepeatedOccurrences) {
    const std::vector<Decoded> cases = {
        // Empty input: the default message.
        {&api2::Msg::default_instance(), "", ""},
        {&cli::ChatReq::default_instance(), "", ""},
        // Another oneof variant replaces the held one.
        {&api2::Msg::default_instance(), "1A 00 22 02 12 00",
         "open_control_rep { device_name: '' }"},
        // The same variant merges: the later name wins, the earlier id survives.
        {&api2::Msg::default_instance(), "1A 06 0A 02 10 05 12 00 1A 03 12 01 62",
         "open_control_req { device_id { low: 5 } device_name: 'b' }"},
        // A number outside 1 to 15 is skipped and leaves inner unchanged.
        {&api2::Msg::default_instance(), "3A 00 80 01 05", "close_pub {}"},
        {&api2::Msg::default_instance(), "5A 02 68 00", "send_task_msg { file_size: 0 }"},
        {&api2::Msg::default_instance(), "5A 04 68 01 68 02", "send_task_msg { file_size: 2 }"},
        {&api2::Msg::default_instance(), "08 81 80 80 80 80 80 80 80 80 01",
         "id: 9223372036854775809"},
        // Field 1 of RecvTaskReq and SendMessageReq is not declared: skipped.
        {&api2::RecvTaskReq::default_instance(), "0A 01 61 12 01 62", "file_name: 'b'"},
        {&api2::SendMessageReq::default_instance(), "08 01 1A 01 62", "text: 'b'"},
        {&api2::SyncRecord::default_instance(), "10 87 80 80 80 10", "action: 7"},
        {&api::SendFileReq::default_instance(), "12 01 01 1A 01 02", "chunk: '\\002'"},
        {&api::SendFileReq::default_instance(), "0A 05 0A 03 61 62 63 0A 02 10 05",
         "meta { name: 'abc' size: 5 }"},
        {&api::SendFileReq::default_instance(), "2A 00 1A 01 61", "chunk: 'a'"},
        {&api::SendFileRep::default_instance(), "0A 02 08 05 0A 03 12 01 61 0A 02 08 06",
         "pos { pos: 6 piece: 'a' }"},
        {&api::ByeRep::default_instance(), "08 01 11 00 00 00 00 00 00 00 00 1A 00 25 00 00 00 00",
         ""},
        {&cli::ChatReq::default_instance(), "0A 02 10 05", ""},
        {&cli::ChatReq::default_instance(), "12 02 10 05", "deviceId { low: 5 }"},
        {&cli::RemoveFileReq::default_instance(), "08 01 08 02", "id: 2"},
        {&cli::NameReq::default_instance(), "08 01 11 00 00 00 00 00 00 00 00 1A 00 25 00 00 00 00",
         ""},
        {&cli::DownloadsDirRep::default_instance(), "0A 00", "inner {}"},
        {&voc::Bool::default_instance(), "08 05", "inner: true"},
        {&voc::TaError::default_instance(), "0A 01 61 12 01 62", "other: 'b'"},
        {&voc::TaError::default_instance(), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type->GetDescriptor()->full_name() + " <- " + c.hex);
        std::unique_ptr<google::protobuf::Message> msg(c.type->New());
        auto result = tavirin::decode_into(hex_bytes(c.hex), *msg);
        ASSERT_TRUE(result.ok()) << result.error().text();
        auto expected = from_text(*c.type, c.expected);
        EXPECT_TRUE(same(*msg, *expected)) << msg->ShortDebugString();
    }
}

// Re-encoding writes only what was decoded: unknown fields are gone.
TEST(ProtoCodec, UnknownFieldsAreDropped) {
    auto chunk = tavirin::decode<api::SendFileReq>(hex_bytes("2D 01 02 03 04 1A 01 61"));
    ASSERT_TRUE(chunk.ok());
    std::string bytes;
    tavirin::encode(*chunk, bytes);
    EXPECT_EQ(to_hex(bytes), "1A 01 61");

    auto msg = tavirin::decode<api2::Msg>(hex_bytes("1A 05 18 07 12 01 61 80 01 01"));
    ASSERT_TRUE(msg.ok());
    bytes.clear();
    tavirin::encode(*msg, bytes);
    EXPECT_EQ(to_hex(bytes), "1A 03 12 01 61");
}

// Undeclared fields at any depth, around declared ones, inside messages whose length then
// shrinks (past a varint width too), or given in a longer form than needed: the decode is what
// protobuf's own parser makes of the bytes, less its unknown fields.
TEST(ProtoCodec, UndeclaredFieldsAtAnyDepthLeaveTheSameMessage) {
    std::string inner_filler;  // 130 bytes of undeclared fields of ControlReq
    for (int i = 0; i < 65; ++i) inner_filler += " 18 00";
    const std::vector<std::string> inputs = {
        // Around and between declared fields, nested and on top.
        "08 01 F8 01 05 1A 0B 18 07 12 01 61 1A 00 0A 02 10 05 80 01 01",
        // Two levels down, in a group form, and in a longer form of a nested length.
        "5A 12 0A 08 08 01 1B 08 00 1C 10 02 68 80 04 A8 01 00 78 00",
        "1A 87 80 80 00 12 01 61 18 00 18 01",
        // A nested message that loses 130 bytes: its length goes from two bytes' worth to one.
        "08 01 1A 8A 01 12 02 61 62" + inner_filler + " 0A 02 10 05",
        // Nothing but undeclared fields, at the top and in a nested message.
        "F8 01 00 A3 01 08 01 A4 01",
        "1A 04 18 00 1B 1C",
    };
    for (const auto& hex : inputs) {
        SCOPED_TRACE(hex);
        const std::string bytes = hex_bytes(hex);
        api2::Msg reference;
        ASSERT_TRUE(reference.ParseFromString(bytes));
        reference.DiscardUnknownFields();
        auto decoded = tavirin::decode<api2::Msg>(bytes);
        ASSERT_TRUE(decoded.ok()) << decoded.error().text();
        EXPECT_TRUE(same(*decoded, reference)) << decoded->ShortDebugString();
        EXPECT_EQ(decoded->SerializeAsString(), reference.SerializeAsString());
    }
}

TEST(ProtoCodec, DecodeReplacesPreviousContent) {
    api2::Msg msg;
    msg.set_id(9);
    msg.set_set_name_pub("x");
    ASSERT_TRUE(tavirin::decode_into(hex_bytes("3A 00"), msg).ok());
    EXPECT_EQ(msg.id(), 0u);
    EXPECT_TRUE(msg.has_close_pub());
}

}  // namespace
