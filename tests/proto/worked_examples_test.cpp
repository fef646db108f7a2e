// Worked examples of the four schemas: each message encodes to exactly the listed bytes, and
// those bytes parse back to the same message.

#include <gtest/gtest.h>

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

// One row of a table. The hex is compared as a string with to_hex's output, so it has to be
// written in upper case with single spaces between the bytes.
struct Example {
    // A default instance, used only as a prototype to create messages of its type; it is static,
    // so the pointer stays valid.
    const google::protobuf::Message* type;
    std::string text;
    std::string hex;
};

// Serializes the message read from the text and compares it with the hex, then parses the listed
// hex, not the bytes just produced, and compares the messages. A wrong encoding is therefore
// reported once for each direction it affects. A failed ASSERT leaves the function, so the rows
// after it are not run.
void check_both_directions(const std::vector<Example>& examples) {
    for (const auto& e : examples) {
        SCOPED_TRACE(e.type->GetDescriptor()->full_name() + " { " + e.text + " }");
        auto msg = from_text(*e.type, e.text);
        std::string bytes;
        ASSERT_TRUE(msg->SerializeToString(&bytes));
        EXPECT_EQ(to_hex(bytes), e.hex);
        std::unique_ptr<google::protobuf::Message> back(e.type->New());
        ASSERT_TRUE(back->ParseFromString(hex_bytes(e.hex)));
        EXPECT_TRUE(same(*back, *msg)) << back->ShortDebugString();
    }
}

// A tag is the field number times 8 plus the wire type. In "5A 03 A2 01 00", 5A is 90, field 11
// with a length, and 3 bytes follow; A2 01 is the varint 162, field 20 with a length, and 00 is
// its empty content. Field numbers from 16 up need such two-byte tags. The id 9223372036854775809
// is 2^63 + 1 and fills a ten-byte varint, and so does the enum value -1, because negative numbers
// are sign-extended to 64 bits.
TEST(WorkedExamples, PeerMessages) {
    const auto* msg = &api2::Msg::default_instance();
    const auto* task = &api2::SendTaskMsg::default_instance();
    check_both_directions({
        {msg, "", ""},
        {msg, "id: 1 close_pub {}", "08 01 3A 00"},
        {msg, "id: 1 open_control_req { device_id { low: 5 } }", "08 01 1A 04 0A 02 10 05"},
        {msg, "id: 2 set_name_pub: ''", "08 02 42 00"},
        {msg, "send_task_msg { cancel {} }", "5A 03 A2 01 00"},
        {msg, "send_task_msg { file_size: 0 }", "5A 02 68 00"},
        {msg, "send_task_rep {}", "52 00"},
        {msg, "send_task_rep { newer_sync_record {} }", "52 02 0A 00"},
        {msg, "open_data_rep {}", "32 00"},
        {msg, "send_message_rep {}", "7A 00"},
        {msg, "error { other: '' }", "12 02 12 00"},
        {msg, "error {}", "12 00"},
        {msg, "id: 9223372036854775809", "08 81 80 80 80 80 80 80 80 80 01"},
        {task, "send_ok {}", "82 01 00"},
        {task, "send_fail { user_friendly: 'x' }", "8A 01 03 0A 01 78"},
        {task, "recv_ok {}", "92 01 00"},
        {task, "recv_fail {}", "9A 01 00"},
        {task, "task_id { high: 1 low: 2 } hash: 17", "0A 04 08 01 10 02 78 11"},
        {&api2::SyncRecord::default_instance(), "ts { inner: 0 } action: Complete", "0A 00 10 02"},
        {&api2::SyncRecord::default_instance(), "action: -1", "10 FF FF FF FF FF FF FF FF FF 01"},
    });
}

// Zero values show which fields track presence: file_size 0 and the status paused leave no bytes
// in FileMessage, as does false in Bool, while an empty path_uri is written as "0A 00". The float
// 1.5 is 3FC00000, stored with the low byte first as 00 00 C0 3F after the tag 3D, field 7 with
// four fixed bytes. The length 10 before the file's content is hex for its 16 bytes.
TEST(WorkedExamples, Vocabulary) {
    const auto* message = &voc::Message::default_instance();
    check_both_directions({
        {message, "id: 1 text {}", "08 01 2A 00"},
        {message, "id: 3 ts { inner: 0 } direction: outgoing text { text: 'hi' }",
         "08 03 12 00 18 01 2A 04 0A 02 68 69"},
        {message,
         "file { file_name: 'a' file_size: 1 transfer_status: complete error { other: '' } "
         "mbytes_per_sec: 1.5 }",
         "22 10 12 01 61 18 01 28 03 32 02 12 00 3D 00 00 C0 3F"},
        {&voc::FileMessage::default_instance(), "file_size: 0 transfer_status: paused", ""},
        {&voc::NetworkInterface::default_instance(),
         "name: 'e' type: Ethernet address: '1.2.3.4' address_len: 24",
         "0A 01 65 10 03 1A 07 31 2E 32 2E 33 2E 34 20 18"},
        {&voc::Bool::default_instance(), "inner: true", "08 01"},
        {&voc::Bool::default_instance(), "inner: false", ""},
        {&voc::Uri::default_instance(), "path_uri: ''", "0A 00"},
        {&voc::TaError::default_instance(), "user_friendly: 'not found'",
         "0A 09 6E 6F 74 20 66 6F 75 6E 64"},
    });
}

// Varints hold seven bits per byte, low group first: 300 is 2 * 128 + 44, so 44 with the
// continuation bit gives AC and then comes 02; 1000 is 7 * 128 + 104, hence E8 07. In the hash row
// C++ turns each double backslash into one, and the text format then reads the octal escapes, so
// \010 is the byte 08. A reset_pos of 0 is still written, since it is the part of the request that
// was chosen.
TEST(WorkedExamples, PeerService) {
    const auto* req = &api::SendFileReq::default_instance();
    const auto* rep = &api::SendFileRep::default_instance();
    check_both_directions({
        {&api::HelloReq::default_instance(), "name: 'abc' id { high: 1 low: 2 }",
         "0A 03 61 62 63 12 04 08 01 10 02"},
        {&api::HelloRep::default_instance(), "id {}", "12 00"},
        {req, "meta { name: 'abc' size: 5 }", "0A 07 0A 03 61 62 63 10 05"},
        {req, "meta {}", "0A 00"},
        {req, "chunk: 'abc'", "1A 03 61 62 63"},
        {req, "hash: '\\001\\002\\003\\004\\005\\006\\007\\010'", "12 08 01 02 03 04 05 06 07 08"},
        {req, "reset_pos: 0", "20 00"},
        {rep, "pos { pos: 300 }", "0A 03 08 AC 02"},
        {rep, "pos { pos: 5 piece: 'abc' }", "0A 07 08 05 12 03 61 62 63"},
        {rep, "pos {}", "0A 00"},
        {rep, "error: 'abc'", "1A 03 61 62 63"},
        {rep, "committed {}", "12 00"},
        {rep, "canceled {}", "22 00"},
        {&api::ResumeFileReq::default_instance(), "name: 'abc'", "0A 03 61 62 63"},
        {&api::SendMessageReq::default_instance(), "id { low: 5 } ts { inner: 1000 } text: 'abc'",
         "0A 02 10 05 12 03 08 E8 07 1A 03 61 62 63"},
        {&api::SendMessageReq::default_instance(), "ts {}", "12 00"},
        {&api::ByeReq::default_instance(), "", ""},
        {&api::ByeRep::default_instance(), "", ""},
        {&api::ResumeFileRep::default_instance(), "", ""},
        {&api::SendMessageRep::default_instance(), "", ""},
    });
}

// The backslash in the path is escaped twice, for C++ and for the text format, so four in the
// source become the single byte 5C. DownloadsDirRep's inner is written even when it is empty, as
// "0A 00", whereas replies with nothing set have no bytes at all.
TEST(WorkedExamples, ControlService) {
    check_both_directions({
        {&cli::ChatReq::default_instance(), "deviceId { low: 5 }", "12 02 10 05"},
        {&cli::SendTextReq::default_instance(), "device_id { high: 1 low: 2 }",
         "0A 04 08 01 10 02"},
        {&cli::PauseFileReq::default_instance(), "id: 300", "08 AC 02"},
        {&cli::DownloadsDirRep::default_instance(), "inner { path_uri: 'C:\\\\x' }",
         "0A 06 0A 04 43 3A 5C 78"},
        {&cli::DownloadsDirRep::default_instance(), "inner {}", "0A 00"},
        {&cli::NameRep::default_instance(), "name: 'abc'", "0A 03 61 62 63"},
        {&cli::PeersRep::default_instance(), "", ""},
        {&cli::PeersRep::default_instance(), "peers { ip: '1.2.3.4' }",
         "0A 09 12 07 31 2E 32 2E 33 2E 34"},
        {&cli::NetworkInterfaceRep::default_instance(), "", ""},
        {&cli::SetNameRep::default_instance(), "", ""},
    });
}

// An enum number outside the named values survives a round trip.
TEST(WorkedExamples, EnumsStayOpen) {
    // "10 07" is field 2 with the varint 7. An open enum keeps the unknown number in the field
    // itself, so action() returns it; a closed one would put it among the unknown fields and
    // action() would return the default.
    api2::SyncRecord record;
    ASSERT_TRUE(record.ParseFromString(hex_bytes("10 07")));
    EXPECT_EQ(record.action(), 7);
    EXPECT_EQ(to_hex(record.SerializeAsString()), "10 07");

    voc::NetworkInterface interface;
    ASSERT_TRUE(interface.ParseFromString(hex_bytes("10 09")));
    EXPECT_EQ(interface.type(), 9);
}

// Pins names, order and streaming kinds of both services through their descriptors, so adding,
// moving or renaming a method means changing the table here.
TEST(WorkedExamples, ServicesDeclareTheirMethods) {
    struct Method {
        std::string name;
        bool client_streaming;
        bool server_streaming;
    };
    // An ASSERT inside the lambda leaves only the lambda, so the second service is checked even
    // when the first one fails. The count is compared before the loop, which keeps the index
    // within methods.
    auto check = [](const google::protobuf::ServiceDescriptor* service,
                    const std::vector<Method>& methods) {
        ASSERT_NE(service, nullptr);
        ASSERT_EQ(service->method_count(), static_cast<int>(methods.size()));
        for (int i = 0; i < service->method_count(); ++i) {
            const auto* m = service->method(i);
            EXPECT_EQ(m->name(), methods[i].name);
            EXPECT_EQ(m->client_streaming(), methods[i].client_streaming) << m->name();
            EXPECT_EQ(m->server_streaming(), methods[i].server_streaming) << m->name();
        }
    };
    // The service is looked up in the file that declares one of its messages; the result is null
    // if that file has no service of this name.
    check(api::ByeReq::descriptor()->file()->FindServiceByName("Api"),
          {{"Bye", false, false},
           {"Hello", false, false},
           {"SendFile", true, true},
           {"ResumeOutgoingFile", false, false},
           {"SendMessage", false, false}});
    check(cli::NameReq::descriptor()->file()->FindServiceByName("Cli"),
          {{"SetName", false, false},
           {"NameStateFlow", false, true},
           {"SetNetworkInterface", false, false},
           {"NetworkInterfaceStateFlow", false, true},
           {"NetworkInterfacesStateFlow", false, true},
           {"PeersStateFlow", false, true},
           {"ChatStateFlow", false, true},
           {"PauseIncomingFile", false, false},
           {"ResumeIncomingFile", false, false},
           {"RemoveIncomingFile", false, false},
           {"PauseOutgoingFile", false, false},
           {"ResumeOutgoingFile", false, false},
           {"RemoveOutgoingFile", false, false},
           {"SendFile", false, false},
           {"SendText", false, false},
           {"PingSweep", false, true},
           {"Faq", false, false},
           {"SetPreventScreenLock", false, false},
           {"PreventScreenLockStateFlow", false, true},
           {"DownloadsDir", false, false},
           {"SetDownloadsDir", false, false},
           {"DownloadsDirStateFlow", false, true},
           {"SetNameIsAsked", false, false},
           {"SetConfirmIncomingFileRemoval", false, false},
           {"ConfirmIncomingFileRemoval", false, false}});
}

}  // namespace
