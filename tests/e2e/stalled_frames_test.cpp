// A host in a namespace of its own greets B on many api2 control connections, begins a large
// frame on each and stalls. B's memory stays within a bound, it closes the stalled connections
// in time, and meanwhile it still answers a peer's greeting and takes its frame of several MiB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api2.pb.h"
#include "e2e/backends.hpp"
#include "e2e/raw_peer.hpp"
#include "support/process_status.hpp"

namespace tavirin::e2e {
namespace {

// The longest frame B takes (its frame limit).
constexpr std::uint32_t max_frame = 16 * 1024 * 1024;
// What B may take of memory during a flood, above its resident memory before it.
constexpr long long memory_bound = 300'000'000;

// A "status" field of a process given in KiB ("VmRSS:", "VmHWM:"), in bytes; -1 when gone.
long long status_bytes(pid_t pid, const char* field) {
    const long kib = test_support::status_kib(pid, field);
    return kib < 0 ? -1 : kib * 1024LL;
}

// The control greeting of a device with this id on `peer`, and B's answer to it.
bool greet(RawPeer& peer, std::uint64_t high, std::uint64_t low) {
    return peer.greet(high, low, "device " + std::to_string(low), 20s);
}

class StalledFrames : public Backends {
protected:
    // A peer (device 0), B (device 1) and the flooding host (device 2).
    StalledFrames() : Backends(3) {}

    void SetUp() override {
        Backends::SetUp();
        if (IsSkipped()) return;
        // B's own memory is what is measured here.
        ASSERT_TRUE(start(1, {asan_quarantine_of(16)}));
        b = host(1).pid();
        // The peak counts from here: what B took while it started is no part of the flood.
        std::ofstream(std::string("/proc/") + std::to_string(b) + "/clear_refs") << "5";
        rss_before = status_bytes(b, "VmRSS:");
    }

    // Each of `count` connections from the flooding host, with its own made-up device id, is
    // greeted, then sends the length of a frame of `announced` bytes and `sent` bytes of it,
    // and stalls. Stops early once B's memory is past the bound.
    void flood(int count, std::uint32_t announced, std::size_t sent) {
        const std::string body(sent, 'x');
        device(2).run([&] {
            for (int i = 0; i < count; ++i) {
                auto connection = std::make_unique<RawPeer>(device(1).address(), 20s);
                ASSERT_TRUE(greet(*connection, 0xF100D, static_cast<std::uint64_t>(i) + 1))
                    << "greeting " << i << " not answered\n"
                    << log(1);
                // A connection that B closes for its frame's bytes has ended as it should.
                (void)(connection->send(length_prefix(announced)) && connection->send(body));
                stalled.push_back(std::move(connection));
                if (status_bytes(b, "VmRSS:") - rss_before > memory_bound) {
                    ADD_FAILURE() << "B's memory past the bound after " << i + 1 << " connections";
                    return;
                }
            }
        });
    }

    // A peer greets B and sends a text of several MiB in pieces of 64 KiB: B answers it.
    void expect_peer_served() {
        device(0).run([&] {
            RawPeer peer(device(1).address(), 20s);
            ASSERT_TRUE(greet(peer, 0x9EE2, 1)) << "the peer's greeting not answered\n" << log(1);
            api2::Msg text;
            text.set_id(2);
            text.mutable_send_message_req()->mutable_ts()->set_inner(
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()));
            text.mutable_send_message_req()->set_text(std::string(6 << 20, 't'));
            ASSERT_TRUE(peer.send(frame_of(text), 64 * 1024));
            EXPECT_TRUE(peer.answer_to(2, 20s)) << "the peer's frame of 6 MiB not answered";
        });
    }

    // Every stalled connection closed by B within 60 s.
    void expect_stalled_closed() {
        const bool closed = eventually(
            [&] {
                return std::all_of(stalled.begin(), stalled.end(),
                                   [](const auto& c) { return c->closed_by_peer(); });
            },
            60s);
        const auto open = std::count_if(stalled.begin(), stalled.end(),
                                        [](const auto& c) { return !c->closed_by_peer(); });
        EXPECT_TRUE(closed) << open << " of " << stalled.size()
                            << " stalled connections still open after 60 s";
    }

    void expect_memory_bounded() {
        const long long peak = status_bytes(b, "VmHWM:");
        EXPECT_LT(peak - rss_before, memory_bound)
            << "B: " << rss_before / 1048576 << " MiB before the flood, peak " << peak / 1048576
            << " MiB";
    }

    pid_t b = -1;
    long long rss_before = 0;
    std::vector<std::unique_ptr<RawPeer>> stalled;
};

TEST_F(StalledFrames, FramesThatAnnounceTheLongestLengthAndStall) {
    flood(400, max_frame, 1);
    expect_peer_served();
    expect_stalled_closed();
    expect_memory_bounded();
}

TEST_F(StalledFrames, FramesThatSendMostOfTheirBytesAndStall) {
    flood(48, max_frame, 15 << 20);
    expect_peer_served();
    expect_stalled_closed();
    expect_memory_bounded();
}

}  // namespace
}  // namespace tavirin::e2e
