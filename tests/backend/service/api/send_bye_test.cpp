// The farewell: one Bye per peer, failures logged, and a bounded batch for mute peers.

#include "service/api/send_bye.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "log_capture.hpp"
#include "service/api/client_channel.hpp"
#include "silent_listeners.hpp"
#include "stub_peer.hpp"

namespace tavirin::service::api {
namespace {

// The farewells are children of the batch's task: the batch runs as a task of a runtime.
void run(async::Runtime& runtime, asio::awaitable<void> batch) {
    EXPECT_TRUE(async::block_on(runtime.handle(), std::move(batch)).ok());
}

Peer peer_at(const std::string& address, DeviceId id = 1) {
    return Peer{id, "p", asio::ip::make_address(address)};
}

TEST(SendBye, EmptyListEndsAtOnceWithoutALine) {
    async::Runtime runtime(async::RuntimeOptions{.workers = 2});
    testing::LogCapture log;
    run(runtime, send_bye_to_peers({}, 1));
    EXPECT_TRUE(log.lines().empty());
}

TEST(SendBye, EachPeerGetsOneByeAndFailuresAreLogged) {
    async::Runtime runtime(async::RuntimeOptions{.workers = 4});
    testing::LogCapture log;
    // Three peers that answer and one that refuses with a status, all on one port.
    testing::StubPeer first("127.0.0.11");
    testing::StubPeer second("127.0.0.12", first.port());
    testing::StubPeer third("127.0.0.13", first.port());
    testing::StubPeer failing("127.0.0.14", first.port());
    failing.bye_status = grpc::Status(grpc::StatusCode::UNKNOWN, "no");
    // Nothing listens on this one's port.
    const std::vector<Peer> peers = {peer_at("127.0.0.11"), peer_at("127.0.0.12"),
                                     peer_at("127.0.0.13"), peer_at("127.0.0.14"),
                                     peer_at("127.0.0.15")};
    run(runtime, send_bye_to_peers(peers, first.port()));
    EXPECT_EQ(first.byes, 1);
    EXPECT_EQ(second.byes, 1);
    EXPECT_EQ(third.byes, 1);
    EXPECT_EQ(failing.byes, 1);
    EXPECT_EQ(log.count("sending bye to Peer"), 5u);
    EXPECT_EQ(log.count("bye response, ByeRep"), 3u);
    EXPECT_EQ(log.count("error sending bye, status: Unknown, message: \"no\""), 1u);
    EXPECT_EQ(log.count("error connecting the peer to send bye, "), 1u);
}

// However the timers race, a farewell the batch's end abandons says nothing and frees no place
// for another peer. A limit just short of a whole millisecond more gives a bound of a
// farewell's own, taken from the batch's time and rounded down, its widest chance to end first.
// The mute peers accept and never answer, so only the batch's end or the system, failing a
// connection, ends a farewell. A loaded machine may start a connection after the batch's end or
// run the batch's last step seconds after its limit.
TEST(SendBye, MutePeersEndTheBatchAtItsLimit) {
    std::vector<std::string> addresses;
    for (int i = 1; i <= 150; ++i) addresses.push_back(fmt::format("127.0.3.{}", i));
    testing::SilentListeners mute(addresses);
    std::vector<Peer> peers;
    for (const auto& address : addresses) peers.push_back(peer_at(address));

    async::Runtime runtime(async::RuntimeOptions{.workers = 4});
    testing::LogCapture log;
    const auto limit = bye_batch_limit + std::chrono::microseconds(999);
    const auto start = std::chrono::steady_clock::now();
    run(runtime, send_bye_to_peers(peers, mute.port(), limit));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + std::chrono::seconds(20));
    // No farewell's own bound ended it before the batch did.
    EXPECT_EQ(log.count(connect_timed_out_text), 0u);
    EXPECT_EQ(log.count("error sending bye"), 0u);
    // Every place stayed taken until the end but one whose connection failed before the
    // deadline: that one could go to the next peer in the list.
    const std::size_t taken = log.count("sending bye to");
    EXPECT_GE(taken, bye_in_progress_limit);
    EXPECT_LE(taken, bye_in_progress_limit + log.count("error connecting the peer"));
    std::size_t contacted = 0;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        EXPECT_EQ(log.count("ip: " + addresses[i] + " }"), i < taken ? 1u : 0u) << addresses[i];
        const std::size_t n = mute.accept_pending(i);
        if (i >= taken) {
            EXPECT_EQ(n, 0u) << addresses[i];
        }
        contacted += n > 0 ? 1 : 0;
    }
    EXPECT_GT(contacted, 0u);
}

}  // namespace
}  // namespace tavirin::service::api
