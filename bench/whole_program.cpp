// Whole-program throughput: in one run and one pair of network namespaces, one file goes from
// device A to device B through two back ends alone (backend_host), then through two desktop
// programs (the window with its back end in one process, on the offscreen platform, each with
// a data folder of its own), both timed from SendFile over the control service until B's record
// is Complete; and the same file goes over one plain TCP copy between the same namespaces
// (socat with a 1 MiB buffer, written to disk on B's side as well). Prints the throughputs,
// each one's ratio to the plain copy, the CPU seconds per GiB of each side, each side's peak
// resident memory and the machine's load. The page cache is dropped before each timed copy, and
// each one writes into page-cache pages freed just before it (see recycle_page_cache).
//
//   whole_program_bench [size in MiB, default 1024]
//
// TAVIRIN_BENCH_BACKEND_HOST, TAVIRIN_BENCH_PROGRAM: another build's backend_host and desktop
// program to measure (by default this build's).
// TAVIRIN_BENCH_LOGS: a folder to keep the logs in (backend-<i>.log, backend-<i>-program.log).
//
// Needs root (network namespaces); run it from the build tree of a Release build with the
// tests on (see bench/whole_program.sh).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend_pair.hpp"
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
// writes into page-cache pages just freed, like the other ones. Without it the first copy pays
// for fresh pages and the next reuse the pages of the file before, removed just before: on a
// virtual machine that hands free memory back to its host, a fresh page costs several times the
// copy of its bytes, and the comparison measured that, not the copies.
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

// Every copy starts with its source on the disk, not in memory the copy before left.
void drop_page_cache() {
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

void prepare_copy(netns::Network& network, std::uint64_t size) {
    recycle_page_cache(network.device(1).home(), size);
    drop_page_cache();
}

// CPU seconds of this process's children that have ended and been waited for.
double children_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One timed copy: its seconds, the CPU seconds per GiB of each side and their peak RSS in MiB.
struct Copy {
    double seconds = 0;
    double cpu_a = 0;
    double cpu_b = 0;
    double rss_a = 0;
    double rss_b = 0;
};

// The file from A to B through a pair of `program` (backend_host or the desktop program, with
// `env` added to each one's environment), from SendFile until B shows it Complete; their logs
// kept with `log_suffix`.
Copy through_pair(netns::Network& network, const fs::path& file, std::uint64_t size,
                  const std::string& program, const std::vector<std::vector<std::string>>& env,
                  const std::string& log_suffix) {
    std::string error;
    auto pair = bench::start_backend_pair(network, error, program, env[0], env[1]);
    if (!pair) fail(program + ": " + error);
    auto& hosts = pair->hosts;
    prepare_copy(network, size);
    const double gib = static_cast<double>(size) / (1024.0 * 1024 * 1024);
    const double cpu_a = bench::cpu_seconds(hosts[0].pid());
    const double cpu_b = bench::cpu_seconds(hosts[1].pid());
    const auto started = Clock::now();
    if (auto failure = bench::send_until_complete(*pair, file, 30min)) fail(*failure);
    Copy copy;
    copy.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    copy.cpu_a = (bench::cpu_seconds(hosts[0].pid()) - cpu_a) / gib;
    copy.cpu_b = (bench::cpu_seconds(hosts[1].pid()) - cpu_b) / gib;
    copy.rss_a = static_cast<double>(bench::status_kib(hosts[0].pid(), "VmHWM:")) / 1024;
    copy.rss_b = static_cast<double>(bench::status_kib(hosts[1].pid(), "VmHWM:")) / 1024;
    pair->controls.clear();
    for (auto& host : hosts) host.stop();
    bench::keep_logs(*pair, log_suffix);
    fs::remove(network.device(1).downloads() / file.filename());
    return copy;
}

// Whether device 1 listens on `port` (its own view of the TCP table).
bool listening(netns::Network& network, std::uint16_t port) {
    bool found = false;
    network.device(1).run([&] {
        std::ifstream table("/proc/thread-self/net/tcp");
        char local[16];
        std::snprintf(local, sizeof local, ":%04X ", port);
        for (std::string line; std::getline(table, line);)
            if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos)
                found = true;
    });
    return found;
}

// One socat connection carrying the file from A's disk to B's disk, 1 MiB at a time; the
// CPU seconds per GiB are both sides' together.
Copy over_plain_tcp(netns::Network& network, const fs::path& file, std::uint64_t size) {
    const auto target = network.device(1).home() / "plain.bin";
    const std::string port = std::to_string(plain_port);
    const double cpu = children_cpu_seconds();
    auto receiver = network.device(1).spawn({"socat", "-b", "1048576", "-u",
                                             "TCP4-LISTEN:" + port + ",reuseaddr",
                                             "OPEN:" + target.string() + ",creat,trunc"});
    const auto deadline = Clock::now() + 10s;
    while (!listening(network, plain_port)) {
        if (Clock::now() > deadline) fail("the plain copy's receiver never listened");
        std::this_thread::sleep_for(5ms);
    }
    prepare_copy(network, size);
    const auto started = Clock::now();
    auto sender =
        network.device(0).spawn({"socat", "-b", "1048576", "-u", "OPEN:" + file.string(),
                                 "TCP4:" + network.device(1).address().to_string() + ":" + port});
    const auto sent = sender.wait_for(30min);
    const auto received = receiver.wait_for(30min);
    Copy copy;
    copy.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (sent != 0 || received != 0 || fs::file_size(target) != size)
        fail("the plain copy broke off: " + sender.output() + receiver.output());
    copy.cpu_a = (children_cpu_seconds() - cpu) / (static_cast<double>(size) / (1 << 30));
    fs::remove(target);
    return copy;
}

std::string from_env(const char* name, const char* otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : otherwise;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const std::uint64_t size = mib << 20;
    const auto backend = from_env("TAVIRIN_BENCH_BACKEND_HOST", BACKEND_HOST_PATH);
    const auto program = from_env("TAVIRIN_BENCH_PROGRAM", DESKTOP_PROGRAM_PATH);
    std::string error;
    bool unavailable = false;
    auto network = netns::Network::create(2, &error, &unavailable);
    if (!network) fail("no network namespaces: " + error);

    const auto file = network->device(0).home() / "whole-program.bin";
    bench::write_noise_file(file, size);
    const double load = bench::load_average();
    const Copy alone = through_pair(*network, file, size, backend, {{}, {}}, "");
    // The desktop programs keep their data apart from the back ends' before them.
    std::vector<std::vector<std::string>> program_env;
    for (int i : {0, 1}) {
        const auto data = network->device(i).home().parent_path() / "program-data";
        program_env.push_back({"QT_QPA_PLATFORM=offscreen", "XDG_DATA_HOME=" + data.string()});
    }
    const Copy whole = through_pair(*network, file, size, program, program_env, "-program");
    const Copy plain = over_plain_tcp(*network, file, size);

    const double mb = static_cast<double>(size) / 1e6;
    std::printf("file: %llu MiB, load %.1f\n", static_cast<unsigned long long>(mib), load);
    for (const auto& [name, copy] : {std::pair{"back ends", alone}, {"programs", whole}}) {
        std::printf(
            "%s: %.2f s, %.1f MB/s, CPU s/GiB A %.2f + B %.2f, peak RSS A %.1f MiB, "
            "B %.1f MiB\n",
            name, copy.seconds, mb / copy.seconds, copy.cpu_a, copy.cpu_b, copy.rss_a, copy.rss_b);
    }
    std::printf("plain TCP (socat): %.2f s, %.1f MB/s, CPU s/GiB %.2f\n", plain.seconds,
                mb / plain.seconds, plain.cpu_a);
    std::printf("ratio to plain: back ends %.2f, programs %.2f\n", plain.seconds / alone.seconds,
                plain.seconds / whole.seconds);
    // One line for bench/whole_program.sh's summary of several runs.
    std::printf(
        "row: load %.1f back_ends_MBps %.1f programs_MBps %.1f plain_MBps %.1f ratio %.3f "
        "program_ratio %.3f cpu_a %.2f cpu_b %.2f prog_cpu_a %.2f prog_cpu_b %.2f cpu_plain %.2f "
        "rss_a %.1f rss_b %.1f prog_rss_a %.1f prog_rss_b %.1f\n",
        load, mb / alone.seconds, mb / whole.seconds, mb / plain.seconds,
        plain.seconds / alone.seconds, plain.seconds / whole.seconds, alone.cpu_a, alone.cpu_b,
        whole.cpu_a, whole.cpu_b, plain.cpu_a, alone.rss_a, alone.rss_b, whole.rss_a, whole.rss_b);
    return 0;
}
