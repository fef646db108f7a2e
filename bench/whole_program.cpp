// Whole-program throughput: in one run and one pair of network namespaces, one file goes from
// device A to device B through the two back ends (SendFile over the control service, timed
// until B's record is Complete), and the same file goes over one plain TCP connection between
// the same namespaces (written to disk on B's side as well). Prints both throughputs, their
// ratio and each back end's peak resident memory.
//
//   whole_program_bench [size in MiB, default 1024]
//
// Needs root (network namespaces); run it from the build tree of a Release build with the
// tests on (see bench/whole_program.sh).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "e2e/control.hpp"
#include "netns/netns.hpp"

namespace {

using namespace tavirin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint16_t plain_port = 40000;

[[noreturn]] void fail(const std::string& why) {
    std::cerr << "whole_program_bench: " << why << "\n";
    std::exit(1);
}

void write_file(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    for (std::uint64_t left = size; left > 0;) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(block.data() + i, &state, 8);
        }
        const auto n = std::min<std::uint64_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// Peak resident memory of a process in KiB ("VmHWM" of its status).
long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

std::optional<e2e::DeviceId> wait_for_peer(e2e::Control& control, const std::string& address) {
    auto peers = control.peers();
    auto listed = peers->wait(
        [&](const cli::PeersRep& rep) {
            for (const auto& p : rep.peers())
                if (p.ip() == address) return true;
            return false;
        },
        30s);
    if (!listed) return std::nullopt;
    for (const auto& p : listed->peers())
        if (p.ip() == address) return e2e::from_proto(p.id());
    return std::nullopt;
}

// The seconds the back ends take for the file, from SendFile until B shows it Complete.
double through_back_ends(e2e::Control& a, e2e::Control& b, e2e::DeviceId b_id,
                         e2e::DeviceId a_id, const fs::path& file) {
    auto chat = b.chat(a_id);
    const auto name = file.filename().string();
    const auto started = Clock::now();
    const auto sent = a.send_file(b_id, file.string());
    if (!sent.ok()) fail("SendFile failed: " + e2e::error_text(sent));
    const auto done = chat->wait(
        [&](const cli::ChatRep& rep) {
            for (const auto& m : rep.inner().messages())
                if (m.has_file() && m.file().file_name() == name &&
                    m.file().transfer_status() == voc::complete)
                    return true;
            return false;
        },
        30min);
    if (!done) fail("the transfer never completed");
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// The seconds one TCP connection takes to carry the file from A's disk to B's disk.
double over_plain_tcp(netns::Network& network, const fs::path& file, const fs::path& target) {
    int listener = -1;
    network.device(1).run([&] {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(plain_port);
        address.sin_addr.s_addr = htonl(network.device(1).address().to_uint());
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0)
            fail("cannot listen for the plain copy");
    });
    const auto started = Clock::now();
    std::thread receiver([&] {
        int connection = ::accept(listener, nullptr, nullptr);
        std::ofstream out(target, std::ios::binary);
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const auto got = ::recv(connection, buffer.data(), buffer.size(), 0);
            if (got <= 0) break;
            out.write(buffer.data(), got);
        }
        out.flush();
        ::close(connection);
    });
    network.device(0).run([&] {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(plain_port);
        address.sin_addr.s_addr = htonl(network.device(1).address().to_uint());
        if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fail("cannot connect for the plain copy");
        std::ifstream in(file, std::ios::binary);
        std::vector<char> buffer(1 << 20);
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            for (std::streamsize off = 0; off < in.gcount();) {
                const auto put = ::send(s, buffer.data() + off,
                                        static_cast<std::size_t>(in.gcount() - off), MSG_NOSIGNAL);
                if (put <= 0) fail("the plain copy broke off");
                off += put;
            }
        }
        ::close(s);
    });
    receiver.join();
    ::close(listener);
    return std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const std::uint64_t size = mib << 20;
    std::string error;
    bool unavailable = false;
    auto network = netns::Network::create(2, &error, &unavailable);
    if (!network) fail("no network namespaces: " + error);

    std::vector<netns::Process> hosts;
    std::vector<std::unique_ptr<e2e::Control>> controls;
    for (int i : {0, 1}) {
        hosts.push_back(network->device(i).spawn({BACKEND_HOST_PATH}));
        auto control = e2e::Control::connect(network->device(i));
        if (!control) fail("back end " + std::to_string(i) + " never answered");
        controls.push_back(std::move(control));
    }
    const auto b_id = wait_for_peer(*controls[0], network->device(1).address().to_string());
    const auto a_id = wait_for_peer(*controls[1], network->device(0).address().to_string());
    if (!a_id || !b_id) fail("the devices never found each other");

    const auto file = network->device(0).home() / "whole-program.bin";
    write_file(file, size);
    const double back_ends = through_back_ends(*controls[0], *controls[1], *b_id, *a_id, file);
    const long rss_a = peak_rss_kib(hosts[0].pid());
    const long rss_b = peak_rss_kib(hosts[1].pid());
    controls.clear();
    for (auto& host : hosts) host.stop();
    fs::remove(network->device(1).downloads() / file.filename());

    const double plain = over_plain_tcp(*network, file, network->device(1).home() / "plain.bin");
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("file: %llu MiB\n", static_cast<unsigned long long>(mib));
    std::printf("back ends: %.2f s, %.1f MB/s\n", back_ends, mb / back_ends);
    std::printf("plain TCP: %.2f s, %.1f MB/s\n", plain, mb / plain);
    std::printf("ratio (back ends / plain): %.2f\n", plain / back_ends);
    std::printf("peak RSS: A %.1f MiB, B %.1f MiB\n", rss_a / 1024.0, rss_b / 1024.0);
    return 0;
}
