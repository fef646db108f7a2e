// The StateFlow streams: the current value at once, a new snapshot after each change, the end
// at the stop signal or the client's cancel, with one exit trace.

#include <gtest/gtest.h>

#include "backend/service/api/log_capture.hpp"
#include "cli_fixture.hpp"
#include "core/proto_codec.hpp"
#include "core/ta_error.hpp"
#include "core/vocabulary_conv.hpp"

namespace tavirin::service::cli {
namespace {

using testing::CliTest;
using testing::RawCall;

// Opens a stream through the generic stub with an empty request.
std::unique_ptr<RawCall> open(grpc::GenericStub& stub, const std::string& method,
                              const std::string& request = "") {
    // The generic stub deals in raw bytes, so a test can compare a message exactly as it was sent,
    // or send a request that the typed client could not build. The method is chosen by its path,
    // and closing the writing side after one message tells the server that the request is
    // complete.
    auto call = std::make_unique<RawCall>(stub, "/cli.Cli/" + method);
    EXPECT_TRUE(call->write(request));
    EXPECT_TRUE(call->writes_done());
    return call;
}

TEST_F(CliTest, EveryStreamSendsTheCurrentValueAtOnce) {
    storage->set_name("abc");
    storage->set_prevent_screen_lock(true);
    storage->add_peer_if_unknown(Peer{7, "phone", asio::ip::make_address("192.0.2.7")});
    storage->set_interfaces({NetworkInterface{"eth0",
                                              NetworkInterfaceType::Ethernet,
                                              {asio::ip::make_address_v4("192.0.2.1"), 24},
                                              true}});
    ::cli::ChatReq chat;
    *chat.mutable_deviceid() = device_id_to_proto(7);

    ::cli::NetworkInterfaceRep selected;
    *selected.mutable_inner() = network_interface_to_proto(storage->current_interface());
    ::cli::NetworkInterfacesRep listed;
    *listed.mutable_inner() = network_interfaces_to_proto(storage->interfaces()).inner();
    ::cli::PeersRep peers;
    auto* peer = peers.add_peers();
    *peer->mutable_id() = device_id_to_proto(7);
    peer->set_ip("192.0.2.7");
    peer->set_name("phone");
    ::cli::ChatRep empty_chat;
    // Touching the field makes it present though empty. A chat without messages is therefore sent
    // as an empty inner message, which has other bytes than a reply with nothing set.
    empty_chat.mutable_inner();

    const auto bytes = [](const google::protobuf::MessageLite& m) {
        std::string out;
        encode(m, out);
        return out;
    };
    struct Case {
        const char* method;
        std::string request;
        std::string first;
    };
    // Expected bytes in protobuf form: 0x0a is field 1 with a length, here 3 for "abc", and 0x08
    // 0x01 is field 1 holding true. No downloads folder is chosen, so that reply has no bytes at
    // all. The literal is split before "abc" because a, b and c are hex digits and would be read
    // as part of the \x03 escape.
    const Case cases[] = {
        {"NameStateFlow", "",
         "\x0a\x03"
         "abc"},
        {"PreventScreenLockStateFlow", "", "\x08\x01"},
        {"DownloadsDirStateFlow", "", ""},
        {"NetworkInterfaceStateFlow", "", bytes(selected)},
        {"NetworkInterfacesStateFlow", "", bytes(listed)},
        {"PeersStateFlow", "", bytes(peers)},
        {"ChatStateFlow", bytes(chat), bytes(empty_chat)},
    };
    for (const auto& c : cases) {
        auto call = open(*generic, c.method, c.request);
        // The optional keeps two cases apart: an empty string is a message without fields, while
        // no value means that the stream has ended.
        EXPECT_EQ(call->read(), std::optional<std::string>(c.first)) << c.method;
    }
}

TEST_F(CliTest, StreamsSendANewSnapshotAfterEachChange) {
    auto name = open(*generic, "NameStateFlow");
    auto lock = open(*generic, "PreventScreenLockStateFlow");
    auto dir = open(*generic, "DownloadsDirStateFlow");
    auto peers = open(*generic, "PeersStateFlow");
    // The first values are read before anything changes, so each later read can only return the
    // snapshot that follows a change.
    ASSERT_EQ(name->read(), std::optional<std::string>(""));
    ASSERT_EQ(lock->read(), std::optional<std::string>("\x08\x01"));
    ASSERT_EQ(dir->read(), std::optional<std::string>(""));
    ASSERT_EQ(peers->read(), std::optional<std::string>(""));

    storage->set_name("abc");
    EXPECT_EQ(name->read(), std::optional<std::string>("\x0a\x03"
                                                       "abc"));
    // The same name again is published again.
    storage->set_name("abc");
    EXPECT_EQ(name->read(), std::optional<std::string>("\x0a\x03"
                                                       "abc"));
    storage->set_prevent_screen_lock(false);
    // Protobuf leaves out a false bool, so the change from true to false arrives as an empty
    // message.
    EXPECT_EQ(lock->read(), std::optional<std::string>(""));
    storage->set_downloads_dir(Uri::from_path("/d"));
    ::cli::DownloadsDirRep chosen;
    // If the stream has ended, "?" stands in for the message. It is not valid protobuf, so
    // decoding fails; an empty string would decode without error into an empty reply and hide the
    // end.
    ASSERT_TRUE(decode_into(dir->read().value_or("?"), chosen).ok());
    EXPECT_EQ(uri_from_proto(chosen.inner()), Uri::from_path("/d"));
    storage->add_peer_if_unknown(Peer{9, "tablet", asio::ip::make_address("192.0.2.9")});
    ::cli::PeersRep listed;
    ASSERT_TRUE(decode_into(peers->read().value_or("?"), listed).ok());
    ASSERT_EQ(listed.peers_size(), 1);
    EXPECT_EQ(listed.peers(0).name(), "tablet");
}

TEST_F(CliTest, ASlowReaderGetsTheNewestValue) {
    auto name = open(*generic, "NameStateFlow");
    ASSERT_EQ(name->read(), std::optional<std::string>(""));
    // Nothing is read during these 200 changes. The stream may skip values in between, so the loop
    // below accepts any of them and insists only on the last.
    for (int i = 0; i < 200; ++i) storage->set_name("name " + std::to_string(i));
    // Whatever came between, the stream settles on the last value with no backlog behind it.
    std::string last;
    ASSERT_TRUE(testing::wait_until([&] {
        ::cli::NameRep reply;
        auto bytes = name->read();
        // An ended stream or a bad message stops the wait at once. The check after the loop then
        // fails and shows the last name that did arrive.
        if (!bytes || !decode_into(*bytes, reply).ok()) return true;
        last = reply.name();
        return last == "name 199";
    }));
    EXPECT_EQ(last, "name 199");
}

TEST_F(CliTest, ChatStateFlowChecksItsRequest) {
    storage->add_peer_if_unknown(Peer{7, "phone", asio::ip::make_address("192.0.2.7")});
    struct Case {
        const char* what;
        std::string request;
        TaError error;
    };
    ::cli::ChatReq unknown;
    *unknown.mutable_deviceid() = device_id_to_proto(8);
    std::string unknown_bytes;
    encode(unknown, unknown_bytes);
    // The second request does carry id 7, which is a known peer, but under field 1, where the
    // service does not look for it. Its length is given as 6 because the last byte is zero and
    // would otherwise be cut off as the end of a C string.
    const Case cases[] = {
        {"no id", "", TaError::invariant("device id is required")},
        {"id under field 1", std::string("\x0a\x04\x08\x07\x10\x00", 6),
         TaError::invariant("device id is required")},
        {"unknown id", unknown_bytes, TaError::user_friendly("not connected")},
    };
    for (const auto& c : cases) {
        auto call = open(*generic, "ChatStateFlow", c.request);
        // The error comes in place of the first snapshot, not after it.
        EXPECT_EQ(call->read(), std::nullopt) << c.what;
        const auto status = call->finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << c.what;
        EXPECT_EQ(error_from_status(status), c.error) << c.what;
    }
}

TEST_F(CliTest, ChatListsEqualTimesIncomingOutgoingText) {
    storage->add_peer_if_unknown(Peer{7, "phone", asio::ip::make_address("192.0.2.7")});
    // One time for all three records, so that time cannot decide their order. They are added as
    // text, outgoing, incoming, the reverse of the order expected below, which rules out the order
    // of insertion too.
    const UtcTime at = UtcTime::now();
    TextMessage text{.peer = 7, .ts = at, .text = "hi"};
    storage->add_text(text);
    OutgoingFile out;
    out.peer = 7;
    out.name = "out.txt";
    out.ts = at;
    out.uri = Uri::from_path("/f/out.txt");
    storage->add_outgoing(out);
    IncomingFile in;
    in.peer = 7;
    in.name = "in.txt";
    in.ts = at;
    (void)storage->get_or_insert_incoming(in);
    // A record of another device is not listed.
    TextMessage other{.peer = 8, .ts = at, .text = "elsewhere"};
    storage->add_text(other);

    ::cli::ChatReq request;
    *request.mutable_deviceid() = device_id_to_proto(7);
    std::string request_bytes;
    encode(request, request_bytes);
    auto call = open(*generic, "ChatStateFlow", request_bytes);
    ::cli::ChatRep chat;
    ASSERT_TRUE(decode_into(call->read().value_or("?"), chat).ok());
    ASSERT_EQ(chat.inner().messages_size(), 3);
    EXPECT_EQ(chat.inner().messages(0).file().file_name(), "in.txt");
    EXPECT_EQ(chat.inner().messages(1).file().file_name(), "out.txt");
    EXPECT_EQ(chat.inner().messages(2).text().text(), "hi");
    // A change of another device's records sends the chat again.
    storage->add_text(other);
    ::cli::ChatRep again;
    ASSERT_TRUE(decode_into(call->read().value_or("?"), again).ok());
    // The stream wakes for the other device's text, but the snapshot is still filtered by device:
    // three messages, not five.
    EXPECT_EQ(again.inner().messages_size(), 3);
}

TEST_F(CliTest, TheStopSignalEndsEveryOpenStreamWithStatusZero) {
    api::testing::LogCapture log;
    const char* methods[] = {
        "NameStateFlow",  "NetworkInterfaceStateFlow",  "NetworkInterfacesStateFlow",
        "PeersStateFlow", "PreventScreenLockStateFlow", "DownloadsDirStateFlow"};
    std::vector<std::unique_ptr<RawCall>> calls;
    for (const char* method : methods) {
        calls.push_back(open(*generic, method));
        // Having the first value proves that the stream is running before the signal fires.
        // Without this read it might be tested as a stream opened after the signal, which is the
        // separate case at the end.
        ASSERT_TRUE(calls.back()->read()) << method;
    }
    terminate.fire();
    for (auto& call : calls) {
        EXPECT_EQ(call->read(), std::nullopt);
        const auto status = call->finish();
        EXPECT_TRUE(status.ok());
        EXPECT_EQ(status.error_message(), "");
    }
    // These are the texts to look for in the log, and they do not all follow the method names:
    // NetworkInterfaceStateFlow writes "ip_state_flow".
    for (const char* trace :
         {"terminating name_state_flow", "terminating ip_state_flow",
          "terminating network_interfaces_state_flow", "terminating peers_state_flow",
          "terminating prevent_screen_lock_state_flow", "terminating downloads_dir_state_flow"}) {
        // Waited for, because the client can see the end of its stream before the server has
        // written the trace.
        EXPECT_TRUE(testing::wait_until([&] { return log.count(trace) == 1; })) << trace;
    }
    // A stream opened after the signal sends its value once, then ends.
    auto late = open(*generic, "NameStateFlow");
    EXPECT_TRUE(late->read());
    EXPECT_EQ(late->read(), std::nullopt);
    EXPECT_TRUE(late->finish().ok());
}

TEST_F(CliTest, ACancelledStreamWritesItsExitTraceOnce) {
    api::testing::LogCapture log;
    auto name = open(*generic, "NameStateFlow");
    ASSERT_TRUE(name->read());
    name->cancel();
    EXPECT_EQ(name->finish().error_code(), grpc::StatusCode::CANCELLED);
    // Waiting here, before the signal is fired, shows that the cancel alone ends the stream on the
    // server.
    EXPECT_TRUE(testing::wait_until([&] { return log.count("terminating name_state_flow") == 1; }));
    // A change and the stop signal are the two things that wake a stream. If the cancelled one
    // were still there, either could make it write its trace again.
    storage->set_name("after");
    terminate.fire();
    // Stopping the server before the final count leaves no call running that could still add a
    // trace.
    stop_server();
    EXPECT_EQ(log.count("terminating name_state_flow"), 1u);
}

}  // namespace
}  // namespace tavirin::service::cli
