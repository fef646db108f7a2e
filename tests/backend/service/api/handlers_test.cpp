// The handlers of the peer service, called by real clients from their own loopback addresses.

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/ta_error.hpp"
#include "service/api/wire_ids.hpp"
#include "service_fixture.hpp"
#include "support/text_refusals.hpp"
#include "test_client.hpp"

namespace tavirin::service::api {
namespace {

// The high half of this id is zero, while peer_id below fills both 64-bit halves with different
// values, so a conversion that dropped or swapped the halves would fail the comparisons.
const DeviceId answering_id = 1000;
const DeviceId peer_id = absl::MakeUint128(2, 7);
// This has to stay equal to the default `from` of stub() and call_hello(), because the tests
// compare it with the address that the service records for a default call.
const auto caller_ip = asio::ip::make_address("127.0.0.2");

::api::HelloReq hello(DeviceId id, std::string name) {
    ::api::HelloReq request;
    request.set_name(std::move(name));
    *request.mutable_id() = id_to_proto(id);
    return request;
}

// gtest builds a new fixture for each TEST_F, so each test starts its own device and adds the
// peers it needs itself.
class HandlersTest : public ::testing::Test {
protected:
    testing::Device device{answering_id, "desk"};

    // `from` is the address the call comes from. The service takes the caller's address from the
    // connection, so a test plays another host by passing another loopback address.
    std::unique_ptr<::api::Api::Stub> stub(const std::string& from = "127.0.0.2") {
        return testing::stub_from(from, device.listener->address(), device.port());
    }
    grpc::Status call_hello(const ::api::HelloReq& request, ::api::HelloRep* reply,
                            const std::string& from = "127.0.0.2") {
        grpc::ClientContext context;
        return stub(from)->Hello(&context, request, reply);
    }
    std::vector<Peer> peers() const { return storage_peers_snapshot(*device.storage); }
};

// The whole peer list is compared after each call, so a second record left beside the updated one
// would fail the test just as a wrong name or address would. The id is the key here: the same id
// keeps one entry while its name and address change.
TEST_F(HandlersTest, HelloRegistersTheCallerAndAnswersWhoWeAre) {
    ::api::HelloRep reply;
    ASSERT_TRUE(call_hello(hello(peer_id, "laptop"), &reply).ok());
    EXPECT_EQ(reply.name(), "desk");
    EXPECT_EQ(id_from_proto(reply.id()), answering_id);
    EXPECT_EQ(peers(), (std::vector<Peer>{{peer_id, "laptop", caller_ip}}));

    // Again under a new name from a new address: the record follows.
    ASSERT_TRUE(call_hello(hello(peer_id, "laptop2"), &reply, "127.0.0.3").ok());
    EXPECT_EQ(peers(),
              (std::vector<Peer>{{peer_id, "laptop2", asio::ip::make_address("127.0.0.3")}}));
}

// Each refusal must leave the peer list as it was. The rows share one device, so a record added by
// one would still show in the count at the end.
TEST_F(HandlersTest, HelloRefusals) {
    ::api::HelloRep reply;
    struct Case {
        const char* name;
        ::api::HelloReq request;
        std::string message;  // plain text, or the packed error's text
    };
    // The last case needs the id (3, 3) in both places, among the api2 devices and in the peer
    // list. Being listed as a peer already doesn't let the Hello through.
    device.storage->restore_devices({Device{absl::MakeUint128(3, 3), "api2 device"}});
    ASSERT_TRUE(device.storage->add_peer_if_unknown(
        Peer{absl::MakeUint128(3, 3), "both", asio::ip::make_address("127.0.0.9")}));
    ::api::HelloReq no_id;
    // The id is a message field with presence: as mutable_id() is never called, the request
    // carries none at all, which differs from an id of zero.
    no_id.set_name("x");
    const Case cases[] = {
        {"no id", no_id, "api violation, no id"},
        {"our own id", hello(answering_id, "me"), "this is me"},
        {"listed and a known api2 device", hello(absl::MakeUint128(3, 3), "both"),
         "the peer is already connection with different connection type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const grpc::Status status = call_hello(c.request, &reply);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
        // error_from_status gives the text for both forms of refusal, so one comparison serves
        // each row.
        EXPECT_EQ(error_from_status(status).text(), c.message);
    }
    // The one entry left is "both", which the test added itself.
    EXPECT_EQ(peers().size(), 1u);
}

// A host that says Hello with made-up ids past the list's bound pushes out only its own: an
// honest Hello right after the flood is answered and listed, from another address or the same.
TEST(HelloFlood, AnHonestHelloRightAfterAFloodIsAnsweredAndListed) {
    // A small bound keeps the flood short: 3 * 8 = 24 Hellos with the distinct ids (0xF100D, 1) to
    // (0xF100D, 24). The first eight fill the list, and each of the other 16 is still answered
    // with OK although a record has to go for it.
    constexpr std::size_t cap = 8;
    testing::Device device{answering_id, "desk", true, nullptr, StorageLimits{.max_peers = cap}};
    const auto flooder = asio::ip::make_address("127.0.0.3");
    auto stub = testing::stub_from(flooder.to_string(), device.listener->address(), device.port());
    for (std::uint64_t i = 1; i <= 3 * cap; ++i) {
        grpc::ClientContext context;
        ::api::HelloRep reply;
        ASSERT_TRUE(stub->Hello(&context,
                                hello(absl::MakeUint128(0xF100D, i), std::string(300, 'f')), &reply)
                        .ok());
    }
    struct Case {
        const char* from;
        DeviceId id;
    };
    // The order matters. The first honest caller has an address of its own, the second shares the
    // flooder's, and the check after the loop looks whether the first is still listed once the
    // second has come in.
    for (const Case c : {Case{"127.0.0.2", peer_id}, Case{"127.0.0.3", absl::MakeUint128(9, 9)}}) {
        SCOPED_TRACE(c.from);
        auto honest = testing::stub_from(c.from, device.listener->address(), device.port());
        grpc::ClientContext context;
        ::api::HelloRep reply;
        const grpc::Status status = honest->Hello(&context, hello(c.id, "laptop"), &reply);
        EXPECT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(device.storage->peer_by_id(c.id),
                  (Peer{c.id, "laptop", asio::ip::make_address(c.from)}));
        // Exactly the bound, not just at most: each honest Hello pushes out one record and takes
        // its place.
        EXPECT_EQ(storage_peers_snapshot(*device.storage).size(), cap);
    }
    EXPECT_TRUE(device.storage->peer_by_id(peer_id)) << "the flooder's newest pushed out its own";
}

TEST_F(HandlersTest, ByeRemovesOnlyTheFirstPeerOfTheCallersAddress) {
    ASSERT_TRUE(device.storage->add_peer_if_unknown(Peer{1, "a", caller_ip}));
    ASSERT_TRUE(device.storage->add_peer_if_unknown(Peer{2, "b", caller_ip}));
    // A Bye from an address with no peer is still answered with OK and removes nothing, and so is
    // its repeat.
    for (int i = 0; i < 2; ++i) {
        grpc::ClientContext context;
        ::api::ByeRep reply;
        EXPECT_TRUE(stub("127.0.0.3")->Bye(&context, ::api::ByeReq(), &reply).ok());
    }
    EXPECT_EQ(peers().size(), 2u);
    grpc::ClientContext context;
    ::api::ByeRep reply;
    EXPECT_TRUE(stub()->Bye(&context, ::api::ByeReq(), &reply).ok());
    EXPECT_EQ(peers(), (std::vector<Peer>{{2, "b", caller_ip}}));
}

// The time stamp is checked first, then the presence of the id, then whether that id is listed at
// the caller's address. The first row lacks both fields and gets the ts error, which shows which
// check comes first.
TEST_F(HandlersTest, SendMessageChecksInOrder) {
    ASSERT_TRUE(device.storage->add_peer_if_unknown(Peer{peer_id, "laptop", caller_ip}));
    // An empty optional leaves its field unset in the request, so a row can leave out the id, the
    // ts or both.
    auto message = [](std::optional<DeviceId> id, std::optional<std::uint64_t> ts) {
        ::api::SendMessageReq request;
        if (id) *request.mutable_id() = id_to_proto(*id);
        if (ts) request.mutable_ts()->set_inner(*ts);
        request.set_text("hi");
        return request;
    };
    struct Case {
        const char* name;
        ::api::SendMessageReq request;
        std::string from;
        std::optional<std::string> error;  // none: accepted
    };
    // UINT64_MAX / 2 milliseconds is about 292 million years, a number that fits the field but no
    // calendar date. A listed id sent from another address gets the same answer as an unknown one.
    const Case cases[] = {
        {"neither ts nor id", message(std::nullopt, std::nullopt), "127.0.0.2",
         "api violation, invalid or missing ts"},
        {"ts outside the calendar", message(peer_id, UINT64_MAX / 2), "127.0.0.2",
         "api violation, invalid or missing ts"},
        {"no id", message(std::nullopt, 5000), "127.0.0.2", "api violation, no id"},
        {"unknown id", message(77, 5000), "127.0.0.2", "not connected"},
        {"listed id from another address", message(peer_id, 5000), "127.0.0.3", "not connected"},
        {"listed id from its own address", message(peer_id, 5000), "127.0.0.2", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        grpc::ClientContext context;
        ::api::SendMessageRep reply;
        const grpc::Status status = stub(c.from)->SendMessage(&context, c.request, &reply);
        if (c.error) {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
            EXPECT_EQ(error_from_status(status).text(), *c.error);
        } else {
            EXPECT_TRUE(status.ok()) << status.error_message();
        }
    }
    auto texts = device.storage->subscribe_texts();
    const TextList list = *texts.borrow_and_update();
    // Six messages were sent and one accepted, so a single record also shows that the refused ones
    // stored nothing.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].second.peer, peer_id);
    EXPECT_EQ(list[0].second.text, "hi");
    // The record keeps the sender's time of 5000 ms, not the time of arrival.
    EXPECT_EQ(list[0].second.ts.unix_millis(), 5000);
    EXPECT_EQ(list[0].second.direction, Direction::Incoming);
    EXPECT_EQ(list[0].second.delivery_status, DeliveryStatus::Delivered);
}

// The peer sends a text again when its answer was lost, also after the first copy went to the
// clipboard and was removed: it is answered, and neither stored nor shown again. Only the same
// peer, time and text is that text.
TEST_F(HandlersTest, SendMessageSentAgainAfterItsRecordWentIsAnsweredOnly) {
    // Differs from peer_id in the low half only, (2, 8) against (2, 7), so telling the two senders
    // apart takes the whole id.
    const DeviceId other_id = absl::MakeUint128(2, 8);
    const auto other_ip = asio::ip::make_address("127.0.0.3");
    ASSERT_TRUE(device.storage->add_peer_if_unknown(Peer{peer_id, "laptop", caller_ip}));
    ASSERT_TRUE(device.storage->add_peer_if_unknown(Peer{other_id, "phone", other_ip}));
    auto message = [](DeviceId id, std::uint64_t ts, std::string text) {
        ::api::SendMessageReq request;
        *request.mutable_id() = id_to_proto(id);
        request.mutable_ts()->set_inner(ts);
        request.set_text(std::move(text));
        return request;
    };
    // Takes a new subscription at each call and returns the list by value.
    auto texts = [&] { return device.storage->subscribe_texts().get(); };
    struct Case {
        const char* what;
        ::api::SendMessageReq request;
        std::string from;
        bool stored;
    };
    // The rows build on each other. The second and the last repeat the first, while the third
    // changes only the text and the fourth only the peer. The last comes after two other stored
    // texts, so remembering just the latest text would not be enough to recognise it.
    const Case cases[] = {
        {"first", message(peer_id, 5000, "hi"), "127.0.0.2", true},
        {"sent again", message(peer_id, 5000, "hi"), "127.0.0.2", false},
        {"another text at that time", message(peer_id, 5000, "ho"), "127.0.0.2", true},
        {"the same text from another peer", message(other_id, 5000, "hi"), "127.0.0.3", true},
        {"sent again once more", message(peer_id, 5000, "hi"), "127.0.0.2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        grpc::ClientContext context;
        ::api::SendMessageRep reply;
        const grpc::Status status = stub(c.from)->SendMessage(&context, c.request, &reply);
        EXPECT_TRUE(status.ok()) << status.error_message();
        // A copy, so remove_text in the loop below doesn't change the list being walked.
        const TextList now = texts();
        if (c.stored) {
            ASSERT_EQ(now.size(), 1u) << "stored once";
        } else {
            EXPECT_TRUE(now.empty()) << "the text sent again was stored again";
        }
        // Each copy goes to the clipboard and is removed before the next text comes.
        for (const auto& [id, text] : now) device.storage->remove_text(id);
    }
}

// Past the budget a text is refused for the moment; a text that costs more than an empty store
// takes is refused for good, and the answer says which.
TEST(SendMessageBudget, ARefusedTextIsToldWhetherItCanEverBeTaken) {
    testing::Device device{answering_id, "desk", true, nullptr,
                           test_support::one_small_text_a_share()};
    ASSERT_TRUE(device.storage->add_peer_if_unknown(Peer{peer_id, "laptop", caller_ip}));
    auto stub = testing::stub_from("127.0.0.2", device.listener->address(), device.port());
    std::uint64_t ts = 5000;
    // The cases share one device and nothing is removed between them, so their order counts: what
    // an accepted text takes from the budget is still taken when the next one comes.
    for (const auto& c : test_support::text_refusals()) {
        SCOPED_TRACE(c.what);
        ::api::SendMessageReq request;
        *request.mutable_id() = id_to_proto(peer_id);
        // Each its own time stamp: the same text at the same time is one sent again.
        request.mutable_ts()->set_inner(++ts);
        request.set_text(std::string(c.length, 'x'));
        grpc::ClientContext context;
        ::api::SendMessageRep reply;
        const grpc::Status status = stub->SendMessage(&context, request, &reply);
        if (c.error) {
            // Compares the whole error, not only its text as the tests above do.
            EXPECT_EQ(error_from_status(status), *c.error);
        } else {
            EXPECT_TRUE(status.ok()) << status.error_message();
        }
    }
}

TEST_F(HandlersTest, ResumeOutgoingFileLooksUpTheCallerAndTheTransfer) {
    // No peer here has the id 0, so finding peer_id in it later proves that the hook ran.
    DeviceId resumed_peer = 0;
    Uri resumed_uri;
    // The hook stands in for the real sending and writes to locals of the test by reference. The
    // checks at the end rely on the service answering only after the hook has run.
    device.service->resume_send = [&](DeviceId peer, Uri uri) -> asio::awaitable<Result<void>> {
        resumed_peer = peer;
        resumed_uri = std::move(uri);
        co_return Result<void>{};
    };
    auto resume = [&](const std::string& name, const std::string& from = "127.0.0.2") {
        grpc::ClientContext context;
        ::api::ResumeFileReq request;
        request.set_name(name);
        ::api::ResumeFileRep reply;
        return stub(from)->ResumeOutgoingFile(&context, request, &reply);
    };
    // The same call is made three times, and each gets one step further: first the caller isn't
    // listed, then it is but has no such transfer, and at last both are found.
    EXPECT_EQ(error_from_status(resume("a.txt")), TaError::user_friendly("not connected"));
    ASSERT_TRUE(device.storage->add_peer_if_unknown(Peer{peer_id, "laptop", caller_ip}));
    EXPECT_EQ(error_from_status(resume("a.txt")), TaError::user_friendly("not found"));
    // The peer and the name are what the request can be matched by; the uri comes from the record
    // alone, as the request doesn't carry it.
    OutgoingFile record;
    record.peer = peer_id;
    record.name = "a.txt";
    record.uri = Uri::from_path("/files/a.txt");
    device.storage->add_outgoing(record);
    EXPECT_TRUE(resume("a.txt").ok());
    EXPECT_EQ(resumed_peer, peer_id);
    EXPECT_EQ(resumed_uri, record.uri);
}

TEST_F(HandlersTest, UnknownPathsAreUnimplemented) {
    auto channel = testing::channel_from("127.0.0.2", device.listener->address(), device.port());
    // The generated stub can only call the methods of its service, while a generic one sends
    // whatever path it is given.
    grpc::GenericStub generic(channel);
    auto call = [&](const std::string& path) {
        grpc::ClientContext context;
        // An empty protobuf message serializes to zero bytes, so this is a valid ByeReq. The
        // buffer still holds one slice, so a message is sent, unlike in the next test.
        grpc::Slice empty("", 0);
        grpc::ByteBuffer request(&empty, 1);
        grpc::ByteBuffer reply;
        std::promise<grpc::Status> status;
        generic.UnaryCall(&context, path, grpc::StubOptions(), &request, &reply,
                          [&](grpc::Status s) { status.set_value(std::move(s)); });
        // Blocks until the callback has run, which keeps the context and both buffers alive for as
        // long as the call uses them.
        return status.get_future().get();
    };
    // In turn: a method in the wrong case, a trailing slash, no method name, and a known method
    // under another service. The path has to match exactly.
    for (const char* path : {"/api.Api/hello", "/api.Api/Bye/", "/api.Api/", "/cli.Cli/Bye"}) {
        EXPECT_EQ(call(path).error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    }
    // A query is no part of the path.
    EXPECT_TRUE(call("/api.Api/Bye?x=1").ok());
}

TEST_F(HandlersTest, AUnaryRequestWithoutAMessageIsRefused) {
    auto channel = testing::channel_from("127.0.0.2", device.listener->address(), device.port());
    grpc::GenericStub generic(channel);
    grpc::ClientContext context;
    std::promise<grpc::Status> status;
    // A unary call always sends its one message, so the test opens the same method as a
    // bidirectional stream, where the client may end its side without writing.
    struct Reactor : grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
        std::promise<grpc::Status>* done;
        // OnDone is the last call gRPC makes on a reactor. The test waits for it, so the reactor
        // and the context can live on the stack.
        void OnDone(const grpc::Status& s) override { done->set_value(s); }
    } reactor;
    reactor.done = &status;
    generic.PrepareBidiStreamingCall(&context, "/api.Api/Bye", grpc::StubOptions(), &reactor);
    // Ends the client's side with nothing written. Operations begun before StartCall are held back
    // until the call starts.
    reactor.StartWritesDone();
    reactor.StartCall();
    const grpc::Status got = status.get_future().get();
    EXPECT_EQ(got.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(got.error_message(), "Missing request message.");
}

}  // namespace
}  // namespace tavirin::service::api
