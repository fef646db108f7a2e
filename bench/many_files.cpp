// Many files at once between two whole back ends: in one pair of network namespaces, each set
// of files goes from device A to device B (SendFile calls back to back over A's control service,
// timed from the first call until every record of the set is Complete on both sides, as both
// chats show it), and the same folder goes as one tar stream over one plain TCP connection
// between the same namespaces, unpacked on B's side. Prints per set the files per second, the
// ratio to the plain copy, each back end's CPU seconds and peak resident memory for the set,
// and the machine's load.
//
//   many_files_bench [count of small files, default 2000] [count of 1 MiB files, default 200]
//
// Each set runs on a new pair of back ends in new namespaces. TAVIRIN_BENCH_LOGS: a folder to keep
// both back ends' logs in (backend-0-<set>.log, backend-1-<set>.log).
//
// Needs root (network namespaces); run it from the build tree of a Release build with the
// tests on (see bench/many_files.sh).
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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

constexpr std::uint16_t plain_port = 40001;

using bench::fail;

// The seconds one tar stream over one TCP connection takes to carry `folder` from A into
// `target` on B.
double over_plain_tcp(netns::Network& network, const fs::path& folder, const fs::path& target) {
    fs::create_directories(target);
    const int listener = bench::plain_listener(network, plain_port);
    if (listener < 0) fail("cannot listen for the plain copy");
    const auto started = Clock::now();
    std::thread receiver([&] {
        int connection = ::accept(listener, nullptr, nullptr);
        FILE* untar = ::popen(("tar -xf - -C '" + target.string() + "'").c_str(), "w");
        if (untar == nullptr) fail("cannot start tar -x");
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const auto got = ::recv(connection, buffer.data(), buffer.size(), 0);
            if (got <= 0) break;
            if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(got), untar) !=
                static_cast<std::size_t>(got))
                fail("tar -x broke off");
        }
        if (::pclose(untar) != 0) fail("tar -x failed");
        ::close(connection);
    });
    const int s = bench::plain_connection(network, plain_port);
    if (s < 0) fail("cannot connect for the plain copy");
    FILE* tar = ::popen(("tar -cf - -C '" + folder.string() + "' .").c_str(), "r");
    if (tar == nullptr) fail("cannot start tar -c");
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const auto n = std::fread(buffer.data(), 1, buffer.size(), tar);
        if (n == 0) break;
        if (!bench::send_all(s, buffer.data(), n)) fail("the plain copy broke off");
    }
    if (::pclose(tar) != 0) fail("tar -c failed");
    ::close(s);
    receiver.join();
    ::close(listener);
    return std::chrono::duration<double>(Clock::now() - started).count();
}

struct Set {
    std::string label;
    int count;
    std::uint64_t size;
};

}  // namespace

int main(int argc, char** argv) {
    const int small = argc > 1 ? std::stoi(argv[1]) : 2000;
    const int large = argc > 2 ? std::stoi(argv[2]) : 200;
    const std::vector<Set> sets = {{"1KiB", small, 1024}, {"1MiB", large, 1 << 20}};

    std::vector<std::string> rows;
    for (const Set& set : sets) {
        // Namespaces and back ends of its own for each set: the records of the set before
        // would still be listed, and saved for the next start.
        std::string error;
        bool unavailable = false;
        auto network = netns::Network::create(2, &error, &unavailable);
        if (!network) fail("no network namespaces: " + error);
        auto pair = bench::start_backend_pair(*network, error);
        if (!pair) fail(error);
        auto& hosts = pair->hosts;
        auto& controls = pair->controls;
        const auto folder = network->device(0).home() / ("set-" + set.label);
        fs::create_directories(folder);
        std::vector<std::string> names;
        for (int i = 0; i < set.count; ++i) {
            names.push_back(set.label + "-" + std::to_string(i) + ".bin");
            bench::write_noise_file(folder / names.back(), set.size, static_cast<std::uint64_t>(i));
        }
        bench::CompleteNames sent(*controls[0], pair->b_id, voc::outgoing);
        bench::CompleteNames received(*controls[1], pair->a_id, voc::incoming);

        const double load = bench::load_average();
        const double cpu_a = bench::cpu_seconds(hosts[0].pid());
        const double cpu_b = bench::cpu_seconds(hosts[1].pid());
        const auto started = Clock::now();
        for (const auto& name : names) {
            const auto status = controls[0]->send_file(pair->b_id, (folder / name).string());
            if (!status.ok()) fail("SendFile failed: " + e2e::error_text(status));
        }
        const double calls = std::chrono::duration<double>(Clock::now() - started).count();
        const bool done = sent.wait_all(names, 10min) && received.wait_all(names, 1min);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (!done) {
            fail(set.label + ": " + std::to_string(sent.count(names)) + " sent and " +
                 std::to_string(received.count(names)) + " received Complete of " +
                 std::to_string(names.size()));
        }
        const double cpu_a_set = bench::cpu_seconds(hosts[0].pid()) - cpu_a;
        const double cpu_b_set = bench::cpu_seconds(hosts[1].pid()) - cpu_b;
        const long rss_a = bench::status_kib(hosts[0].pid(), "VmHWM:");
        const long rss_b = bench::status_kib(hosts[1].pid(), "VmHWM:");

        const double plain =
            over_plain_tcp(*network, folder, network->device(1).home() / ("plain-" + set.label));
        const double files = static_cast<double>(set.count);
        const double mb = files * static_cast<double>(set.size) / 1e6;
        std::printf("%s x %d: back ends %.2f s (SendFile calls %.2f s), %.0f files/s, %.1f MB/s\n",
                    set.label.c_str(), set.count, seconds, calls, files / seconds, mb / seconds);
        std::printf("  plain tar over TCP %.2f s, %.0f files/s; ratio (back ends / plain) %.2f\n",
                    plain, files / plain, plain / seconds);
        std::printf("  CPU s A %.2f, B %.2f; peak RSS A %.1f MiB, B %.1f MiB; load %.1f\n",
                    cpu_a_set, cpu_b_set, rss_a / 1024.0, rss_b / 1024.0, load);
        char row[512];
        std::snprintf(row, sizeof row,
                      "row: set %s load %.1f files_per_s %.1f plain_files_per_s %.1f ratio %.3f "
                      "cpu_a %.2f cpu_b %.2f rss_a %.1f rss_b %.1f end",
                      set.label.c_str(), load, files / seconds, files / plain, plain / seconds,
                      cpu_a_set, cpu_b_set, rss_a / 1024.0, rss_b / 1024.0);
        rows.emplace_back(row);
        std::fflush(stdout);
        controls.clear();
        for (auto& host : hosts) host.stop();
        bench::keep_logs(*pair, "-" + set.label);
    }
    for (const auto& row : rows) std::printf("%s\n", row.c_str());
    return 0;
}
