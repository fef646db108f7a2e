#include "core/ta_error.hpp"

#include <absl/strings/escaping.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "support/real_io_errors.hpp"
#include "vocabulary.pb.h"

namespace tavirin {
namespace {

using namespace std::string_literals;

std::string b64(const std::string& bytes) {
    return absl::Base64Escape(bytes);
}

TEST(TaError, DisplayAndDebugForms) {
    EXPECT_EQ(error_display(TaError::invariant("")), "Invariant {  }");
    EXPECT_EQ(error_display(TaError::user_friendly("not found")), "UserFriendly { not found }");
    EXPECT_EQ(error_debug(TaError::other("a \"b\"\\\n\x01")), R"(Other("a \"b\"\\\n\u{1}"))");
}

TEST(TaError, FromIo) {
    EXPECT_EQ(error_from_errno(ENOENT), TaError::user_friendly("not found"));
    EXPECT_EQ(error_from_errno(ENOTDIR), TaError::user_friendly("not found"));
    EXPECT_EQ(error_from_io(std::make_error_code(std::errc::no_such_file_or_directory)),
              TaError::user_friendly("not found"));
    EXPECT_EQ(error_from_errno(EACCES), TaError::other("Permission denied (os error 13)"));
    EXPECT_EQ(error_from_io(std::error_code(EIO, std::system_category())),
              TaError::other("Input/output error (os error 5)"));
}

// Asio's socket errors give the same texts as errno.
TEST(TaError, FromRealAsioErrors) {
    EXPECT_EQ(error_from_io(test_support::real_broken_pipe()),
              TaError::other("Broken pipe (os error 32)"));
    EXPECT_EQ(error_from_io(test_support::real_connection_refused()),
              TaError::other("Connection refused (os error 111)"));
    EXPECT_EQ(error_from_io(test_support::real_local_connect_error("/nonexistent-tavirin/x")),
              TaError::user_friendly("not found"));
    EXPECT_EQ(error_from_io(test_support::real_local_connect_error("/proc/self/exe/x")),
              TaError::user_friendly("not found"));
    // Not an error of the system: Asio's own text.
    EXPECT_EQ(error_from_io(asio::error::eof), TaError::other("End of file"));
}

TEST(TaError, PackedStatusRoundTrips) {
    const TaError cases[] = {TaError::user_friendly("not found"), TaError::other(""),
                             TaError::invariant("x"), TaError::other("ünïcode \"quoted\""),
                             TaError::user_friendly(std::string(300, 'a'))};
    for (const TaError& error : cases) {
        grpc::Status status = status_from_error(error);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
        EXPECT_EQ(status.error_message().size() % 4, 0u);
        EXPECT_EQ(error_from_status(status), error) << error_debug(error);
    }
    // The worked example: 0x0A 0x09 "not found" is 16 characters ending in one '='.
    std::string text = status_text_from_error(error_to_proto(TaError::user_friendly("not found")));
    EXPECT_EQ(text, b64("\x0a\x09not found"s));
    EXPECT_EQ(text.size(), 16u);
    EXPECT_EQ(status_text_from_error(error_to_proto(TaError::other(""))), "EgA=");
}

TEST(TaError, KindlessMessages) {
    voc::TaError kindless;
    EXPECT_EQ(status_text_from_error(kindless), "");
    EXPECT_EQ(error_from_proto(kindless), TaError::other(""));
    grpc::Status empty(grpc::StatusCode::UNKNOWN, "");
    EXPECT_EQ(error_from_status(empty), TaError::other(""));
    voc::TaError proto = proto_error_from_status(empty);
    EXPECT_EQ(proto.inner_case(), voc::TaError::INNER_NOT_SET);
}

// Status messages that carry no encoded error are read as Other with the text as received.
TEST(TaError, StatusTextFallbacks) {
    const std::string cases[] = {
        "Timeout expired",    // blanks: Abseil alone would decode this
        "Cglub3QgZm91bmQ",    // unpadded
        "CglubdQgZm91bmQ==",  // bad length
        "Cg=k",               // padding inside
        "Cg===",              // too much padding
        "Cgk=\n",             // trailing whitespace
        "Cgk*",               // outside the alphabet
        b64("\x0a\x05"
            "ab"s),                        // truncated string
        b64("\x0a\x02\xff\xfe"s),          // not UTF-8
        b64("\x07"s),                      // field 0, wire type 7
        b64("\x0e\x00"s),                  // wire type 6
        b64("\x00"s),                      // field number 0
        b64("\x0c"s),                      // end of a group that never began
        b64("\x80\x80\x80\x80\x10\x00"s),  // key above 32 bits
        b64("\x08\x01"s),                  // user_friendly as a varint
    };
    for (const std::string& text : cases) {
        voc::TaError out;
        out.set_invariant("untouched");
        EXPECT_FALSE(error_from_status_text(text, &out)) << text;
        EXPECT_EQ(out.invariant(), "untouched");
        grpc::Status status(grpc::StatusCode::UNAVAILABLE, text);
        EXPECT_EQ(error_from_status(status), TaError::other(text)) << text;
        EXPECT_EQ(proto_error_from_status(status).other(), text);
    }
}

TEST(TaError, StatusTextParseRules) {
    struct Case {
        std::string bytes;
        TaError expected;
    };
    const Case cases[] = {
        // the last of several cases wins
        {"\x0a\x01"
         "a\x12\x01"
         "b"s,
         TaError::other("b")},
        // unknown numbers are skipped by wire type, groups included
        {"\x20\x05\x1a\x01z\x2d\x01\x02\x03\x04"s, TaError::invariant("z")},
        {"\x0a\x01"
         "a\x33\x08\x01\x34"s,
         TaError::user_friendly("a")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_from_status(grpc::Status(grpc::StatusCode::UNKNOWN, b64(c.bytes))),
                  c.expected);
    }
    auto nested = [](int depth) {
        return b64(std::string(depth, '\x33') + std::string(depth, '\x34'));
    };
    voc::TaError out;
    EXPECT_TRUE(error_from_status_text(nested(100), &out));
    EXPECT_FALSE(error_from_status_text(nested(101), &out));
}

}  // namespace
}  // namespace tavirin
