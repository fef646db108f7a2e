/*
 * Drives the unary calls of Rpc through a fake server and checks how a Reply ends. A test scripts
 * the server's answer, starts the call with run(), and waits until the outcome has its signal or
 * the weak pointer to the Reply has expired. Waiting for expiry is the stronger check, since a
 * Reply that is gone can emit nothing more. The later tests drop a Reply before its answer, or
 * hold the answer back, to see that the call is cancelled or stays silent until then.
 */
#include "rpc/reply.hpp"

#include <functional>
#include <string>

#include "frontend/support/rpc_fixture.hpp"

namespace tavirin::rpc::testing {
namespace {

using test::user_friendly;

TEST_F(RpcTest, EveryUnaryMethodReachesItsCallAndDeliversItsReplyType) {
    struct Case {
        std::function<std::shared_ptr<Reply>(Rpc&)> call;
        const char* method;
        const char* reply_type;
    };
    // Each row ties a method of Rpc to the server method it must reach and the meta-type name of
    // its answer. A row wired to a neighbour's call, such as pause to resume, fails on the type or
    // on the call count.
    const Case cases[] = {
        {[](Rpc& r) { return r.set_network_interface({}); }, "SetNetworkInterface",
         "cli::SetNetworkInterfaceRep"},
        {[](Rpc& r) { return r.pause_incoming_file({}); }, "PauseIncomingFile",
         "cli::PauseFileRep"},
        {[](Rpc& r) { return r.resume_incoming_file({}); }, "ResumeIncomingFile",
         "cli::ResumeFileRep"},
        {[](Rpc& r) { return r.remove_incoming_file({}); }, "RemoveIncomingFile",
         "cli::RemoveFileRep"},
        {[](Rpc& r) { return r.pause_outgoing_file({}); }, "PauseOutgoingFile",
         "cli::PauseFileRep"},
        {[](Rpc& r) { return r.resume_outgoing_file({}); }, "ResumeOutgoingFile",
         "cli::ResumeFileRep"},
        {[](Rpc& r) { return r.remove_outgoing_file({}); }, "RemoveOutgoingFile",
         "cli::RemoveFileRep"},
        {[](Rpc& r) { return r.send_file({}); }, "SendFile", "cli::SendFileRep"},
        {[](Rpc& r) { return r.send_text({}); }, "SendText", "cli::SendTextRep"},
        {[](Rpc& r) { return r.faq({}); }, "Faq", "cli::FaqRep"},
        {[](Rpc& r) { return r.downloads_dir({}); }, "DownloadsDir", "cli::DownloadsDirRep"},
        {[](Rpc& r) { return r.set_downloads_dir({}); }, "SetDownloadsDir", "voc::None"},
        {[](Rpc& r) { return r.set_name_is_asked({}); }, "SetNameIsAsked", "voc::Bool"},
        {[](Rpc& r) { return r.set_confirm_incoming_file_removal({}); },
         "SetConfirmIncomingFileRemoval", "voc::None"},
        {[](Rpc& r) { return r.confirm_incoming_file_removal({}); }, "ConfirmIncomingFileRemoval",
         "voc::Bool"},
    };
    for (const auto& c : cases) {
        auto out = run(c.call(*rpc));
        // Waits for either signal, so that a call that fails is reported by the checks below at
        // once rather than by a timeout.
        ASSERT_TRUE(wait_gui([&] { return out->finished + out->failed > 0; })) << c.method;
        EXPECT_EQ(out->finished, 1) << c.method;
        EXPECT_EQ(out->failed, 0) << c.method;
        EXPECT_STREQ(out->msg.metaType().name(), c.reply_type) << c.method;
        // Each server method occurs in one row only, so a count of 1 shows that this row's call
        // arrived, and arrived once.
        EXPECT_EQ(server.calls(c.method), 1u) << c.method;
    }
}

TEST_F(RpcTest, ReplyCarriesTheRequestAndTheAnswer) {
    cli::FaqRep faq;
    faq.set_html("<p>help</p>");
    server.answer("Faq", faq);
    cli::SendTextReq req;
    req.mutable_device_id()->set_low(42);
    req.set_text("hello");

    std::weak_ptr<Reply> faq_gone;
    auto faq_out = run(rpc->faq({}), &faq_gone);
    auto text_out = run(rpc->send_text(req));
    // The two calls run side by side and may end in either order, so both conditions are waited
    // for together.
    ASSERT_TRUE(wait_gui([&] { return faq_gone.expired() && text_out->finished == 1; }));
    EXPECT_EQ(faq_out->finished, 1);
    EXPECT_EQ(faq_out->failed, 0);
    EXPECT_EQ(qvariant_cast<cli::FaqRep>(faq_out->msg).html(), "<p>help</p>");
    const auto seen = server.requests_of<cli::SendTextReq>("SendText");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].device_id().low(), 42u);
    EXPECT_EQ(seen[0].text(), "hello");
}

TEST_F(RpcTest, EveryFailureEndsInExactlyOneFailed) {
    struct Case {
        grpc::Status status;
        TaError expected;
    };
    // Only the first row carries a text meant for the user. The others, including a transport
    // error with a message of its own, must come out as the default TaError, without that message.
    const Case cases[] = {
        {test::error_status(user_friendly("not connected")),
         TaError(UserFriendly{"not connected"})},
        // A kindless error and an empty status message both give Other with no text.
        {test::error_status(voc::TaError()), TaError()},
        {grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses"),
         TaError()},
        {grpc::Status(grpc::StatusCode::UNKNOWN, "Cg1ub3Q="), TaError()},
    };
    for (const auto& c : cases) {
        // Replaces the status of the previous row, so this has to come before the call is started.
        server.fail_with("SetNameIsAsked", c.status);
        std::weak_ptr<Reply> gone;
        auto out = run(rpc->set_name_is_asked({}), &gone);
        // Once the Reply is gone nothing more can arrive.
        ASSERT_TRUE(wait_gui([&] { return gone.expired(); })) << c.status.error_message();
        EXPECT_EQ(out->failed, 1) << c.status.error_message();
        EXPECT_EQ(out->finished, 0) << c.status.error_message();
        EXPECT_EQ(out->error, c.expected) << display(out->error);
    }
    // Queued failures name the type by its alias, which resolves to the registered type.
    EXPECT_EQ(QMetaType::fromName("TaError"), QMetaType::fromType<TaError>());
}

// Does without the fixture because the server has to be destroyed in the middle of the test.
TEST(Reply, TransportFailureWhenTheBackEndHasGone) {
    auto server = std::make_unique<test::FakeCliServer>();
    auto rpc = Rpc::create([&] { return server->port(); });
    // Stopped only after create() has connected; otherwise the test would meet the failed
    // connection at start-up instead of a failed call.
    server.reset();
    std::weak_ptr<Reply> gone;
    auto out = run(rpc->faq({}), &gone);
    ASSERT_TRUE(wait_gui([&] { return gone.expired(); }));
    EXPECT_EQ(out->failed, 1);
    EXPECT_EQ(out->finished, 0);
    EXPECT_EQ(out->error, TaError());
}

TEST_F(RpcTest, ReplyDroppedAfterStartCancelsItsCallAndEmitsNothing) {
    server.hold("SendFile");
    // Counts both signals together, since neither may come once the Reply has been dropped.
    int emitted = 0;
    {
        auto reply = rpc->send_file({});
        // Handlers that do not hold the Reply: the caller's reference is the only one.
        QObject::connect(reply.get(), &Reply::finished, [&] { ++emitted; });
        QObject::connect(reply.get(), &Reply::failed, [&] { ++emitted; });
        reply->start();
        // The call must have reached the server before the scope ends and drops the Reply, or
        // there might be nothing there to see cancelled.
        ASSERT_TRUE(server.wait_for_calls("SendFile", 1));
    }
    EXPECT_TRUE(server.wait_for_cancelled("SendFile", 1));
    // Runs what may already be queued for this thread; a signal left behind by the dropped Reply
    // would be counted here.
    QCoreApplication::processEvents();
    EXPECT_EQ(emitted, 0);
}

TEST_F(RpcTest, ReplyDroppedWithoutStartSendsNothing) {
    // The returned pointer is the only reference, so reset() destroys the Reply before start() was
    // called.
    rpc->faq({}).reset();
    rpc->send_text({}).reset();
    // A call that was never started never reaches the back end; a later one still works.
    auto out = run(rpc->faq({}));
    ASSERT_TRUE(wait_gui([&] { return out->finished == 1; }));
    // One call and not two: the count belongs to the later Reply, and the dropped one added
    // nothing.
    EXPECT_EQ(server.calls("Faq"), 1u);
    EXPECT_EQ(server.calls("SendText"), 0u);
}

TEST_F(RpcTest, HeldCallAnswersWhenReleased) {
    server.hold("SendFile");
    std::weak_ptr<Reply> gone;
    auto out = run(rpc->send_file({}), &gone);
    ASSERT_TRUE(server.wait_for_calls("SendFile", 1));
    // Gives a signal that came too early the chance to arrive before the check that there is none.
    QCoreApplication::processEvents();
    EXPECT_EQ(out->finished + out->failed, 0);
    // Set while the call is still held, so that the call finds this failure when it is released.
    server.fail("SendFile", user_friendly("peer refused"));
    server.release("SendFile");
    ASSERT_TRUE(wait_gui([&] { return gone.expired(); }));
    EXPECT_EQ(out->failed, 1);
    EXPECT_EQ(out->error, TaError(UserFriendly{"peer refused"}));
}

}  // namespace
}  // namespace tavirin::rpc::testing
