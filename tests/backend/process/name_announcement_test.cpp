// A new name reaches the peers of the gRPC peer service (stub peers on loopback) and the live
// api2 devices, and a silent peer holds nobody else back.
#include "process/name_announcement.hpp"

#include <unistd.h>

#include "backend/process/background_fixture.hpp"
#include "backend/service/api/silent_listeners.hpp"
#include "backend/service/api/stub_peer.hpp"
#include "process/tasks.hpp"

namespace tavirin::process::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Loopback addresses of this process, so that parallel tests never share a port on one.
std::string loopback(unsigned last) {
    const unsigned pid = static_cast<unsigned>(::getpid());
    return "127." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff) + "." +
           std::to_string(last);
}

class NameTest : public BackgroundTest {
protected:
    // A change before the task has subscribed is not its to announce: change the name until
    // the device hears it.
    void until_listening(Stream& device) {
        std::optional<api2::RecvOutcome> heard;
        for (int i = 0; i < 50 && !heard; ++i) {
            storage->set_name("warm up");
            heard = recv_within(device.reader, 100ms);
        }
        ASSERT_TRUE(heard && *heard);
    }
    // The next name published to the device, past the warm-up ones.
    std::string next_name(Stream& device, std::chrono::milliseconds limit = 5s) {
        for (;;) {
            api2::Msg msg = read(device, limit);
            if (msg.set_name_pub() != "warm up") return msg.set_name_pub();
        }
    }
};

TEST_F(NameTest, ANewNameReachesHelloPeersAndApi2DevicesASilentPeerDelayingNoOtherPeer) {
    service::api::testing::SilentListeners silent({loopback(10)});
    const std::uint16_t port = silent.port();
    service::api::testing::StubPeer stub(loopback(11), port);
    ASSERT_EQ(stub.port(), port);
    Stream device = connect(peer_id, "api2 device");
    start(notify_name_change_on(storage, port));
    until_listening(device);

    ASSERT_TRUE(storage->add_peer_if_unknown({1001, "mute", asio::ip::make_address(loopback(10))}));
    ASSERT_TRUE(storage->add_peer_if_unknown({1002, "stub", stub.address()}));
    const auto from = Clock::now();
    storage->set_name("new name");

    ASSERT_TRUE(wait_until([&] { return !stub.hellos().empty(); }, 2s))
        << "the stub is called at once, beside the silent peer";
    EXPECT_EQ(stub.hellos()[0].name(), "new name");
    EXPECT_EQ(stub.hellos()[0].id().low(), static_cast<std::uint64_t>(own_id));
    EXPECT_EQ(stub.hellos()[0].id().high(), 0u);

    // The api2 devices hear it once the pass has ended: within the silent peer's limits.
    EXPECT_EQ(next_name(device, 15s), "new name");
    EXPECT_LE(Clock::now() - from, name_connect_limit + name_answer_limit + 2s);
    EXPECT_EQ(stub.hellos().size(), 1u);
}

TEST_F(NameTest, EachChangeStartsAPassAndTheEndIsLogged) {
    Stream device = connect(peer_id, "api2 device");
    auto task = async::spawn(rt(), notify_name_change_on(storage, 9));
    until_listening(device);
    for (const char* name : {"first", "second"}) {
        storage->set_name(name);
        EXPECT_EQ(next_name(device), name);
    }
    task.abort();
    EXPECT_TRUE(wait_until([&] { return log.count("trace terminating notify_name_change") == 1; }));
}

TEST_F(NameTest, TheScreenLockWishFollowsTheSettingBehindAClosedGate) {
    auto os = std::static_pointer_cast<fakes::FakeOs>(storage->os_services());
    start(prevent_screen_lock(storage));
    ASSERT_TRUE(wait_until([&] { return os->screen_lock_calls().size() == 1; }));
    // The setting starts true: only a change is published.
    storage->set_prevent_screen_lock(false);
    ASSERT_TRUE(wait_until([&] { return os->screen_lock_calls().size() == 2; }));
    EXPECT_EQ(os->screen_lock_calls(), (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace tavirin::process::testing
