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
// Needs root (network namespaces); run it from the build tree of a Release build with the
// tests on (see bench/frame_flood.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api2.pb.h"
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--flood")
        return flood(argv[2], argv[3], std::stoull(argv[4]));
    if (argc < 2) fail("usage: frame_flood_bench announced|partial [count] [--backend PATH]");
    const std::string mode = argv[1];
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
