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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api2.pb.h"
#include "e2e/control.hpp"
#include "netns/netns.hpp"
#include "process_figures.hpp"

namespace {

using namespace tavirin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& why) {
    std::cerr << "frame_flood_bench: " << why << "\n";
    std::exit(1);
}

// ---- the flooding side (inside device 2's namespace)

constexpr auto hold = 70s;

std::string length_prefix(std::uint32_t len) {
    const std::uint32_t wire = htonl(len);
    return std::string(reinterpret_cast<const char*>(&wire), 4);
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The greeting of a made-up device and B's answer: one frame read whole.
bool greet(int fd, std::uint64_t id) {
    api2::Msg greeting;
    greeting.set_id(1);
    greeting.mutable_open_control_req()->mutable_device_id()->set_high(0xF100D);
    greeting.mutable_open_control_req()->mutable_device_id()->set_low(id);
    greeting.mutable_open_control_req()->set_device_name("made up " + std::to_string(id));
    const std::string body = greeting.SerializeAsString();
    if (!send_all(fd, length_prefix(static_cast<std::uint32_t>(body.size())) + body)) return false;
    std::uint32_t length = 0;
    if (::recv(fd, &length, sizeof length, MSG_WAITALL) != sizeof length) return false;
    std::string answer(ntohl(length), '\0');
    return answer.empty() || ::recv(fd, answer.data(), answer.size(), MSG_WAITALL) ==
                                 static_cast<ssize_t>(answer.size());
}

// Whether B closed the connection (what it sent before is dropped).
bool closed_by_b(int fd) {
    char scratch[4096];
    for (;;) {
        const auto n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) continue;
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

int flood(const std::string& mode, const std::string& target, std::size_t count) {
    const bool announced = mode == "announced";
    const std::uint32_t len = announced ? (16u << 20) - 1 : 16u << 20;
    const std::string body(announced ? 1 : 15u << 20, 'x');
    const auto to = asio::ip::make_address_v4(target);
    std::vector<int> fds;
    std::size_t greeted = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(37789);
        address.sin_addr.s_addr = htonl(to.to_uint());
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            !greet(fd, i + 1)) {
            ::close(fd);
            continue;
        }
        ++greeted;
        (void)(send_all(fd, length_prefix(len)) && send_all(fd, body));
        fds.push_back(fd);
    }
    std::printf("flood: %zu of %zu connections greeted and stalled\n", greeted, count);
    std::printf("flood set up\n");
    std::fflush(stdout);
    const auto stalled = Clock::now();
    std::vector<std::optional<double>> closed_after(fds.size());
    while (Clock::now() - stalled < hold) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!closed_after[i] && closed_by_b(fds[i]))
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
                closed, fds.size(), last);
    for (int fd : fds) ::close(fd);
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
