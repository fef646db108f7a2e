// Garbage and mutated valid messages never crash the decoder; whatever decodes is what
// protobuf's parser makes of the bytes less unknown fields, re-encodes and decodes to the same
// message, and every refusal is worded by the wire check (protobuf's parser never refuses bytes
// that the check let through).

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api.pb.h"
#include "api2.pb.h"
#include "cli.pb.h"
#include "core/proto_codec.hpp"
#include "core/proto_debug.hpp"
#include "proto/proto_test_util.hpp"
#include "vocabulary.pb.h"

namespace {

using tavirin::test::hex_bytes;

// The types each input is tried on. The instances serve as factories: check_input calls New() on
// them and never changes them.
const std::vector<const google::protobuf::Message*>& types() {
    static const std::vector<const google::protobuf::Message*> all = {
        &api2::Msg::default_instance(),
        &api2::SendTaskMsg::default_instance(),
        &voc::Message::default_instance(),
        &voc::Chat::default_instance(),
        &voc::NetworkInterfaces::default_instance(),
        &voc::TaError::default_instance(),
        &voc::None::default_instance(),
        &api::SendFileReq::default_instance(),
        &api::SendFileRep::default_instance(),
        &api::SendMessageReq::default_instance(),
        &cli::SendFileReq::default_instance(),
        &cli::ChatRep::default_instance(),
        &cli::PeersRep::default_instance(),
    };
    return all;
}

// Starting points for mutate, in wire form. They suit different types, yet each is tried on all of
// them. The first, read as an api2.Msg, has id 1 and an open_control_req whose device_id has low
// 5.
std::vector<std::string> seeds() {
    return {
        hex_bytes("08 01 1A 04 0A 02 10 05"),
        hex_bytes("08 07 5A 0A 0A 04 08 01 10 02 68 80 04"),
        hex_bytes("4A 0F 0A 02 10 01 12 03 61 62 63 1A 04 0A 02 08 05"),
        hex_bytes("12 02 12 00 5A 03 A2 01 00 5A 05 8A 01 02 0A 00"),
        hex_bytes("0A 16 08 01 12 02 08 05 18 01 22 0C 12 01 61 18 01 32 02 12 00 3D 00 00 C0 3F"),
        hex_bytes("0A 07 0A 03 61 62 63 10 05 0A 05 08 05 12 01 61"),
        hex_bytes("0A 0D 0A 01 65 10 03 1A 04 31 2E 32 2E 20 18"),
        hex_bytes("83 01 83 01 08 01 84 01 84 01 0A 02 10 05"),
        hex_bytes("12 04 08 01 10 02 1A 03 61 62 63"),
        "* HTTP/2.0\r\n\r\nSM\r\n\r\n",
    };
}

// Applies one to four random edits. `bytes` is a copy, so the pool keeps its seeds intact.
std::string mutate(std::string bytes, std::mt19937& rng, const std::vector<std::string>& pool) {
    // The upper bound is included, so an index into n items needs pick(n - 1).
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n)(rng);
    };
    static const unsigned char specials[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x83,
                                             0x84, 0x0A, 0x12, 0x1A, 0xC3, 0xED};
    for (std::size_t steps = 1 + pick(3); steps > 0; --steps) {
        // An empty string needs its own case, as size() - 1 would wrap around to a huge bound.
        // Position 0 still works for the inserts below.
        std::size_t at = bytes.empty() ? 0 : pick(bytes.size() - 1);
        switch (pick(6)) {
            case 0:
                if (!bytes.empty()) bytes[at] = static_cast<char>(bytes[at] ^ (1 << pick(7)));
                break;
            case 1:
                bytes.insert(bytes.begin() + static_cast<long>(at), static_cast<char>(pick(255)));
                break;
            case 2:
                if (!bytes.empty()) bytes.erase(at, 1);
                break;
            case 3:
                // Only ever shortens, possibly to nothing, so later steps can meet an empty
                // string.
                bytes.resize(pick(bytes.size()));
                break;
            case 4:
                if (!bytes.empty())
                    bytes[at] = static_cast<char>(specials[pick(sizeof specials - 1)]);
                break;
            case 5:
                // Repeats up to eight bytes of the input at another place. A start equal to size()
                // is allowed by substr and gives an empty piece.
                bytes.insert(at, bytes.substr(pick(bytes.size()), pick(8)));
                break;
            default:
                // Protobuf reads messages laid end to end as one and merges their fields, so a
                // whole seed appended here can still decode.
                bytes += pool[pick(pool.size() - 1)];
                break;
        }
    }
    return bytes;
}

// Tries the bytes on each type. A failed ASSERT leaves only this function, so callers must look at
// HasFatalFailure() to stop their own loops.
void check_input(const std::string& bytes) {
    for (const auto* type : types()) {
        std::unique_ptr<google::protobuf::Message> msg(type->New());
        auto result = tavirin::decode_into(bytes, *msg);
        if (!result.ok()) {
            const std::string& text = result.error().text();
            ASSERT_EQ(text.rfind("failed to decode Protobuf message: ", 0), 0u) << text;
            // These words would mean that protobuf's parser refused bytes the wire check had
            // passed.
            ASSERT_EQ(text.find("malformed message"), std::string::npos)
                << type->GetDescriptor()->full_name() << " <- " << tavirin::test::to_hex(bytes);
            continue;
        }
        // What protobuf's own parser makes of the bytes, less the fields it does not know.
        std::unique_ptr<google::protobuf::Message> reference(type->New());
        ASSERT_TRUE(reference->ParseFromString(bytes));
        reference->DiscardUnknownFields();
        ASSERT_TRUE(tavirin::test::same(*msg, *reference))
            << type->GetDescriptor()->full_name() << " <- " << tavirin::test::to_hex(bytes);
        std::string again;
        tavirin::encode(*msg, again);
        // The length computed ahead of encoding must match the bytes really written.
        ASSERT_EQ(again.size(), tavirin::encoded_len(*msg));
        std::unique_ptr<google::protobuf::Message> back(type->New());
        auto second = tavirin::decode_into(again, *back);
        ASSERT_TRUE(second.ok()) << second.error().text();
        ASSERT_TRUE(tavirin::test::same(*msg, *back));
        // Only checks that a form can be made for whatever decoded; its wording is not compared.
        ASSERT_FALSE(tavirin::debug_form(*msg).empty());
    }
}

TEST(ProtoRandomInput, Garbage) {
    // A fixed seed makes each run repeat the same inputs, so a failure can be reproduced.
    std::mt19937 rng(20240611);
    for (int i = 0; i < 3000; ++i) {
        std::string bytes(std::uniform_int_distribution<int>(0, 40)(rng), '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        check_input(bytes);
        if (HasFatalFailure()) return;
    }
}

TEST(ProtoRandomInput, MutatedValidMessages) {
    std::mt19937 rng(7);
    auto pool = seeds();
    for (int i = 0; i < 4000; ++i) {
        // Takes the seeds in turn, so each of the ten starts 400 of the 4000 rounds.
        check_input(mutate(pool[i % pool.size()], rng, pool));
        if (HasFatalFailure()) return;
    }
}

}  // namespace
