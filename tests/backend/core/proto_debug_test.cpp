// The debug form of messages as log lines and error texts show them.

#include "core/proto_debug.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api.pb.h"
#include "api2.pb.h"
#include "cli.pb.h"
#include "proto/proto_test_util.hpp"
#include "vocabulary.pb.h"

namespace {

using tavirin::debug_form;
using tavirin::test::from_text;

// One row of the table: `type` is a default instance that only tells from_text which message to
// build, `text` is parsed into that message, and `debug` must equal its whole debug form, spaces
// and punctuation included.
struct Shown {
    const google::protobuf::Message* type;
    std::string text;  // text format
    std::string debug;
};

// The rows fix the rules of the form. A plain field appears even at its default (`id: 0`), an
// unset message field is `None`, and a set one is wrapped in `Some(...)`. A oneof shows its set
// member by its name in camel case, so `recv_fail {}` gives `Some(RecvFail(...))`. A field called
// `type` becomes `r#type`, and a message without fields is its bare name, which is why `close_pub
// {}` reads `ClosePub(None)`.
TEST(ProtoDebug, Messages) {
    // Default instances live as long as the program, so the table can hold plain pointers to them.
    const auto* msg = &api2::Msg::default_instance();
    const std::vector<Shown> cases = {
        {msg, "id: 7 send_task_msg { task_id { high: 1 low: 2 } file_size: 512 }",
         "Msg { id: 7, inner: Some(SendTaskMsg(SendTaskMsg { task_id: Some(U128 { high: 1, low: 2 "
         "}), inner: Some(FileSize(512)) })) }"},
        {msg, "", "Msg { id: 0, inner: None }"},
        {msg, "close_pub {}", "Msg { id: 0, inner: Some(ClosePub(None)) }"},
        {msg, "open_data_rep {}", "Msg { id: 0, inner: Some(OpenDataRep(DataRep)) }"},
        {msg, "set_name_pub: 'a\"b'", "Msg { id: 0, inner: Some(SetNamePub(\"a\\\"b\")) }"},
        {msg, "error { other: 'x' }",
         "Msg { id: 0, inner: Some(Error(TaError { inner: Some(Other(\"x\")) })) }"},
        {msg, "send_task_rep {}",
         "Msg { id: 0, inner: Some(SendTaskRep(SendTaskRep { newer_sync_record: None })) }"},
        {msg,
         "id: 18446744073709551615 recv_task_req { sync_record { ts { inner: 5 } action: Complete "
         "} }",
         "Msg { id: 18446744073709551615, inner: Some(RecvTaskReq(RecvTaskReq { file_name: \"\", "
         "sync_record: Some(SyncRecord { ts: Some(Milliseconds { inner: 5 }), action: Complete }) "
         "})) }"},
        {&api2::SyncRecord::default_instance(), "action: 7", "SyncRecord { ts: None, action: 7 }"},
        {&api2::SendTaskMsg::default_instance(), "recv_fail {}",
         "SendTaskMsg { task_id: None, inner: Some(RecvFail(TaError { inner: None })) }"},
        {&api2::SendTaskMsg::default_instance(), "use_transport_id {}",
         "SendTaskMsg { task_id: None, inner: Some(UseTransportId(U128 { high: 0, low: 0 })) }"},
        {&voc::TaError::default_instance(), "user_friendly: 'not found'",
         "TaError { inner: Some(UserFriendly(\"not found\")) }"},
        {&voc::None::default_instance(), "", "None"},
        {&api2::DataRep::default_instance(), "", "DataRep"},
        {&voc::Message::default_instance(),
         "id: 1 ts { inner: 5 } direction: outgoing text { text: 'hi' }",
         "Message { id: 1, ts: Some(Milliseconds { inner: 5 }), direction: Outgoing, r#type: "
         "Some(Text(TextMessage { text: \"hi\" })) }"},
        {&voc::FileMessage::default_instance(),
         "file_name: 'f' transfer_status: indeterminate mbytes_per_sec: 1.5",
         "FileMessage { file_name: \"f\", file_size: 0, file_transferred: 0, transfer_status: "
         "Indeterminate, error: None, mbytes_per_sec: 1.5 }"},
        {&voc::NetworkInterface::default_instance(),
         "name: 'eth0' type: Ethernet address: '192.0.2.1' address_len: 24",
         "NetworkInterface { name: \"eth0\", r#type: Ethernet, address: \"192.0.2.1\", "
         "address_len: 24 }"},
        {&voc::Uri::default_instance(), "apple_bookmark_uri: 'b'",
         "Uri { inner: Some(AppleBookmarkUri(\"b\")) }"},
        {&voc::Peers::default_instance(), "", "Peers { inner: [] }"},
        {&voc::Peers::default_instance(),
         "inner { name: 'a' } inner { id { low: 1 } ip: '1.2.3.4' }",
         "Peers { inner: [Peer { id: None, ip: \"\", name: \"a\" }, Peer { id: Some(U128 { high: "
         "0, "
         "low: 1 }), ip: \"1.2.3.4\", name: \"\" }] }"},
        {&voc::VersionDescription::default_instance(), "version: '1.0' changes: 'a' changes: 'b'",
         "VersionDescription { version: \"1.0\", changes: [\"a\", \"b\"] }"},
        {&voc::Bool::default_instance(), "inner: true", "Bool { inner: true }"},
        {&api::SendFileReq::default_instance(), "hash: '\\001\\377'",
         "SendFileReq { data: Some(Hash([1, 255])) }"},
        {&api::SendFileRep::default_instance(), "pos { pos: 3 }",
         "SendFileRep { data: Some(Pos(FilePosExt { pos: 3, piece: [] })) }"},
        {&cli::ChatReq::default_instance(), "", "ChatReq { device_id: None }"},
        {&cli::SendFileReq::default_instance(), "device_id { low: 2 } uri { path_uri: '/tmp/a' }",
         "SendFileReq { device_id: Some(U128 { high: 0, low: 2 }), uri: Some(Uri { inner: "
         "Some(PathUri(\"/tmp/a\")) }) }"},
    };
    for (const auto& c : cases) {
        auto m = from_text(*c.type, c.text);
        // The input text goes into the failure output, since it tells the rows apart where the
        // type does not.
        EXPECT_EQ(debug_form(*m), c.debug) << c.text;
    }
}

// A long string or bytes value shows its first debug_value_limit bytes (a string never cut
// inside a character) and its whole length.
TEST(ProtoDebug, LongValuesShowAPrefixAndTheirLength) {
    constexpr std::size_t limit = tavirin::debug_value_limit;
    // Only `text` is set, so what surrounds the value in the expected string stays fixed.
    auto text = [](const std::string& value) {
        api2::SendMessageReq req;
        req.set_text(value);
        return debug_form(req);
    };
    // Each byte is 7 and prints as a single digit, so the expected list depends on nothing but the
    // number of bytes shown.
    auto piece = [](std::size_t size) {
        api::FilePosExt pos;
        pos.set_piece(std::string(size, '\x07'));
        return debug_form(pos);
    };
    // The list body for n bytes. The separator goes before each item but the first, so n = 3 gives
    // "7, 7, 7", without the brackets.
    auto sevens = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "7" : ", 7";
        return out;
    };
    // The mark after a cut value: an ellipsis, spelled as its three UTF-8 bytes, then the size of
    // the whole value in bytes, not of the part left out. It stands outside the closing quote or
    // bracket.
    auto of = [](std::size_t size) { return "\xE2\x80\xA6 (" + std::to_string(size) + " bytes)"; };
    // One byte short of the limit, so what is appended decides the outcome. With "b" the value is
    // exactly at the limit and is shown whole; with "bc" it is one over and loses the "c". The
    // two-byte character C3 A9 would begin on the last byte allowed, so both its bytes go and only
    // these limit - 1 bytes are shown.
    const std::string a(limit - 1, 'a');
    // Follows a newline that takes the last byte allowed. The newline prints as two characters yet
    // is still shown, so the limit counts bytes of the value before escaping. The total is (limit
    // - 1) + 1 + 1,000,000, hence limit + many.size().
    const std::string many(1'000'000, 'x');
    // The first of each pair is the form already made by the helpers above, the second the text
    // expected.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {text(a + "b"), "SendMessageReq { ts: None, text: \"" + a + "b\" }"},
        {text(a + "bc"), "SendMessageReq { ts: None, text: \"" + a + "b\"" + of(limit + 1) + " }"},
        // The character across the limit is left out whole.
        {text(a + "\xc3\xa9"),
         "SendMessageReq { ts: None, text: \"" + a + "\"" + of(limit + 1) + " }"},
        {text(a + "\n" + many),
         "SendMessageReq { ts: None, text: \"" + a + "\\n\"" + of(limit + many.size()) + " }"},
        {piece(limit), "FilePosExt { pos: 0, piece: [" + sevens(limit) + "] }"},
        {piece(limit + 1),
         "FilePosExt { pos: 0, piece: [" + sevens(limit) + "]" + of(limit + 1) + " }"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
    }
}

// An enum field can hold a number that has no name in its enum; the form then shows the number
// itself where the name would stand.
TEST(ProtoDebug, UnknownEnumNumbers) {
    voc::NetworkInterface interface;
    interface.set_type(static_cast<voc::NetworkInterfaceType>(9));
    EXPECT_EQ(debug_form(interface),
              "NetworkInterface { name: \"\", r#type: 9, address: \"\", address_len: 0 }");
    voc::Message message;
    // A negative number must keep its sign, not turn into a large unsigned value.
    message.set_direction(static_cast<voc::MessageDirection>(-2));
    EXPECT_EQ(debug_form(message), "Message { id: 0, ts: None, direction: -2, r#type: None }");
}

// debug_oneof takes the oneof's name and gives only its value, the same text that follows `inner:
// ` in the form of the whole message.
TEST(ProtoDebug, OneofAlone) {
    auto task = from_text<api2::SendTaskMsg>("hash: 17");
    EXPECT_EQ(tavirin::debug_oneof(task, "inner"), "Some(Hash(17))");
    EXPECT_EQ(tavirin::debug_oneof(api2::SendTaskMsg{}, "inner"), "None");
}

// Floats print with the fewest digits that read back as the same float, so 0.1f is "0.1" and not
// the longer digits of its double. Whole numbers keep a ".0", and negative zero keeps its sign.
// Very small and very large values take an exponent: 0.0001 is still plain, while 0.00001 becomes
// "1e-5".
TEST(ProtoDebug, Floats) {
    const std::vector<std::pair<float, std::string>> cases = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {2.5f, "2.5"},
        {0.1f, "0.1"},
        {123456.0f, "123456.0"},
        {0.0001f, "0.0001"},
        {0.00001f, "1e-5"},
        {1.5e-7f, "1.5e-7"},
        {1e16f, "1e16"},
        {3.4028235e38f, "3.4028235e38"},
        {-12.75f, "-12.75"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const auto& [value, text] : cases) {
        voc::FileMessage file;
        file.set_mbytes_per_sec(value);
        std::string form = debug_form(file);
        // The speed is the last field of FileMessage, so the last ": " in the form stands right
        // before it. Skipping those two characters leaves, for 2.5, "2.5 }", and the closing brace
        // shows that nothing follows the number.
        EXPECT_EQ(form.substr(form.rfind(": ") + 2), text + " }") << text;
    }
}

}  // namespace
