/*
 * Runs a KeptStream against the fake server's NameStateFlow and checks when it opens the call
 * again and when it stops. Each test scripts the server before keep() starts a stream, then waits
 * for what the handlers put into `seen` and `ends`. The server's call count tells a reopened
 * stream from one left alone. A failure leads to a new call, while a refusal or the back end's end
 * is reported once and is final.
 */
#include "rpc/kept_stream.hpp"

#include <optional>
#include <string>
#include <vector>

#include "frontend/support/rpc_fixture.hpp"

namespace tavirin::rpc::testing {
namespace {

using test::message_ptr;

cli::NameRep name_rep(const std::string& text) {
    cli::NameRep rep;
    rep.set_name(text);
    return rep;
}

class KeptStreamTest : public RpcTest {
protected:
    std::unique_ptr<KeptStream> keep() {
        // The handlers write to the fixture's vectors, so a test holds the result in a local
        // variable, which goes before the fixture does.
        auto kept = std::make_unique<KeptStream>(
            "name", [this] { return rpc->name_state_flow(); },
            [this](const QVariant& msg) {
                seen.push_back(qvariant_cast<cli::NameRep>(msg).name());
            },
            [this](StreamEnd end) { ends.push_back(end); });
        kept->start();
        return kept;
    }

    std::vector<std::string> seen;
    std::vector<StreamEnd> ends;
};

TEST_F(KeptStreamTest, AFailedStreamIsOpenedAgainAndItsStateComesAnew) {
    server.open_with("NameStateFlow", {message_ptr(name_rep("first"))});
    auto kept = keep();
    ASSERT_TRUE(wait_gui([&] { return seen.size() == 1; }));
    ASSERT_TRUE(server.wait_for_open_streams("NameStateFlow", 1));
    // Scripted before the failure: the new call may come as soon as the old one ends, and must
    // find "again" rather than "first".
    server.open_with("NameStateFlow", {message_ptr(name_rep("again"))});
    server.end_streams("NameStateFlow",
                       grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too large"));
    ASSERT_TRUE(wait_gui([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "again"}));
    EXPECT_EQ(server.calls("NameStateFlow"), 2u);
    EXPECT_TRUE(ends.empty());

    // The back end going ends it for good.
    server.end_streams("NameStateFlow");
    ASSERT_TRUE(wait_gui([&] { return ends.size() == 1; }));
    EXPECT_EQ(ends[0], StreamEnd::backend_gone);
    // Twice the pause leaves time for a wrong third call to show up in the count.
    QTest::qWait(2 * KeptStream::reopen_pause.count());
    EXPECT_EQ(server.calls("NameStateFlow"), 2u);
}

TEST_F(KeptStreamTest, ARefusalIsNotAskedAgainAndDroppingCancels) {
    server.refuse("NameStateFlow", test::user_friendly("no"));
    {
        auto kept = keep();
        ASSERT_TRUE(wait_gui([&] { return ends.size() == 1; }));
        EXPECT_EQ(ends[0], StreamEnd::refused);
    }
    EXPECT_EQ(server.calls("NameStateFlow"), 1u);

    server.open_with("NameStateFlow", {message_ptr(name_rep("x"))});
    {
        auto kept = keep();
        ASSERT_TRUE(server.wait_for_open_streams("NameStateFlow", 1));
    }
    EXPECT_TRUE(server.wait_for_cancelled("NameStateFlow", 1));
}

}  // namespace
}  // namespace tavirin::rpc::testing
