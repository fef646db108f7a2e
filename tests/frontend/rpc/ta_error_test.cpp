/*
 * Checks how a failed back-end call becomes a TaError and how that error prints. The tests build
 * up in steps: strict base64, then a voc.TaError message turned into a TaError, then a whole
 * grpc::Status that needs both. proto_error makes the messages for the last two steps, and the
 * tests share no state.
 */
#include "rpc/ta_error.hpp"

#include <fmt/format.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "vocabulary.pb.h"

namespace tavirin::rpc {
namespace {

TEST(Base64Decode, AcceptsOnlyStrictPaddedText) {
    struct Case {
        std::string input;
        // nullopt means the input must be refused. An empty string is a good result: the first row
        // decodes no input to zero bytes.
        std::optional<std::string> bytes;
    };
    // QR== gives the same byte as QQ==: the six bits of Q (010000) and the top two of R (010001)
    // make 01000001, 'A'. QU-_ and QUJ\r are four characters long, so a length check alone would
    // accept them.
    const Case cases[] = {
        {"", std::string()},
        {"QQ==", std::string("A")},
        {"QUI=", std::string("AB")},
        {"QUJD", std::string("ABC")},
        {"QUJDQUJD", std::string("ABCABC")},
        // Spare low bits of a tail's last character carry no data.
        {"QR==", std::string("A")},
        {"QUJ=", std::string("AB")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"QQ", std::nullopt},
        {"QUI", std::nullopt},
        {"Q===", std::nullopt},
        {"====", std::nullopt},
        {"QQ==QUJD", std::nullopt},
        {"QUJD\n", std::nullopt},
        {"QUJDQUJD\n", std::nullopt},
        {"QU JD", std::nullopt},
        {"QU-_", std::nullopt},
        {"QUJ\r", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_decode(c.input), c.bytes) << '"' << c.input << '"';
    }
}

// A kind outside 1 to 3 sets no field and drops the text, which gives the tests a message with no
// kind.
voc::TaError proto_error(int kind, const std::string& text) {
    voc::TaError e;
    if (kind == 1) e.set_user_friendly(text);
    if (kind == 2) e.set_other(text);
    if (kind == 3) e.set_invariant(text);
    return e;
}

TEST(TaError, FromProtoAndDisplayForms) {
    struct Case {
        int proto_kind;
        std::string text;
        // TaError's own order, not the proto kind: kind 2 gives index 0 and kind 3 gives index 2.
        // A message with no kind also lands at 0, as Other.
        std::size_t index;
        std::string display;
    };
    const Case cases[] = {
        {1, "not connected", 1, "UserFriendly { not connected }"},
        {2, "disk full", 0, "Other { disk full }"},
        {3, "device id is required", 2, "Invariant { device id is required }"},
        {0, "", 0, "Other {  }"},
    };
    for (const auto& c : cases) {
        TaError e(proto_error(c.proto_kind, c.text));
        EXPECT_EQ(e.index(), c.index) << c.display;
        EXPECT_EQ(std::string(e.what()), c.text);
        EXPECT_EQ(display(e), c.display);
        std::ostringstream os;
        os << e;
        EXPECT_EQ(os.str(), c.display);
        EXPECT_EQ(fmt::format("{}", e), c.display);
    }
    EXPECT_EQ(display(TaError()), "Other {  }");
    EXPECT_STREQ(TaError().what(), "");
}

TEST(TaError, MoveLeavesTheKindWithAnEmptyText) {
    TaError a(UserFriendly{"gone"});
    TaError b(std::move(a));
    EXPECT_EQ(display(b), "UserFriendly { gone }");
    // The source is read after the move on purpose: index 1 must stay, so a moved-from
    // UserFriendly does not turn into Other.
    EXPECT_EQ(a.index(), 1u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(a.text(), "");   // NOLINT(bugprone-use-after-move)
}

TEST(ErrorFromStatus, DecodesOnlyTheBackEndsFailureForm) {
    // The back end's packing of UserFriendly "not connected".
    ASSERT_EQ(base64_decode("Cg1ub3QgY29ubmVjdGVk"),
              proto_error(1, "not connected").SerializeAsString());

    struct Case {
        grpc::Status status;
        // nullopt means the status is not in the back end's form. "Cancelled" has nine characters
        // and the connect message has spaces, so neither is padded base64.
        std::optional<TaError> error;
    };
    const Case cases[] = {
        {grpc::Status(grpc::StatusCode::UNKNOWN, "Cg1ub3QgY29ubmVjdGVk"),
         TaError(UserFriendly{"not connected"})},
        // Every non-OK code decodes alike.
        {grpc::Status(grpc::StatusCode::INTERNAL, "Gg1ub3QgY29ubmVjdGVk"),
         TaError(Invariant{"not connected"})},
        // The empty text is zero bytes: a kindless error.
        {grpc::Status(grpc::StatusCode::UNKNOWN, ""), TaError()},
        {grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses"),
         std::nullopt},
        {grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"), std::nullopt},
        // Base64, but not a voc.TaError (a truncated field).
        {grpc::Status(grpc::StatusCode::UNKNOWN, "Cg1ub3Q="), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_from_status(c.status), c.error) << c.status.error_message();
    }
}

}  // namespace
}  // namespace tavirin::rpc
