// The path routing and the request and error steps of every call.

#include <gtest/gtest.h>

#include "cli_fixture.hpp"
#include "core/proto_codec.hpp"
#include "core/ta_error.hpp"
#include "service/cli/cli_method.hpp"
#include "vocabulary.pb.h"

namespace tavirin::service::cli {
namespace {

using testing::CliTest;
using testing::RawCall;

// Each row pairs a request path with the method it must select, and std::nullopt stands for no
// match. The match is exact and case-sensitive: "setname", a trailing slash or a doubled slash all
// miss. Only a query is cut off first, so "/cli.Cli/SetName?x=1" still gives SetName.
TEST(CliMethod, ExactPathsOnly) {
    struct Case {
        const char* path;
        std::optional<CliMethod> method;
    };
    const Case cases[] = {
        {"/cli.Cli/SetName", CliMethod::SetName},
        {"/cli.Cli/SetName?x=1", CliMethod::SetName},
        {"/cli.Cli/NameStateFlow", CliMethod::NameStateFlow},
        {"/cli.Cli/ChatStateFlow", CliMethod::ChatStateFlow},
        {"/cli.Cli/PauseIncomingFile", CliMethod::PauseIncomingFile},
        {"/cli.Cli/PauseOutgoingFile", CliMethod::PauseOutgoingFile},
        {"/cli.Cli/ResumeIncomingFile", CliMethod::ResumeIncomingFile},
        {"/cli.Cli/RemoveOutgoingFile", CliMethod::RemoveOutgoingFile},
        {"/cli.Cli/NetworkInterfacesStateFlow", CliMethod::NetworkInterfacesStateFlow},
        {"/cli.Cli/PreventScreenLockStateFlow", CliMethod::PreventScreenLockStateFlow},
        {"/cli.Cli/ConfirmIncomingFileRemoval", CliMethod::ConfirmIncomingFileRemoval},
        {"/cli.Cli/SetConfirmIncomingFileRemoval", CliMethod::SetConfirmIncomingFileRemoval},
        {"/cli.Cli/setname", std::nullopt},
        {"/cli.Cli/SetName/", std::nullopt},
        {"/cli.Cli/SetName%20", std::nullopt},
        {"/cli.Cli//SetName", std::nullopt},
        {"/cli.Cli/Hello", std::nullopt},
        {"/api.Api/Hello", std::nullopt},
        {"/cli.Cli/", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli_method(c.path), c.method) << c.path;
    }
}

TEST_F(CliTest, UnknownPathsAnswerUnimplementedWithoutMessage) {
    for (const char* path :
         {"/cli.Cli/setname", "/cli.Cli/SetName/", "/api.Api/Hello", "/cli.Cli/Hello"}) {
        // The generic stub can send any path, whereas the generated Cli stub offers only the
        // service's own methods.
        const auto reply = testing::raw_unary(*generic, path, "");
        EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
        EXPECT_EQ(reply.status.error_message(), "") << path;
    }
}

// The request literal is split before "abc" because a, b and c are hex digits: written in one
// piece, the \x03 escape would swallow them.
TEST_F(CliTest, UnaryReplyIsTheEncodedMessage) {
    // SetNameReq {name: "abc"}; the reply SetNameRep is empty.
    const auto reply = testing::raw_unary(*generic, "/cli.Cli/SetName",
                                          "\x0a\x03"
                                          "abc");
    ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
    // A message without fields encodes to zero bytes, so an empty string is the complete reply.
    EXPECT_EQ(reply.bytes, "");
    EXPECT_EQ(storage->name(), "abc");
}

// SetName takes effect only once the whole request stream has been read and decoded. The third
// case shows it: its first message is a valid name "x", yet the broken one after it keeps the name
// from being stored.
TEST_F(CliTest, RequestFailuresEndTheCallBeforeTheHandler) {
    struct Case {
        const char* what;
        // The byte strings carry an explicit length because a plain literal would end at its first
        // zero byte. In "\x0d", field 1 has wire type 5 where the string needs type 2. "\x0a\x05x"
        // announces five bytes and brings one.
        std::vector<std::string> messages;
        grpc::StatusCode code;
        std::string message_start;
    };
    const Case cases[] = {
        {"no message", {}, grpc::StatusCode::INTERNAL, "Missing request message."},
        {"bad wire type",
         {std::string("\x0d\x00\x00\x00\x00", 5)},
         grpc::StatusCode::INTERNAL,
         "failed to decode Protobuf message: "},
        {"second message bad",
         {std::string("\x0a\x01x", 3), std::string("\x0a\x05x", 3)},
         grpc::StatusCode::INTERNAL,
         "failed to decode Protobuf message: "},
    };
    for (const auto& c : cases) {
        RawCall call(*generic, "/cli.Cli/SetName");
        for (const auto& m : c.messages) ASSERT_TRUE(call.write(m)) << c.what;
        ASSERT_TRUE(call.writes_done()) << c.what;
        const auto status = call.finish();
        EXPECT_EQ(status.error_code(), c.code) << c.what;
        // rfind with position 0 can match only at the start, so this is a prefix test; the
        // decoder's own detail may follow.
        EXPECT_EQ(status.error_message().rfind(c.message_start, 0), 0u)
            << c.what << ": " << status.error_message();
        EXPECT_EQ(storage->name(), "") << c.what;
    }
}

TEST_F(CliTest, LaterMessagesAreDecodedAndDropped) {
    RawCall call(*generic, "/cli.Cli/SetName");
    ASSERT_TRUE(
        call.write("\x0a\x05"
                   "first"));
    ASSERT_TRUE(
        call.write("\x0a\x06"
                   "second"));
    ASSERT_TRUE(call.writes_done());
    // An empty string is a reply message of zero bytes; a stream without a reply would read as
    // std::nullopt.
    EXPECT_EQ(call.read(), std::optional<std::string>(""));
    EXPECT_TRUE(call.finish().ok());
    EXPECT_EQ(storage->name(), "first");
}

// The empty request makes the handler itself fail. Its TaError travels whole in the status
// message, from which the client decodes it again, and the status details stay empty.
TEST_F(CliTest, HandlerErrorIsStatusTwoWithTheErrorInBase64) {
    const auto reply = testing::raw_unary(*generic, "/cli.Cli/SetNetworkInterface", "");
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNKNOWN);
    voc::TaError error;
    ASSERT_TRUE(error_from_status_text(reply.status.error_message(), &error))
        << reply.status.error_message();
    EXPECT_EQ(error_from_proto(error).kind(), TaError::Kind::Invariant);
    EXPECT_EQ(reply.status.error_details(), "");
}

}  // namespace
}  // namespace tavirin::service::cli
