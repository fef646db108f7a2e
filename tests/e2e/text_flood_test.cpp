// Large texts from peers: a flood of them from raw api2 peers costs B memory within a bound and
// gives it back once the texts are gone, while B still greets a newcomer; long texts sent through
// the control service still arrive whole, in the chat and on the clipboard.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api2.pb.h"
#include "e2e/backends.hpp"
#include "e2e/raw_peer.hpp"
#include "support/process_status.hpp"

namespace tavirin::e2e {
namespace {

using Clock = std::chrono::steady_clock;

using test_support::status_kib;

// One raw api2 control connection of a made-up device: it greets B, then writes frames as fast
// as B reads them, while a thread of its own reads B's answers and counts them.
class FloodPeer {
public:
    // A write that B does not take within a second gives the writer a chance to stop.
    FloodPeer(const asio::ip::address_v4& to, std::uint64_t device) : to_(to), device_(device) {}
    ~FloodPeer() {
        if (peer_) peer_->shut();
        if (reader_.joinable()) reader_.join();
    }

    // Sends the control greeting and waits for its answer, on a new connection after one that
    // B closed or left unanswered, until `within` has passed; then B's answers are counted.
    bool greet(std::chrono::seconds within) {
        const auto end = Clock::now() + within;
        for (;;) {
            peer_ = std::make_unique<RawPeer>(to_, 1s);
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now());
            if (peer_->greet(0xF100D, device_, "flooder " + std::to_string(device_),
                             std::max(left, std::chrono::seconds(1)))) {
                break;
            }
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(200ms);
        }
        reader_ = std::thread([this] {
            while (auto msg = peer_->next(Clock::now() + 24h)) {
                if (msg->has_send_message_rep()) ++taken_;
                if (msg->has_error()) ++refused_;
            }
        });
        return true;
    }

    bool send_text(std::uint64_t id, std::string text, Clock::time_point until) {
        api2::Msg msg;
        msg.set_id(id);
        msg.mutable_send_message_req()->mutable_ts()->set_inner(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()));
        msg.mutable_send_message_req()->set_text(std::move(text));
        return peer_->send(msg, until);
    }

    std::size_t taken() const { return taken_; }
    std::size_t refused() const { return refused_; }

private:
    asio::ip::address_v4 to_;
    std::unique_ptr<RawPeer> peer_;
    std::uint64_t device_;
    std::thread reader_;
    std::atomic<std::size_t> taken_{0};
    std::atomic<std::size_t> refused_{0};
};

// Device 0 floods, device 1 is B.
class TextFlood : public Backends {
protected:
    TextFlood() : Backends(2) {}
};

constexpr long mib = 1024;  // in KiB, as the status file counts

TEST_F(TextFlood, HoldsMemoryWithinBoundsAndGivesItBackWhileGreetingNewcomers) {
    ASSERT_TRUE(start(1, {asan_quarantine_of(8)}));
    const pid_t b = host(1).pid();
    const long start_kib = status_kib(b, "VmRSS:");
    ASSERT_GT(start_kib, 0);

    // Eight peers send texts of 1 MB, every 31st of 8 MB, as fast as B takes them; halfway a
    // device never seen before greets B.
    constexpr int peers = 8;
    const auto flood_end = Clock::now() + 20s;
    std::atomic<std::size_t> sent{0};
    std::atomic<std::size_t> taken{0};
    std::atomic<std::size_t> refused{0};
    std::atomic<int> greeted{0};
    bool newcomer_greeted = false;
    device(0).run([&] {
        std::vector<std::thread> flooders;
        for (int k = 0; k < peers; ++k) {
            flooders.emplace_back([&, k] {
                FloodPeer peer(device(1).address(), static_cast<std::uint64_t>(k + 1));
                if (!peer.greet(10s)) return;
                ++greeted;
                for (std::uint64_t i = 2; Clock::now() < flood_end; ++i) {
                    std::string text = std::to_string(k) + "/" + std::to_string(i) + " ";
                    text.resize(i % 31 == 0 ? 8'000'000 : 1'000'000, 't');
                    if (!peer.send_text(i, std::move(text), flood_end)) break;
                    ++sent;
                }
                // The answers to what was sent last.
                std::this_thread::sleep_for(500ms);
                taken += peer.taken();
                refused += peer.refused();
            });
        }
        std::this_thread::sleep_for(10s);
        FloodPeer newcomer(device(1).address(), 1000);
        newcomer_greeted = newcomer.greet(10s);
        for (auto& flooder : flooders) flooder.join();
    });
    const long peak_kib = status_kib(b, "VmHWM:");
    std::cout << "B: RSS at the start " << start_kib / mib << " MiB, peak " << peak_kib / mib
              << " MiB; " << sent << " texts sent, " << taken << " taken, " << refused
              << " refused\n";

    EXPECT_EQ(greeted, peers);
    EXPECT_GT(taken, 0u);
    EXPECT_TRUE(newcomer_greeted) << "B did not answer a greeting during the flood";
    EXPECT_LT(peak_kib - start_kib, 300 * 1000 * 1000 / 1024);
    // The texts go 7 s after they reached the clipboard, and the memory they took then.
    long now_kib = -1;
    const auto flood_over = Clock::now();
    const bool given_back = eventually(
        [&] {
            now_kib = status_kib(b, "VmRSS:");
            return now_kib >= 0 && now_kib - start_kib < 64 * mib;
        },
        60s);
    std::cout << "B: " << (now_kib - start_kib) / mib << " MiB above its start after "
              << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - flood_over).count()
              << " s\n";
    EXPECT_TRUE(given_back) << "B holds " << (now_kib - start_kib) / mib
                            << " MiB more than at its start a minute after the flood";
}

// A mebibyte of lines, and a text above gRPC's default 4 MiB message, each go through A's
// control service and arrive whole, in B's chat and on its clipboard.
TEST_F(TextFlood, LongTextsArriveWhole) {
    ASSERT_TRUE(start_pair());
    auto received = control(1).chat(id(0));
    for (const std::size_t size : {std::size_t{1} << 20, std::size_t{6} << 20}) {
        SCOPED_TRACE(size);
        std::string text(size, ' ');
        for (std::size_t i = 0; i < text.size(); ++i) {
            text[i] = i % 64 == 63 ? '\n' : static_cast<char>('a' + i % 26);
        }
        text.replace(0, 6, "first ");
        text.replace(text.size() - 5, 5, " last");
        const auto status = control(0).send_text(id(1), text);
        ASSERT_TRUE(status.ok()) << error_text(status);
        EXPECT_TRUE(received->wait([&](const cli::ChatRep& chat) {
            return find_text(chat, text, voc::incoming).has_value();
        })) << "B's chat never showed the whole text";
        EXPECT_TRUE(eventually([&] {
            return log(1).find("clipboard: " + text + "\n") != std::string::npos;
        })) << "B's clipboard never got the whole text";
    }
}

}  // namespace
}  // namespace tavirin::e2e
