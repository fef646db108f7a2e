// The handlers of names and texts, answering a scripted peer, against a real Storage.
#include <gtest/gtest.h>

#include "api2/api2.hpp"
#include "backend/api2/storage_fixture.hpp"
#include "core/time.hpp"
#include "support/text_refusals.hpp"

namespace tavirin::api2::testing {
namespace {

Msg text_request(std::uint64_t id, std::optional<std::uint64_t> ts, std::string text) {
    Msg msg;
    msg.set_id(id);
    auto* req = msg.mutable_send_message_req();
    if (ts) req->mutable_ts()->set_inner(*ts);
    req->set_text(std::move(text));
    return msg;
}

class HandlersTest : public StorageApi2Test {
protected:
    void SetUp() override {
        storage->restore_devices({{device, "old name"}, {7, "bystander"}});
        peer = connect(device, "connected name");
    }

    std::string name_of(DeviceId id) { return storage->device_by_id(id)->name; }
    TextList texts() { return storage->subscribe_texts().get(); }

    Stream peer;
};

TEST_F(HandlersTest, SetNamePubRenamesOnlyItsDevice) {
    for (const char* name : {"new name", "", "second"}) {
        send(peer.writer, set_name(1, name));
        EXPECT_TRUE(wait_until([&] { return name_of(device) == name; })) << name;
    }
    EXPECT_EQ(name_of(7), "bystander");
}

TEST_F(HandlersTest, ClosePubChangesNothing) {
    Msg close;
    close.set_id(3);
    close.mutable_close_pub();
    send(peer.writer, close);
    send(peer.writer, set_name(4, "after close"));
    EXPECT_TRUE(wait_until([&] { return name_of(device) == "after close"; }));
    EXPECT_FALSE(connection_of(device)->is_closed());
}

TEST_F(HandlersTest, TextsAreStoredAndAcknowledgedUnderTheirOwnIds) {
    struct Case {
        const char* what;
        Msg request;
        bool answered;
    };
    const Case cases[] = {
        {"epoch", text_request(100, 0, "hello"), true},
        {"empty text", text_request(101, 1'700'000'000'123, ""), true},
        {"no ts", text_request(102, std::nullopt, "dropped"), false},
        {"ts beyond the calendar", text_request(103, 0x7FFF'FFFF'FFFF'FFFF, "dropped"), false},
        {"the same text again", text_request(104, 0, "hello"), true},
    };
    for (const auto& c : cases) send(peer.writer, c.request);
    // Answers come in request order; a request without one leaves no gap behind.
    for (const auto& c : cases) {
        if (!c.answered) continue;
        auto got = recv_within(peer.reader);
        ASSERT_TRUE(got && *got) << c.what;
        EXPECT_EQ((*got)->id(), c.request.id()) << c.what;
        EXPECT_EQ((*got)->inner_case(), Msg::kSendMessageRep) << c.what;
    }

    auto stored = texts();
    std::sort(stored.begin(), stored.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_EQ(stored.size(), 2u) << "the same text again is held once";
    const TextMessage expected_first{.peer = device,
                                     .ts = UtcTime(),
                                     .direction = Direction::Incoming,
                                     .text = "hello",
                                     .copied = false,
                                     .delivery_status = DeliveryStatus::Delivered};
    EXPECT_EQ(stored[0], (TextEntry{1, expected_first}));
    EXPECT_EQ(stored[1].second.text, "");
    EXPECT_EQ(stored[1].second.ts, millis_to_utc(1'700'000'000'123).value())
        << "the sender's time, not the arrival";
}

// The peer sends a text again, with its time stamp, when the answer did not come: the copy is
// answered as received, and neither stored nor put on the clipboard again. Any other text is
// stored, however much it shares with one held.
TEST_F(HandlersTest, ATextSentAgainIsAnsweredAndHeldOnce) {
    constexpr std::uint64_t ts = 1'700'000'000'000;
    const std::string long_text(1 << 20, 'l');
    send(peer.writer, text_request(1, ts, long_text));
    ASSERT_TRUE(recv_within(peer.reader));
    ASSERT_EQ(texts().size(), 1u);
    const RecordId held = texts().front().first;
    storage->mark_text_copied(held);
    Stream bystander = connect(7, "bystander");

    struct Case {
        const char* what;
        Stream* from;
        Msg request;
        bool stored;
    };
    Case cases[] = {
        {"sent again", &peer, text_request(2, ts, long_text), false},
        {"another time stamp", &peer, text_request(3, ts + 1, long_text), true},
        {"another text at that time", &peer, text_request(4, ts, long_text + "!"), true},
        {"the same from another device", &bystander, text_request(5, ts, long_text), true},
        {"sent again once more", &peer, text_request(6, ts, long_text), false},
    };
    std::size_t expected = 1;
    for (auto& c : cases) {
        send(c.from->writer, c.request);
        auto got = recv_within(c.from->reader);
        ASSERT_TRUE(got && *got) << c.what;
        EXPECT_EQ((*got)->id(), c.request.id()) << c.what;
        EXPECT_EQ((*got)->inner_case(), Msg::kSendMessageRep) << c.what;
        if (c.stored) ++expected;
        EXPECT_EQ(texts().size(), expected) << c.what;
    }
    // The text held first is as it was: copied once, never to be copied again.
    const TextList first = storage->text_by_id(held);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first.front().second.copied);
    EXPECT_EQ(first.front().second.text, long_text);
}

// The first copy went to the clipboard and was removed 7 s later; the sender, whose answer was
// lost, sends the text again after that: it is answered, and neither stored nor shown again.
TEST_F(HandlersTest, ATextSentAgainAfterItsRecordWentIsAnsweredOnly) {
    constexpr std::uint64_t ts = 1'700'000'000'000;
    send(peer.writer, text_request(1, ts, "only once"));
    ASSERT_TRUE(recv_within(peer.reader));
    ASSERT_EQ(texts().size(), 1u);
    storage->remove_text(texts().front().first);

    send(peer.writer, text_request(2, ts, "only once"));
    auto got = recv_within(peer.reader);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->id(), 2u);
    EXPECT_EQ((*got)->inner_case(), Msg::kSendMessageRep);
    EXPECT_TRUE(texts().empty()) << "the text sent again was stored again";
}

TEST_F(HandlersTest, TextForAnUnknownDeviceOrWithoutStorageIsRefused) {
    struct Case {
        const char* what;
        std::shared_ptr<Api2> record;
        TaError error;
    };
    const Case cases[] = {
        {"unknown device", Api2::create(rt(), storage, 9), TaError::user_friendly("not connected")},
        {"no storage", Api2::create(rt(), {}, device),
         TaError::other("no storage instance, probably shutting down")},
    };
    for (const auto& c : cases) {
        auto [ours, theirs] = tcp_pair();
        auto connection = c.record->attach({make_stream(ours), loopback});
        Stream other = make_stream(theirs);
        send(other.writer, text_request(5, 0, "hi"));
        auto got = recv_within(other.reader);
        ASSERT_TRUE(got && *got) << c.what;
        EXPECT_EQ((*got)->id(), 5u);
        ASSERT_EQ((*got)->inner_case(), Msg::kError) << c.what;
        EXPECT_EQ(error_from_proto((*got)->error()), c.error) << c.what;
    }
    EXPECT_TRUE(texts().empty());
}

// Past the budget a text is refused for the moment; a text that costs more than an empty store
// takes is refused for good, and the answer says which.
TEST_F(HandlersTest, ARefusedTextIsToldWhetherItCanEverBeTaken) {
    auto small = std::make_shared<Storage>(async::Signal(), std::make_shared<fakes::FakeOs>(),
                                           test_support::one_small_text_a_share());
    small->set_api2_link(make_link(rt(), small));
    small->restore_devices({{device, "peer"}});
    auto record = Api2::create(rt(), small, device);
    auto [ours, theirs] = tcp_pair();
    auto connection = record->attach({make_stream(ours), loopback});
    Stream other = make_stream(theirs);
    std::uint64_t id = 10;
    for (const auto& c : test_support::text_refusals()) {
        SCOPED_TRACE(c.what);
        // Each its own time stamp: the same text at the same time is one sent again.
        ++id;
        send(other.writer, text_request(id, id, std::string(c.length, 'x')));
        auto got = recv_within(other.reader);
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->id(), id);
        if (c.error) {
            ASSERT_EQ((*got)->inner_case(), Msg::kError);
            EXPECT_EQ(error_from_proto((*got)->error()), *c.error);
        } else {
            EXPECT_EQ((*got)->inner_case(), Msg::kSendMessageRep);
        }
    }
}

}  // namespace
}  // namespace tavirin::api2::testing
