// Floods of api2 frames that stall, against a back end alone: B (device 1) and a flooding host
// (device 2). Each flooding connection greets B with a made-up device id, sends the length of
// a large frame and part of it, and stalls; the flooder keeps its connections for 70 s. Prints
// B's resident memory before, at its peak, once the flood is set up and a minute after that,
// and how many of the stalled connections B closed, and when.
//
//   frame_flood_bench announced [count, default 400]  frames of 16 MiB - 1 with one byte sent
//   frame_flood_bench partial   [count, default 48]   frames of 16 MiB with 15 MiB sent
//
// Options after the mode and count: --backend PATH (another build's backend_host, to compare).
//
// A crowd of slow frames from many addresses beside two real devices, A (device 0) and B
// (device 1): each of 31 addresses (devices 2 to 32) holds a control connection to B with a
// made-up device id and a frame of 2 MiB, and dials again whenever B closes it, for 90 s;
// meanwhile A sends B a text (6 MiB unless given) through its control service three times.
// Prints per text whether B took it (handed it to its clipboard) and when, how often A's
// delivery failed, how often B's control connection with A ended, and B's resident memory
// before, at its peak, at the crowd's end and a minute after.
//
//   frame_flood_bench crowd-stalled  [text KiB, default 6144]  all but the last byte of each
//                                                              frame sent at once
//   frame_flood_bench crowd-trickled [text KiB, default 6144]  each frame sent evenly, whole
//                                     just under 30 s (about 2 MB/s for all addresses together)
//
// Needs root (network namespaces); run it from the build tree of a Release build with the
// tests on (see bench/frame_flood.sh).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api2.pb.h"
#include "backend_pair.hpp"
#include "e2e/control.hpp"
#include "e2e/raw_peer.hpp"
#include "netns/netns.hpp"
#include "process_figures.hpp"

namespace {

using namespace tavirin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using bench::fail;
using bench::lines_with;

// ---- the flooding side (inside device 2's namespace)

constexpr auto hold = 70s;

int flood(const std::string& mode, const std::string& target, std::size_t count) {
    const bool announced = mode == "announced";
    const std::uint32_t len = announced ? (16u << 20) - 1 : 16u << 20;
    const std::string body(announced ? 1 : 15u << 20, 'x');
    const auto to = asio::ip::make_address_v4(target);
    std::vector<std::unique_ptr<e2e::RawPeer>> peers;
    std::size_t greeted = 0;
    for (std::size_t i = 0; i < count; ++i) {
        auto peer = std::make_unique<e2e::RawPeer>(to);
        if (!peer->greet(0xF100D, i + 1, "made up " + std::to_string(i + 1))) continue;
        ++greeted;
        (void)(peer->send(e2e::length_prefix(len)) && peer->send(body));
        peers.push_back(std::move(peer));
    }
    std::printf("flood: %zu of %zu connections greeted and stalled\n", greeted, count);
    std::printf("flood set up\n");
    std::fflush(stdout);
    const auto stalled = Clock::now();
    std::vector<std::optional<double>> closed_after(peers.size());
    while (Clock::now() - stalled < hold) {
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (!closed_after[i] && peers[i]->closed_by_peer())
                closed_after[i] = std::chrono::duration<double>(Clock::now() - stalled).count();
        }
        std::this_thread::sleep_for(100ms);  // a bench, not a test
    }
    std::size_t closed = 0;
    double last = 0;
    for (const auto& after : closed_after) {
        if (!after) continue;
        ++closed;
        last = std::max(last, *after);
    }
    std::printf("flood: B closed %zu of %zu stalled connections, the last %.1f s after the flood\n",
                closed, peers.size(), last);
    return 0;
}

// ---- the crowd (threads of this process, each inside a flooding device's namespace)

constexpr int crowd_size = 31;
constexpr int first_crowd_device = 2;
constexpr std::uint32_t crowd_frame = 2u << 20;
constexpr auto crowd_hold = 90s;
// A trickled frame is whole this long after its length.
constexpr auto trickle_span = 29s;
// When A sends its texts, counted from the crowd's start: while the trickled frames are young,
// midway and nearly whole.
constexpr std::array<std::chrono::seconds, 3> text_slots{5s, 45s, 85s};

struct CrowdCounts {
    std::atomic<std::size_t> dials{0};
    std::atomic<std::size_t> greeted{0};
    std::atomic<std::size_t> whole{0};   // trickled frames sent whole
    std::atomic<std::size_t> closed{0};  // connections B closed
};

// The frames' bytes are 'x': a whole frame is no message (its field has another type), so B
// ends the connection and the member dials again.
bool stalled_frame(e2e::RawPeer& peer, Clock::time_point end) {
    static const std::string body(crowd_frame - 1, 'x');
    if (!peer.send(e2e::length_prefix(crowd_frame)) || !peer.send(body, 1 << 20, end)) return false;
    while (Clock::now() < end && !peer.closed_by_peer())
        std::this_thread::sleep_for(100ms);  // a bench, not a test
    return false;
}

// Sends a frame evenly over trickle_span; false once B closed the connection or time is up.
bool trickled_frame(e2e::RawPeer& peer, Clock::time_point end) {
    static const std::string body(crowd_frame, 'x');
    if (!peer.send(e2e::length_prefix(crowd_frame))) return false;
    const auto began = Clock::now();
    std::size_t sent = 0;
    while (sent < body.size()) {
        if (Clock::now() >= end || peer.closed_by_peer()) return false;
        const double part = std::chrono::duration<double>(Clock::now() - began) / trickle_span;
        const auto due = std::min(body.size(), static_cast<std::size_t>(part * body.size()));
        if (due > sent && !peer.send(std::string_view(body).substr(sent, due - sent), 1 << 20, end))
            return false;
        sent = std::max(sent, due);
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// One flooding address: dials B, greets it as a made-up device and sends frames until B closes
// the connection, then dials again, until `end`.
void crowd_member(const asio::ip::address_v4& b, std::uint64_t id, bool stalled,
                  Clock::time_point end, CrowdCounts& counts) {
    while (Clock::now() < end) {
        e2e::RawPeer peer(b, 1s);
        ++counts.dials;
        if (!peer.greet(0xF100D, id, "made up " + std::to_string(id), 5s)) {
            std::this_thread::sleep_for(200ms);
            continue;
        }
        ++counts.greeted;
        if (stalled) {
            (void)stalled_frame(peer, end);
        } else {
            while (trickled_frame(peer, end)) ++counts.whole;
        }
        if (peer.closed_by_peer()) ++counts.closed;
    }
}

// The first line of the text A sends the k-th time; filler follows it.
std::string text_line(int k) {
    return "crowd text " + std::to_string(k) + "\n";
}

// Whether B handed the text with this first line to its clipboard by `until`: B does so when
// it has taken the text (its chat loses the text again a few seconds later).
bool in_clipboard(const netns::Process& b, const std::string& first_line, Clock::time_point until) {
    const std::string line = "clipboard: " + first_line;
    for (;;) {
        if (b.output().find(line) != std::string::npos) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(250ms);
    }
}

int crowd(const std::string& variant, std::size_t text_size) {
    const bool stalled = variant == "stalled";
    std::string error;
    bool unavailable = false;
    auto network = netns::Network::create(first_crowd_device + crowd_size, &error, &unavailable);
    if (!network) fail("no network namespaces: " + error);
    auto pair = bench::start_backend_pair(*network, error);
    if (!pair) fail(error);
    const pid_t b = pair->hosts[1].pid();
    // The peak counts from here: what B took while it started is no part of the crowd.
    std::ofstream(std::string("/proc/") + std::to_string(b) + "/clear_refs") << "5";
    const long rss_before = bench::status_kib(b, "VmRSS:");
    const double load_before = bench::load_average();
    // B's reader of a control connection with A logs this when the connection ends.
    const std::string a_ended =
        "[reader_motor][" + network->device(0).address().to_string() + "] terminating";
    const std::string a_failed = "failed to deliver text message";
    const auto ended_before = lines_with(pair->hosts[1].output(), a_ended).first;

    CrowdCounts counts;
    const auto began = Clock::now();
    const auto end = began + crowd_hold;
    std::vector<std::thread> members;
    for (int i = 0; i < crowd_size; ++i) {
        members.emplace_back([&, i] {
            network->device(first_crowd_device + i).run([&] {
                crowd_member(network->device(1).address(), static_cast<std::uint64_t>(i) + 1,
                             stalled, end, counts);
            });
        });
    }

    std::printf("crowd %s: %d addresses, frames of %u bytes, for %.0f s\n", variant.c_str(),
                crowd_size, crowd_frame, std::chrono::duration<double>(crowd_hold).count());
    const auto seconds_since = [](Clock::time_point from) {
        return std::chrono::duration<double>(Clock::now() - from).count();
    };
    const int texts = static_cast<int>(text_slots.size());
    std::vector<bool> arrived(text_slots.size() + 1);
    for (int k = 1; k <= texts; ++k) {
        std::this_thread::sleep_until(began + text_slots[k - 1]);
        auto text = text_line(k);
        text.resize(text_size, 't');
        const auto failed_before = lines_with(pair->hosts[0].output(), a_failed).first;
        const auto sent_at = Clock::now();
        const auto status = pair->controls[0]->send_text(pair->b_id, text);
        // A keeps a text for a device it has no live connection with and sends it once it has.
        const bool queued = e2e::error_text(status) == "sending will continue when connected";
        if (!status.ok() && !queued)
            fail("A's control service refused the text: " + e2e::error_text(status));
        // Until the next text goes, the last until the crowd ends.
        const auto until = k < texts ? began + text_slots[k] - 1s : end;
        arrived[k] = in_clipboard(pair->hosts[1], text_line(k), until);
        const double took = seconds_since(sent_at);
        const auto failed = lines_with(pair->hosts[0].output(), a_failed).first - failed_before;
        std::printf(
            "text %d (%zu KiB) sent %.1f s into the crowd%s: %s %.1f s; A's delivery failed "
            "%zu times meanwhile\n",
            k, text_size / 1024, std::chrono::duration<double>(sent_at - began).count(),
            queued ? " (A not connected to B)" : "",
            arrived[k] ? "taken by B after" : "not taken by B after", took, failed);
        std::fflush(stdout);
    }
    for (auto& member : members) member.join();
    const long rss_at_end = bench::status_kib(b, "VmRSS:");
    const long peak = bench::status_kib(b, "VmHWM:");
    const double load_at_end = bench::load_average();
    const auto crowd_ended = Clock::now();
    for (int k = 1; k <= texts; ++k) {
        if (arrived[k]) continue;
        const bool late = in_clipboard(pair->hosts[1], text_line(k), crowd_ended + 55s);
        std::printf("text %d %s %.1f s after the crowd ended\n", k,
                    late ? "taken by B" : "still not taken by B", seconds_since(crowd_ended));
    }
    std::this_thread::sleep_until(crowd_ended + 60s);
    const long rss_after = bench::status_kib(b, "VmRSS:");
    const auto b_log = pair->hosts[1].output();
    const auto a_log = pair->hosts[0].output();

    std::printf(
        "crowd: %zu dials, %zu greeted, %zu frames sent whole, %zu connections closed by B\n",
        counts.dials.load(), counts.greeted.load(), counts.whole.load(), counts.closed.load());
    std::printf(
        "A: delivery failed %zu times in all; B: its control connection with A ended %zu "
        "times\n",
        lines_with(a_log, a_failed).first, lines_with(b_log, a_ended).first - ended_before);
    std::printf(
        "B: RSS before %.1f MiB, peak %.1f MiB, at the crowd's end %.1f MiB, a minute after "
        "%.1f MiB\n",
        rss_before / 1024.0, peak / 1024.0, rss_at_end / 1024.0, rss_after / 1024.0);
    std::printf("load (1 min): %.2f before, %.2f at the crowd's end\n", load_before, load_at_end);
    for (auto& host : pair->hosts) host.stop();
    bench::keep_logs(*pair, "-crowd-" + variant);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--flood")
        return flood(argv[2], argv[3], std::stoull(argv[4]));
    if (argc < 2)
        fail(
            "usage: frame_flood_bench announced|partial [count] [--backend PATH]\n"
            "       frame_flood_bench crowd-stalled|crowd-trickled [text KiB]");
    const std::string mode = argv[1];
    if (mode == "crowd-stalled" || mode == "crowd-trickled")
        return crowd(mode.substr(6), (argc > 2 ? std::stoull(argv[2]) : 6144) * 1024);
    if (mode != "announced" && mode != "partial") fail("unknown mode " + mode);
    std::size_t count = mode == "announced" ? 400 : 48;
    std::string backend = BACKEND_HOST_PATH;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--backend" && i + 1 < argc) {
            backend = argv[++i];
        } else {
            count = std::stoull(arg);
        }
    }

    std::string error;
    bool unavailable = false;
    auto network = netns::Network::create(3, &error, &unavailable);
    if (!network) fail("no network namespaces: " + error);
    auto host = network->device(1).spawn({backend});
    auto control = e2e::Control::connect(network->device(1));
    if (!control) fail("B never answered");
    const auto b_address = network->device(1).address().to_string();
    const std::string listening = "listening on " + b_address + ":37789";
    const auto up = Clock::now() + 30s;
    while (host.output().find(listening) == std::string::npos) {
        if (Clock::now() > up) fail("B never listened");
        std::this_thread::sleep_for(100ms);
    }
    const pid_t b = host.pid();
    const long rss_before = bench::status_kib(b, "VmRSS:");

    auto flooder = network->device(2).spawn({fs::read_symlink("/proc/self/exe").string(), "--flood",
                                             mode, b_address, std::to_string(count)});
    const auto started = Clock::now();
    while (flooder.output().find("flood set up\n") == std::string::npos) {
        if (flooder.wait_for(100ms)) fail("the flooder ended early:\n" + flooder.output());
    }
    const double setup_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const long rss_at_stall = bench::status_kib(b, "VmRSS:");
    std::this_thread::sleep_for(60s);
    const long rss_after = bench::status_kib(b, "VmRSS:");
    (void)flooder.wait_for(30s);
    const long peak = bench::status_kib(b, "VmHWM:");
    control.reset();
    host.stop();

    std::printf("flood: %s, %zu connections, set up in %.1f s\n%s", mode.c_str(), count,
                setup_seconds, flooder.output().c_str());
    std::printf(
        "B: RSS before %.1f MiB, peak %.1f MiB, once the flood was set up %.1f MiB, a minute "
        "after that %.1f MiB\n",
        rss_before / 1024.0, peak / 1024.0, rss_at_stall / 1024.0, rss_after / 1024.0);
    return 0;
}
