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
#include "support/recv_exactly.hpp"

namespace tavirin::e2e {
namespace {

// The longest frame B takes (its frame limit).
constexpr std::uint32_t max_frame = 16 * 1024 * 1024;
// What B may take of memory during a flood, above its resident memory before it.
constexpr long long memory_bound = 300'000'000;

// A "status" field of a process given in KiB ("VmRSS:", "VmHWM:"), in bytes; -1 when gone.
long long status_bytes(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field))) * 1024;
    }
    return -1;
}

std::string length_prefix(std::uint32_t len) {
    const std::uint32_t wire = htonl(len);
    return std::string(reinterpret_cast<const char*>(&wire), 4);
}

std::string frame_of(const api2::Msg& msg) {
    const std::string body = msg.SerializeAsString();
    return length_prefix(static_cast<std::uint32_t>(body.size())) + body;
}

// One blocking api2 connection to B's peer port, opened in the namespace of the calling thread.
class RawConnection {
public:
    explicit RawConnection(const asio::ip::address_v4& to) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A send that B stops reading fails instead of holding the test.
        const timeval limit{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(37789);
        address.sin_addr.s_addr = htonl(to.to_uint());
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address),
                                           sizeof address) == 0;
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Every byte, in writes of at most `piece` bytes; false once B has closed the connection.
    bool send(std::string_view bytes, std::size_t piece = 1 << 20) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), std::min(piece, bytes.size()), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next message answering `id` (others are skipped); nothing on a close or after 20 s.
    std::optional<api2::Msg> answer_to(std::uint64_t id) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            std::string head;
            if (!read(4, end, head)) return std::nullopt;
            std::uint32_t len = 0;
            std::memcpy(&len, head.data(), 4);
            std::string body;
            if (!read(ntohl(len), end, body)) return std::nullopt;
            api2::Msg msg;
            if (msg.ParseFromString(body) && msg.id() == id) return msg;
        }
    }

    // The control greeting of a device with this id, and B's answer to it.
    bool greet(std::uint64_t high, std::uint64_t low) {
        api2::Msg greeting;
        greeting.set_id(1);
        greeting.mutable_open_control_req()->mutable_device_id()->set_high(high);
        greeting.mutable_open_control_req()->mutable_device_id()->set_low(low);
        greeting.mutable_open_control_req()->set_device_name("device " + std::to_string(low));
        if (!connected_ || !send(frame_of(greeting))) return false;
        const auto answer = answer_to(1);
        return answer && answer->has_open_control_rep();
    }

    // Whether B has closed the connection: what it sent before is read and dropped, then the
    // end of the stream or a reset. Does not wait.
    bool closed_by_peer() {
        if (closed_) return true;
        char scratch[4096];
        for (;;) {
            const auto n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            closed_ = true;
            return true;
        }
    }

private:
    bool read(std::size_t n, std::chrono::steady_clock::time_point end, std::string& out) {
        return test_support::recv_exactly(fd_, n, end, out);
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

class StalledFrames : public Backends {
protected:
    // A peer (device 0), B (device 1) and the flooding host (device 2).
    StalledFrames() : Backends(3) {}

    void SetUp() override {
        Backends::SetUp();
        if (IsSkipped()) return;
        // Under AddressSanitizer freed memory waits in a quarantine of 256 MB before it is
        // reused; B's own memory is what is measured here, so its quarantine is kept small.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        const std::string others = sanitizer && *sanitizer ? std::string(sanitizer) + ":" : "";
        ASSERT_TRUE(start(1, {"ASAN_OPTIONS=" + others + "quarantine_size_mb=16"}));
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
                auto connection = std::make_unique<RawConnection>(device(1).address());
                ASSERT_TRUE(connection->greet(0xF100D, static_cast<std::uint64_t>(i) + 1))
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
            RawConnection peer(device(1).address());
            ASSERT_TRUE(peer.greet(0x9EE2, 1)) << "the peer's greeting not answered\n" << log(1);
            api2::Msg text;
            text.set_id(2);
            text.mutable_send_message_req()->mutable_ts()->set_inner(
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()));
            text.mutable_send_message_req()->set_text(std::string(6 << 20, 't'));
            ASSERT_TRUE(peer.send(frame_of(text), 64 * 1024));
            EXPECT_TRUE(peer.answer_to(2)) << "the peer's frame of 6 MiB not answered";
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
    std::vector<std::unique_ptr<RawConnection>> stalled;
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
