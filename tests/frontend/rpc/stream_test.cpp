/*
 * Tests the streams of Rpc against scripted server flows: which messages arrive, in which order,
 * and how a stream ends. A test sets up the flow with open_with() or refuse(), starts the stream,
 * and then pushes further states or ends the flow from the server's side. Because a state that the
 * GUI thread has not yet taken gives way to a newer one, the tests compare what arrived as an
 * ordered selection of what was sent, ending with the last. Other tests drop the stream early and
 * check that the server sees the call cancelled.
 */
#include "rpc/stream.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "frontend/support/rpc_fixture.hpp"

namespace tavirin::rpc::testing {
namespace {

using test::message_ptr;
using StreamEnd = test::FakeCliServer::StreamEnd;

cli::NameRep name(const std::string& text) {
    cli::NameRep rep;
    rep.set_name(text);
    return rep;
}

// Takes the names out of the variants. A variant of another type would give an empty name rather
// than an error.
std::vector<std::string> names(const StreamOutcome& out) {
    std::vector<std::string> all;
    for (const auto& msg : out.messages) all.push_back(qvariant_cast<cli::NameRep>(msg).name());
    return all;
}

TEST_F(RpcTest, EveryOpenerReachesItsStreamAndDeliversItsMessageType) {
    struct Case {
        std::function<std::shared_ptr<Stream>(Rpc&)> open;
        const char* method;
        const char* message_type;
        test::MessagePtr first;
    };
    const Case cases[] = {
        {[](Rpc& r) { return r.name_state_flow(); }, "NameStateFlow", "cli::NameRep",
         message_ptr(cli::NameRep())},
        {[](Rpc& r) { return r.network_interface_state_flow(); }, "NetworkInterfaceStateFlow",
         "cli::NetworkInterfaceRep", message_ptr(cli::NetworkInterfaceRep())},
        {[](Rpc& r) { return r.network_interfaces_state_flow(); }, "NetworkInterfacesStateFlow",
         "cli::NetworkInterfacesRep", message_ptr(cli::NetworkInterfacesRep())},
        {[](Rpc& r) { return r.peers_state_flow(); }, "PeersStateFlow", "cli::PeersRep",
         message_ptr(cli::PeersRep())},
    };
    for (const auto& c : cases) {
        // The flow ends right after its first message, so the wait for finished also covers the
        // delivery of that message.
        server.open_with(c.method, {c.first}, StreamEnd::finish);
        auto out = run(c.open(*rpc));
        ASSERT_TRUE(wait_gui([&] { return out->finished == 1; })) << c.method;
        ASSERT_EQ(out->messages.size(), 1u) << c.method;
        EXPECT_STREQ(out->messages[0].metaType().name(), c.message_type) << c.method;
    }
}

// Whether `got` holds some of `sent` in their order, ending with the last: a stream drops a
// state for the next one only while the GUI thread has not taken it.
::testing::AssertionResult newest_in_order(const std::vector<std::string>& got,
                                           const std::vector<std::string>& sent) {
    // Checked first because back() needs a non-empty list, and because the newest state must not
    // be the one that is dropped.
    if (got.empty() || got.back() != sent.back())
        return ::testing::AssertionFailure() << "the last message sent did not come last";
    auto at = sent.begin();
    for (const auto& name : got) {
        // Searches only from behind the previous match. With first, second, third sent, a result
        // of first, third passes: the search goes on from index 1 and finds index 2. A result of
        // first, first, third fails, since the second search no longer sees index 0.
        at = std::find(at, sent.end(), name);
        if (at == sent.end())
            return ::testing::AssertionFailure() << "\"" << name << "\" out of order or twice";
        // Steps past the match, which is what makes a repeated name fail.
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// "name 0", "name 1", ... as the stream's first messages, with their names in `sent`.
std::vector<test::MessagePtr> numbered_names(int count, std::vector<std::string>& sent) {
    std::vector<test::MessagePtr> first;
    for (int i = 0; i < count; ++i) {
        // Appends to `sent` and does not clear it, so callers pass an empty list.
        sent.push_back("name " + std::to_string(i));
        first.push_back(message_ptr(name(sent.back())));
    }
    return first;
}

TEST_F(RpcTest, StreamDeliversMessagesInOrderThenFinishedOnce) {
    std::vector<std::string> expected;
    const auto first = numbered_names(50, expected);
    server.open_with("NameStateFlow", first, StreamEnd::finish);
    std::weak_ptr<Stream> gone;
    auto out = run(rpc->name_state_flow(), &gone);
    // Gone means finished was delivered and every connection cut.
    ASSERT_TRUE(wait_gui([&] { return gone.expired(); }));
    // Fewer than 50 may arrive, depending on how quickly this thread takes them, so the number is
    // not checked.
    EXPECT_TRUE(newest_in_order(names(*out), expected));
    EXPECT_EQ(out->finished, 1);
    EXPECT_EQ(out->late, 0);
}

TEST_F(RpcTest, StatesTheWindowHasNotTakenAreDroppedForTheNewest) {
    std::vector<std::string> sent;
    const auto first = numbered_names(200, sent);
    server.open_with("NameStateFlow", first, StreamEnd::finish);
    auto stream = rpc->name_state_flow();
    // Watches the stream without keeping it alive; the handlers below hold the strong references.
    std::weak_ptr<Stream> gone = stream;
    auto out = std::make_shared<StreamOutcome>();
    // The window is busy with the first state until the back end has sent them all and ended.
    QObject::connect(stream.get(), &Stream::message, [this, stream, out](const QVariant& msg) {
        // Blocks the GUI thread inside the first delivery only. Meanwhile the remaining states
        // reach the client, where each can replace the one before it.
        if (out->messages.empty()) {
            server.wait_until([&] { return server.open_streams("NameStateFlow") == 0; });
        }
        // A message that follows finished would be out of order, so it is counted apart.
        if (out->finished) ++out->late;
        out->messages.push_back(msg);
    });
    QObject::connect(stream.get(), &Stream::finished, [stream, out] { ++out->finished; });
    stream->start();
    // Drops this function's own reference. The stream now lives through its handlers and is gone
    // once their connections are cut.
    stream.reset();
    ASSERT_TRUE(wait_gui([&] { return gone.expired(); }));
    const auto got = names(*out);
    EXPECT_TRUE(newest_in_order(got, sent));
    // Of 200 states at most 99 may arrive. Without dropping all 200 would, so the bound leaves
    // ample room for timing.
    EXPECT_LT(got.size(), sent.size() / 2);
    EXPECT_EQ(out->finished, 1);
    EXPECT_EQ(out->late, 0);
}

TEST_F(RpcTest, StateFlowSendsTheCurrentValueThenEachChangeWithoutEnding) {
    server.open_with("NameStateFlow", {message_ptr(name("first"))});
    auto out = run(rpc->name_state_flow());
    ASSERT_TRUE(wait_gui([&] { return out->messages.size() == 1; }));
    // Waits until the server counts the stream as open, so that the pushes have a stream to go to.
    ASSERT_TRUE(server.wait_for_open_streams("NameStateFlow", 1));
    server.push("NameStateFlow", name("second"));
    server.push("NameStateFlow", name("third"));
    ASSERT_TRUE(wait_gui([&] { return names(*out).back() == "third"; }));
    // "second" may be missing when "third" overtakes it, so only the order and the last name are
    // certain.
    EXPECT_TRUE(newest_in_order(names(*out), {"first", "second", "third"}));
    // "first" cannot be dropped: it had been delivered before anything else was pushed.
    EXPECT_EQ(names(*out).front(), "first");
    EXPECT_EQ(out->finished, 0);
    // When the back end stops, the stream ends.
    server.end_streams("NameStateFlow");
    ASSERT_TRUE(wait_gui([&] { return out->finished == 1; }));
    EXPECT_EQ(names(*out).back(), "third");
}

TEST_F(RpcTest, MessagesAboveGrpcsDefaultLimitArrive) {
    // A chat of large texts, or a name before the back end capped names, is far above gRPC's
    // 4 MiB default; the channel carries only our own back end's messages.
    const std::size_t large = std::size_t{5} << 20;
    server.open_with("NameStateFlow",
                     {message_ptr(name("small")), message_ptr(name(std::string(large, 'x')))});
    auto out = run(rpc->name_state_flow());
    ASSERT_TRUE(
        wait_gui([&] { return !out->messages.empty() && names(*out).back().size() == large; }));
    // The stream goes on after it.
    server.push("NameStateFlow", name("after"));
    server.end_streams("NameStateFlow");
    ASSERT_TRUE(wait_gui([&] { return out->finished == 1; }));
    EXPECT_EQ(names(*out).back(), "after");
    EXPECT_EQ(out->late, 0);
}

TEST_F(RpcTest, TheEndOfAStreamTellsTheBackEndGoneFromARefusalAndAFailure) {
    struct Case {
        const char* how;
        std::function<void()> end;
        // Written with rpc:: because the alias at the top of the file makes plain StreamEnd mean
        // the fake server's type.
        rpc::StreamEnd expected;
    };
    auto ending = [this](grpc::Status status) {
        // Builds the step that ends the flow but does not run it. The status is captured by value,
        // since the parameter is gone by the time a row's `end` is called.
        return [this, status] {
            ASSERT_TRUE(server.wait_for_open_streams("PeersStateFlow", 1));
            server.end_streams("PeersStateFlow", status);
        };
    };
    const Case cases[] = {
        {"ended by the back end", ending(grpc::Status::OK), rpc::StreamEnd::backend_gone},
        {"cancelled by the server", ending(grpc::Status::CANCELLED), rpc::StreamEnd::backend_gone},
        {"connection gone", ending(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")),
         rpc::StreamEnd::backend_gone},
        {"the back end's failure form", ending(test::error_status(test::user_friendly("no"))),
         rpc::StreamEnd::refused},
        {"too large", ending(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "large")),
         rpc::StreamEnd::failed},
        {"internal", ending(grpc::Status(grpc::StatusCode::INTERNAL, "broken")),
         rpc::StreamEnd::failed},
    };
    for (const auto& c : cases) {
        server.open_with("PeersStateFlow", {});
        // Kept in a variable of its own, because end() is read after the stream has finished.
        auto stream = rpc->peers_state_flow();
        auto out = run(stream);
        c.end();
        ASSERT_TRUE(wait_gui([&] { return out->finished == 1; })) << c.how;
        EXPECT_EQ(stream->end(), c.expected) << c.how;
        // The next row waits for one open stream; one left over from this row would satisfy that
        // wait too early.
        ASSERT_TRUE(server.wait_until([&] { return server.open_streams("PeersStateFlow") == 0; }));
    }
}

TEST_F(RpcTest, RefusedChatStreamOnlyFinishes) {
    server.refuse("ChatStateFlow", test::user_friendly("no such peer"));
    cli::ChatReq req;
    req.mutable_deviceid()->set_low(9);
    // The context has to outlive the call made with it, so it is moved into the Stream together
    // with the reader.
    auto context = std::make_unique<grpc::ClientContext>();
    auto reader = rpc->stub().ChatStateFlow(context.get(), req);
    std::weak_ptr<Stream> gone;
    auto out = run(Stream::make<cli::ChatRep>(rpc, std::move(context), std::move(reader)), &gone);
    ASSERT_TRUE(wait_gui([&] { return gone.expired(); }));
    EXPECT_EQ(out->finished, 1);
    EXPECT_TRUE(out->messages.empty());
    const auto seen = server.requests_of<cli::ChatReq>("ChatStateFlow");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].deviceid().low(), 9u);
}

TEST_F(RpcTest, StreamDroppedWhileReadingCancelsPromptlyAndEmitsNothing) {
    server.open_with("PeersStateFlow", {message_ptr(cli::PeersRep())});
    int emitted = 0;
    {
        auto stream = rpc->peers_state_flow();
        QObject::connect(stream.get(), &Stream::message, [&] { ++emitted; });
        QObject::connect(stream.get(), &Stream::finished, [&] { ++emitted; });
        stream->start();
        // Waits without asking for a message: the handlers must not have run before the drop, or
        // the count of 0 would fail.
        ASSERT_TRUE(server.wait_for_open_streams("PeersStateFlow", 1));
        // The reader thread now waits in Read for the next change.
    }
    EXPECT_TRUE(server.wait_for_cancelled("PeersStateFlow", 1));
    // The reader may have queued the first state before the drop; running the events shows that it
    // is not delivered.
    QCoreApplication::processEvents();
    EXPECT_EQ(emitted, 0);
}

TEST_F(RpcTest, StreamDroppedWithoutStartCancelsItsCall) {
    server.open_with("NameStateFlow", {message_ptr(name("x"))});
    auto stream = rpc->name_state_flow();
    // The call is open although start() was never called: unlike a Reply, a stream reaches the
    // server when it is created.
    ASSERT_TRUE(server.wait_for_open_streams("NameStateFlow", 1));
    stream.reset();
    EXPECT_TRUE(server.wait_for_cancelled("NameStateFlow", 1));
    // Cancelling must also let the server's handler return, not merely be noticed by it.
    EXPECT_TRUE(server.wait_until([&] { return server.open_streams("NameStateFlow") == 0; }));
}

TEST(MoveOnlyFunction, CopiesShareOneCallable) {
    auto counter = std::make_unique<int>(0);
    // The lambda owns a unique_ptr and so cannot be copied itself, yet the wrapper around it can.
    MoveOnlyFunction<int> f = [c = std::move(counter)] { return ++*c; };
    auto g = f;
    EXPECT_EQ(f(), 1);
    // Gives 2 and not 1, because g counts on in the same integer that f has already raised.
    EXPECT_EQ(g(), 2);
    EXPECT_FALSE(MoveOnlyFunction<int>());
}

}  // namespace
}  // namespace tavirin::rpc::testing
