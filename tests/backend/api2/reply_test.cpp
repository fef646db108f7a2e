// Tying answers to requests, with a scripted peer on the other end of a live connection.
#include "api2/reply.hpp"

#include <gtest/gtest.h>

#include "api2/api2.hpp"
#include "api2/message_id.hpp"
#include "backend/api2/api2_fixture.hpp"

namespace tavirin::api2::testing {
namespace {

using namespace std::chrono_literals;

Msg text_answer(std::uint64_t id) {
    Msg msg;
    msg.set_id(id);
    msg.mutable_send_message_rep();
    return msg;
}

Msg text_request() {
    Msg msg;
    msg.mutable_send_message_req()->mutable_ts()->set_inner(1);
    msg.mutable_send_message_req()->set_text("hi");
    return msg;
}

class ReplyTest : public Api2Test {
protected:
    void SetUp() override {
        auto [sa, sb] = tcp_pair();
        connection = record->attach({make_stream(sa), loopback});
        peer = make_stream(sb);
    }

    std::optional<Msg> wait(ReplyStream& replies, std::chrono::milliseconds limit = 30s) {
        return run(wait_answer(replies, {Msg::kSendMessageRep}, connection->closed(), limit));
    }
    // Waits until the record has published a message that the peer sent.
    void delivered(MsgInbox& probe) { ASSERT_TRUE(next_within(probe)); }

    std::shared_ptr<Api2> record = Api2::create(rt(), {}, 1);
    std::shared_ptr<Api2Connection> connection;
    Stream peer;
};

TEST_F(ReplyTest, AnswerThatArrivedBeforeTheWaitIsTaken) {
    const std::uint64_t id = next_message_id();
    auto replies = record->subscribe_stream(id);
    auto probe = record->subscribe();
    send(peer.writer, text_answer(id));
    delivered(probe);
    auto answer = wait(replies);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id(), id);
    EXPECT_EQ(answer->inner_case(), Msg::kSendMessageRep);
}

TEST_F(ReplyTest, OnlyItsOwnKindsOrAnErrorWithItsIdAnswer) {
    const std::uint64_t id = next_message_id();
    struct Case {
        const char* what;
        Msg last;
    };
    Msg error = text_answer(id);
    error.mutable_error()->set_user_friendly("not connected");
    for (const auto& c : {Case{"expected kind", text_answer(id)}, Case{"error", error}}) {
        auto replies = record->subscribe_stream(id);
        // The peer counts its own ids: a publication of its own may carry ours.
        send(peer.writer, set_name(id, "same id, another kind"));
        Msg bare;
        bare.set_id(id);
        send(peer.writer, bare);                 // the id without an inner
        send(peer.writer, text_answer(id + 1));  // the right kind, another id
        send(peer.writer, c.last);
        auto answer = wait(replies);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->inner_case(), c.last.inner_case()) << c.what;
    }
}

TEST_F(ReplyTest, RequestGetsItsAnswer) {
    auto asking = async::spawn(
        rt(), request(*record, text_request(), {Msg::kSendMessageRep}, connection->closed()));
    auto got = recv_within(peer.reader);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->inner_case(), Msg::kSendMessageReq);
    send(peer.writer, text_answer((*got)->id()));
    auto answer = asking.wait().value();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id(), (*got)->id());
}

TEST_F(ReplyTest, ClosedConnectionEndsTheWait) {
    auto asking = async::spawn(
        rt(), request(*record, text_request(), {Msg::kSendMessageRep}, connection->closed()));
    ASSERT_TRUE(recv_within(peer.reader));
    peer = Stream();
    // Far below the 30 s limit: the close ends it.
    ASSERT_TRUE(wait_until([&] { return asking.is_finished(); }, 10s));
    EXPECT_FALSE(asking.wait().value());
    // A request on a connection that is already closed does not wait at all.
    EXPECT_FALSE(
        run(request(*record, text_request(), {Msg::kSendMessageRep}, connection->closed())));
}

TEST_F(ReplyTest, AnswerRightBeforeTheCloseIsStillTaken) {
    const std::uint64_t id = next_message_id();
    auto replies = record->subscribe_stream(id);
    send(peer.writer, text_answer(id));
    peer = Stream();
    ASSERT_TRUE(wait_until([&] { return connection->is_closed(); }));
    EXPECT_TRUE(wait(replies));
}

TEST_F(ReplyTest, SilentPeerEndsTheWaitAtTheLimit) {
    auto replies = record->subscribe_stream(next_message_id());
    EXPECT_FALSE(wait(replies, 50ms));
}

}  // namespace
}  // namespace tavirin::api2::testing
