// hello_peer against stub peers: what it sends, and every way it comes back empty.

#include "service/api/hello_peer.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "run_async.hpp"
#include "service/api/wire_ids.hpp"
#include "silent_listeners.hpp"
#include "stub_peer.hpp"

namespace tavirin::service::api {
namespace {

// The halves differ, so the checks of high() and low() below would notice if they were swapped or
// dropped.
const DeviceId own_id = absl::MakeUint128(1, 5);

struct HelloCase {
    const char* name;
    testing::StubPeer::HelloFn answer;
    std::optional<HelloAnswer> expected;
    // How many log lines the case may leave. The test compares it with the count of all lines too,
    // so a zero means that nothing at all is logged.
    std::size_t no_id_lines = 0;
};

TEST(HelloPeer, AnswersOfThePeer) {
    const DeviceId peer_id = absl::MakeUint128(7, 9);
    // An empty name is still an answer, but a missing id, an error status or our own id gives
    // none. Of these, only the missing id is logged.
    const HelloCase cases[] = {
        {"id and name",
         [&](const auto&, ::api::HelloRep* rep) {
             *rep->mutable_id() = id_to_proto(peer_id);
             rep->set_name("desk");
             return grpc::Status::OK;
         },
         HelloAnswer{peer_id, "desk"}},
        {"empty name",
         [&](const auto&, ::api::HelloRep* rep) {
             *rep->mutable_id() = id_to_proto(peer_id);
             return grpc::Status::OK;
         },
         HelloAnswer{peer_id, ""}},
        {"no id",
         [](const auto&, ::api::HelloRep* rep) {
             rep->set_name("desk");
             return grpc::Status::OK;
         },
         std::nullopt, 1},
        {"error status",
         [](const auto&, ::api::HelloRep*) {
             return grpc::Status(grpc::StatusCode::UNKNOWN, "this is me");
         },
         std::nullopt},
        {"our own id",
         [](const auto&, ::api::HelloRep* rep) {
             *rep->mutable_id() = id_to_proto(own_id);
             return grpc::Status::OK;
         },
         std::nullopt},
    };
    asio::thread_pool pool(2);
    for (const HelloCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the counts start from zero.
        testing::LogCapture log;
        testing::StubPeer peer;
        peer.on_hello = c.answer;
        const auto answer =
            testing::run(pool, hello_peer(own_id, "me", peer.address(), peer.port()));
        EXPECT_EQ(answer, c.expected);
        EXPECT_EQ(log.count("no id in reply from 127.0.0.1"), c.no_id_lines);
        EXPECT_EQ(log.lines().size(), c.no_id_lines);
        // One request even when the answer is an error: hello_peer doesn't try again. The ASSERT
        // also guards the indexing below.
        ASSERT_EQ(peer.hellos().size(), 1u);
        EXPECT_EQ(peer.hellos()[0].name(), "me");
        EXPECT_EQ(peer.hellos()[0].id().high(), 1u);
        EXPECT_EQ(peer.hellos()[0].id().low(), 5u);
    }
    pool.join();
}

TEST(HelloPeer, NothingFromAClosedPortOrAMutePeer) {
    asio::thread_pool pool(2);
    testing::LogCapture log;
    std::uint16_t closed_port = 0;
    {
        // The probe finds a free port and gives it up at the end of this block, so nothing listens
        // there when the number is used.
        testing::SilentListeners probe({"127.0.0.1"});
        closed_port = probe.port();
    }
    EXPECT_EQ(testing::run(
                  pool, hello_peer(own_id, "me", asio::ip::make_address("127.0.0.1"), closed_port)),
              std::nullopt);

    // Takes the connection, never speaks HTTP/2: given up after the connect bound.
    testing::SilentListeners mute({"127.0.0.1"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::run(
                  pool, hello_peer(own_id, "me", asio::ip::make_address("127.0.0.1"), mute.port())),
              std::nullopt);
    // The five seconds are slack for a busy machine. Without a bound of its own, the call to the
    // mute listener would not end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, hello_timeout + std::chrono::seconds(5));
    // Neither failure leaves a line, unlike a reply without an id.
    EXPECT_TRUE(log.lines().empty());
    pool.join();
}

}  // namespace
}  // namespace tavirin::service::api
