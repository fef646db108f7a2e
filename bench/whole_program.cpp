// Whole-program throughput: in one run and one pair of network namespaces, one file goes from
// device A to device B through the two back ends (SendFile over the control service, timed
// until B's record is Complete), and the same file goes over one plain TCP connection between
// the same namespaces (written to disk on B's side as well). Prints both throughputs, their
// ratio, the CPU seconds per GiB of each back end and of the plain copy, each back end's peak
// resident memory and the machine's load. Each timed copy writes into page-cache pages freed
// just before it (see recycle_page_cache).
//
//   whole_program_bench [size in MiB, default 1024]
//
// TAVIRIN_BENCH_LOGS: a folder to keep both back ends' logs in (backend-0.log, backend-1.log).
//
// Needs root (network namespaces); run it from the build tree of a Release build with the
// tests on (see bench/whole_program.sh).
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "backend_pair.hpp"
#include "e2e/control.hpp"
#include "netns/netns.hpp"
#include "process_figures.hpp"

namespace {

using namespace tavirin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint16_t plain_port = 40000;

using bench::fail;

// Writes a file of `size` bytes into `folder` and removes it, so that the copy timed next
// writes into page-cache pages just freed, like the other one. Without it the first copy pays
// for fresh pages and the second reuses the pages of the first one's file, removed just before
// it: on a virtual machine that hands free memory back to its host, a fresh page costs several
// times the copy of its bytes, and the comparison measured that, not the copies.
void recycle_page_cache(const fs::path& folder, std::uint64_t size) {
    const auto scratch = folder / "recycled.bin";
    {
        std::ofstream out(scratch, std::ios::binary);
        const std::vector<char> block(1 << 20);
        for (std::uint64_t left = size; left > 0;) {
            const auto n = std::min<std::uint64_t>(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    fs::remove(scratch);
}

// CPU seconds this process has used so far (the plain copy's threads run in it).
double own_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The seconds the back ends take for the file, from SendFile until B shows it Complete.
double through_back_ends(bench::BackendPair& pair, const fs::path& file) {
    const auto started = Clock::now();
    if (auto failure = bench::send_until_complete(pair, file, 30min)) fail(*failure);
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// The seconds one TCP connection takes to carry the file from A's disk to B's disk.
double over_plain_tcp(netns::Network& network, const fs::path& file, const fs::path& target) {
    const int listener = bench::plain_listener(network, plain_port);
    if (listener < 0) fail("cannot listen for the plain copy");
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
    const int s = bench::plain_connection(network, plain_port);
    if (s < 0) fail("cannot connect for the plain copy");
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (!bench::send_all(s, buffer.data(), static_cast<std::size_t>(in.gcount())))
            fail("the plain copy broke off");
    }
    ::close(s);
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

    auto pair = bench::start_backend_pair(*network, error);
    if (!pair) fail(error);
    auto& hosts = pair->hosts;
    auto& controls = pair->controls;

    const auto file = network->device(0).home() / "whole-program.bin";
    bench::write_noise_file(file, size);
    recycle_page_cache(network->device(1).home(), size);
    const double load = bench::load_average();
    const double cpu_a = bench::cpu_seconds(hosts[0].pid());
    const double cpu_b = bench::cpu_seconds(hosts[1].pid());
    const double back_ends = through_back_ends(*pair, file);
    const double gib = static_cast<double>(size) / (1024.0 * 1024 * 1024);
    const double cpu_a_per_gib = (bench::cpu_seconds(hosts[0].pid()) - cpu_a) / gib;
    const double cpu_b_per_gib = (bench::cpu_seconds(hosts[1].pid()) - cpu_b) / gib;
    const long rss_a = bench::status_kib(hosts[0].pid(), "VmHWM:");
    const long rss_b = bench::status_kib(hosts[1].pid(), "VmHWM:");
    controls.clear();
    for (auto& host : hosts) host.stop();
    bench::keep_logs(*pair);
    fs::remove(network->device(1).downloads() / file.filename());

    recycle_page_cache(network->device(1).home(), size);
    const double cpu_plain = own_cpu_seconds();
    const double plain = over_plain_tcp(*network, file, network->device(1).home() / "plain.bin");
    const double cpu_plain_per_gib = (own_cpu_seconds() - cpu_plain) / gib;
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("file: %llu MiB, load %.1f\n", static_cast<unsigned long long>(mib), load);
    std::printf("back ends: %.2f s, %.1f MB/s, CPU s/GiB A %.2f + B %.2f\n", back_ends,
                mb / back_ends, cpu_a_per_gib, cpu_b_per_gib);
    std::printf("plain TCP: %.2f s, %.1f MB/s, CPU s/GiB %.2f\n", plain, mb / plain,
                cpu_plain_per_gib);
    std::printf("ratio (back ends / plain): %.2f\n", plain / back_ends);
    std::printf("peak RSS: A %.1f MiB, B %.1f MiB\n", rss_a / 1024.0, rss_b / 1024.0);
    // One line for bench/whole_program.sh's summary of several runs.
    std::printf(
        "row: load %.1f back_ends_MBps %.1f plain_MBps %.1f ratio %.3f cpu_a %.2f cpu_b %.2f "
        "cpu_plain %.2f rss_a %.1f rss_b %.1f\n",
        load, mb / back_ends, mb / plain, plain / back_ends, cpu_a_per_gib, cpu_b_per_gib,
        cpu_plain_per_gib, rss_a / 1024.0, rss_b / 1024.0);
    return 0;
}
