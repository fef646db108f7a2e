// What the decoder refuses, and in which words.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api.pb.h"
#include "api2.pb.h"
#include "cli.pb.h"
#include "core/proto_codec.hpp"
#include "proto/proto_test_util.hpp"
#include "vocabulary.pb.h"

namespace {

using tavirin::test::hex_bytes;

const std::string prefix = "failed to decode Protobuf message: ";

struct Refusal {
    const google::protobuf::Message* type;
    std::string bytes;  // raw, see hex_bytes
    std::string error;  // after the prefix
};

void check_refusals(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type->GetDescriptor()->full_name() + " <- " +
                     tavirin::test::to_hex(c.bytes));
        std::unique_ptr<google::protobuf::Message> msg(c.type->New());
        auto result = tavirin::decode_into(c.bytes, *msg);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), tavirin::TaError::Kind::Other);
        EXPECT_EQ(result.error().text(), prefix + c.error);
    }
}

std::string repeat(const std::string& bytes, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += bytes;
    return out;
}

// Groups of field 16 nested `depth` deep, skipped as unknown fields of Msg.
std::string nested_groups(int depth) {
    return repeat(hex_bytes("83 01"), depth) + repeat(hex_bytes("84 01"), depth);
}

const std::string http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

TEST(ProtoDecodeErrors, PeerMessages) {
    const auto* msg = &api2::Msg::default_instance();
    check_refusals({
        {msg, hex_bytes("00"), "invalid tag value: 0"},
        {msg, hex_bytes("0F"), "invalid wire type value: 7"},
        {msg, hex_bytes("0E"), "invalid wire type value: 6"},
        {msg, hex_bytes("80 80 80 80 10"), "invalid key value: 4294967296"},
        {msg, hex_bytes("80"), "invalid varint"},
        {msg, hex_bytes("08"), "Msg.id: invalid varint"},
        {msg, hex_bytes("08 FF FF FF FF FF FF FF FF FF 02"), "Msg.id: invalid varint"},
        {msg, hex_bytes("08 FF FF FF FF FF FF FF FF FF FF 01"), "Msg.id: invalid varint"},
        {msg, hex_bytes("09 00 00 00 00 00 00 00 00"),
         "Msg.id: invalid wire type: SixtyFourBit (expected Varint)"},
        {msg, hex_bytes("32 05 00"), "Msg.inner: buffer underflow"},
        {msg, hex_bytes("42 02 C3 28"),
         "Msg.inner: invalid string value: data is not UTF-8 encoded"},
        {msg, hex_bytes("1A 03 12 01 FF"),
         "ControlReq.device_name: Msg.inner: invalid string value: data is not UTF-8 encoded"},
        {msg, hex_bytes("1A 04 0A 02 08 80"),
         "U128.high: ControlReq.device_id: Msg.inner: invalid varint"},
        // A nested field that runs past its message's length.
        {msg, hex_bytes("1A 02 12 03 61 62 63"), "Msg.inner: delimited length exceeded"},
        // A oneof member with the wrong wire type: SendOk (16) as a varint.
        {msg, hex_bytes("5A 03 80 01 00"),
         "SendTaskMsg.inner: Msg.inner: invalid wire type: Varint (expected LengthDelimited)"},
        {msg, hex_bytes("58 00"),
         "Msg.inner: invalid wire type: Varint (expected LengthDelimited)"},
        {msg, hex_bytes("5A 02 68 FF"), "SendTaskMsg.inner: Msg.inner: invalid varint"},
        {msg, hex_bytes("4A 06 1A 04 0A 02 08 80"),
         "Milliseconds.inner: SyncRecord.ts: SendTaskReq.sync_record: Msg.inner: invalid varint"},
        {msg, hex_bytes("12 02 1A 01"), "TaError.inner: Msg.inner: buffer underflow"},
        // Unknown fields are skipped by wire type; a broken one fails without a pair of its own.
        {msg, hex_bytes("84 01"), "unexpected end group tag"},
        {msg, hex_bytes("83 01 8C 01"), "unexpected end group tag"},
        {msg, hex_bytes("83 01"), "invalid varint"},
        {msg, hex_bytes("82 01 05 00"), "buffer underflow"},
        {msg, hex_bytes("81 01 00 00 00"), "buffer underflow"},
        {msg, hex_bytes("85 01 00 00 00"), "buffer underflow"},
        {msg, nested_groups(101), "recursion limit reached"},
        // The budget is shared: inside SendTaskReq (one level) only 99 groups fit.
        {msg, hex_bytes("4A C8 01") + repeat(hex_bytes("23"), 100) + repeat(hex_bytes("24"), 100),
         "Msg.inner: recursion limit reached"},
        // An HTTP/2 client preface after the four bytes a frame length takes.
        {msg, http2_preface.substr(4), "Msg.inner: buffer underflow"},
        {msg, http2_preface.substr(4) + std::string(20, '\0'),
         "Msg.inner: unexpected end group tag"},
    });
}

TEST(ProtoDecodeErrors, PeerService) {
    check_refusals({
        {&api::SendFileReq::default_instance(), hex_bytes("10 05"),
         "SendFileReq.data: invalid wire type: Varint (expected LengthDelimited)"},
        {&api::SendFileReq::default_instance(), hex_bytes("0A 03 0A 01 FF"),
         "FileMeta.name: SendFileReq.data: invalid string value: data is not UTF-8 encoded"},
        {&api::SendFileRep::default_instance(), hex_bytes("1A 01 80"),
         "SendFileRep.data: invalid string value: data is not UTF-8 encoded"},
        {&api::SendFileRep::default_instance(), hex_bytes("10 00"),
         "SendFileRep.data: invalid wire type: Varint (expected LengthDelimited)"},
        {&api::ByeReq::default_instance(), hex_bytes("00"), "invalid tag value: 0"},
        {&api::SendMessageRep::default_instance(), hex_bytes("08 01 00"), "invalid tag value: 0"},
        {&api::HelloReq::default_instance(), hex_bytes("12 02 10 80"),
         "U128.low: HelloReq.id: invalid varint"},
    });
}

TEST(ProtoDecodeErrors, ControlService) {
    check_refusals({
        {&cli::PauseFileReq::default_instance(), hex_bytes("0A 00"),
         "PauseFileReq.id: invalid wire type: LengthDelimited (expected Varint)"},
        {&cli::SetNameReq::default_instance(), hex_bytes("0A 01 C0"),
         "SetNameReq.name: invalid string value: data is not UTF-8 encoded"},
        {&cli::SendTextReq::default_instance(), hex_bytes("12 03 ED A0 80"),
         "SendTextReq.text: invalid string value: data is not UTF-8 encoded"},
        {&cli::ChatReq::default_instance(), hex_bytes("12 01 08"),
         "U128.high: ChatReq.device_id: invalid varint"},
        {&cli::SetNetworkInterfaceReq::default_instance(), hex_bytes("0A 02 12 00"),
         "NetworkInterface.r#type: SetNetworkInterfaceReq.inner: invalid wire type: "
         "LengthDelimited (expected Varint)"},
        {&cli::SendFileReq::default_instance(), hex_bytes("12 02 08 00"),
         "Uri.inner: SendFileReq.uri: invalid wire type: Varint (expected LengthDelimited)"},
        {&cli::NameReq::default_instance(), hex_bytes("00"), "invalid tag value: 0"},
        {&voc::Bool::default_instance(), hex_bytes("0D 00 00 00 00"),
         "Bool.inner: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {&voc::Message::default_instance(), hex_bytes("2A 03 0A 01 FF"),
         "TextMessage.text: Message.r#type: invalid string value: data is not UTF-8 encoded"},
    });
}

// Protobuf's parser reads a length (and a key) from at most five bytes; a longer varint that
// the walk let through would come back as the parser's bare "malformed message". Five bytes
// still decode, so every length the walk lets pass is one the parser reads.
TEST(ProtoDecodeErrors, OverlongVarintLengths) {
    const auto* msg = &api2::Msg::default_instance();
    const auto* file = &api::SendFileReq::default_instance();
    check_refusals({
        // Msg.inner as TaError (field 2), length 0 written in six to ten bytes.
        {msg, hex_bytes("12 80 80 80 80 80 00"), "Msg.inner: invalid length: longer than 5 bytes"},
        {msg, hex_bytes("12 80 80 80 80 80 80 80 80 80 00"),
         "Msg.inner: invalid length: longer than 5 bytes"},
        // A string, a nested message, an unknown field and a packed run.
        {msg, hex_bytes("42 80 80 80 80 80 00"), "Msg.inner: invalid length: longer than 5 bytes"},
        {msg, hex_bytes("1A 07 12 80 80 80 80 80 00"),
         "ControlReq.device_name: Msg.inner: invalid length: longer than 5 bytes"},
        {msg, hex_bytes("82 01 80 80 80 80 80 00"), "invalid length: longer than 5 bytes"},
        {file, hex_bytes("0A 07 0A 80 80 80 80 80 00"),
         "FileMeta.name: SendFileReq.data: invalid length: longer than 5 bytes"},
        {file, hex_bytes("1A 80 80 80 80 80 00"),
         "SendFileReq.data: invalid length: longer than 5 bytes"},
        // A key written in six bytes.
        {msg, hex_bytes("88 80 80 80 80 00 05"), "invalid key: longer than 5 bytes"},
    });
    for (const auto& bytes :
         {hex_bytes("12 80 80 80 80 00 08 07"), hex_bytes("82 01 81 80 80 80 00 00 08 07"),
          hex_bytes("88 80 80 80 00 07")}) {
        SCOPED_TRACE(tavirin::test::to_hex(bytes));
        auto decoded = tavirin::decode<api2::Msg>(bytes);
        ASSERT_TRUE(decoded.ok()) << decoded.error().text();
        EXPECT_EQ(decoded->id(), 7u);
    }
}

// A refusal leaves the target as it was.
TEST(ProtoDecodeErrors, TargetUntouched) {
    api2::Msg msg;
    msg.set_id(3);
    ASSERT_FALSE(tavirin::decode_into(hex_bytes("08 05 00"), msg).ok());
    EXPECT_EQ(msg.id(), 3u);
}

TEST(ProtoDecodeErrors, NestingWithinBudgetDecodes) {
    for (const auto& bytes :
         {nested_groups(100),
          hex_bytes("4A C6 01") + repeat(hex_bytes("23"), 99) + repeat(hex_bytes("24"), 99)}) {
        auto msg = tavirin::decode<api2::Msg>(bytes + hex_bytes("08 07"));
        ASSERT_TRUE(msg.ok()) << msg.error().text();
        EXPECT_EQ(msg->id(), 7u);
    }
}

}  // namespace
