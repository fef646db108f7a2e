// Whole-program time of a resumed send: in one pair of network namespaces, one file goes from
// device A to device B through the two back ends, A pauses it once B has half of it, and A
// resumes it; timed from the resume until B's record is Complete. B is reached over the gRPC
// peer service alone (its api2 traffic is refused; needs nft), or over api2 when asked. The
// file is sparse, so its bytes cost no disk and come from memory: the figure is the back ends'
// own work. Prints the time, where the send resumed, and the bytes A read (its "rchar") and the
// CPU seconds it used during the resume.
//
//   resume_bench [size in MiB, default 4096] [grpc|api2, default grpc] [backend_host, default
//                this build's: another build's, to compare]
//
// TAVIRIN_BENCH_SLOW_MIB_S: A reads the bytes below the first send's pause (half the file, or the
// size given with a tail) at this pace when it resumes (a
// slow source: a cold disk, a USB stick, a network share), through the slow_reads library
// preloaded into it; the first send reads at full speed. TAVIRIN_BENCH_SLOW_RECEIVER=1: B reads
// its partial file at that pace instead (a slow disk under the receiver), A at full speed.
// TAVIRIN_BENCH_TAIL_KIB: the file is this many KiB longer than the size given, and the first
// send is paused with that tail left, not at half: A's first send takes 5 s to read the tail, and
// the pause lands meanwhile.
// TAVIRIN_BENCH_RESUME_LIMIT: how long the resumed send may take, in seconds (1800).
//
// Needs root (network namespaces); run it from the build tree of a Release build with the
// tests on (see bench/resume.sh).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend_pair.hpp"
#include "core/partial_file.hpp"
#include "e2e/control.hpp"
#include "e2e/grpc_only.hpp"
#include "netns/netns.hpp"
#include "process_figures.hpp"

namespace {

using namespace tavirin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using bench::fail;

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 4096;
    const bool grpc = argc <= 2 || std::string(argv[2]) != "api2";
    const char* tail_text = std::getenv("TAVIRIN_BENCH_TAIL_KIB");
    const std::uint64_t tail = tail_text ? std::stoull(tail_text) << 10 : 0;
    const std::uint64_t size = (mib << 20) + tail;
    std::string error;
    bool unavailable = false;
    auto network = netns::Network::create(2, &error, &unavailable);
    if (!network) fail("no network namespaces: " + error);
    if (grpc) {
        const auto loaded = e2e::make_grpc_only(*network, network->device(1));
        if (!loaded.ok()) fail("cannot refuse api2 on B (nft): " + loaded.output);
    }
    const char* slow = std::getenv("TAVIRIN_BENCH_SLOW_MIB_S");
    const char* slow_receiver = std::getenv("TAVIRIN_BENCH_SLOW_RECEIVER");
    const bool receiver_slow = slow && slow_receiver && std::string(slow_receiver) == "1";
    const std::uint64_t pause_at = tail ? mib << 20 : size / 2;
    const char* limit_text = std::getenv("TAVIRIN_BENCH_RESUME_LIMIT");
    const std::chrono::seconds limit(limit_text ? std::stoll(limit_text) : 1800);
    const std::string name = "resumed.bin";
    // Exists from the resume on: only then are the slow side's reads of its file paced.
    const auto slow_switch =
        fs::temp_directory_path() / ("tavirin-slow-reads-" + std::to_string(getpid()));
    // Exists until the pause: A's first send reads the tail slowly, so that the pause lands
    // before it however fast the link is.
    const auto first_switch =
        fs::temp_directory_path() / ("tavirin-slow-first-" + std::to_string(getpid()));
    std::vector<std::string> a_env;
    std::vector<std::string> b_env;
    if (slow && !receiver_slow) {
        a_env = {std::string("LD_PRELOAD=") + SLOW_READS_PATH, "TAVIRIN_SLOW_READS_NAME=" + name,
                 "TAVIRIN_SLOW_READS_SWITCH=" + slow_switch.string(),
                 "TAVIRIN_SLOW_READS_BELOW=" + std::to_string(pause_at),
                 std::string("TAVIRIN_SLOW_READS_MIB_S=") + slow};
    }
    if (tail) {
        std::ofstream(first_switch).close();
        if (a_env.empty()) {
            a_env = {std::string("LD_PRELOAD=") + SLOW_READS_PATH,
                     "TAVIRIN_SLOW_READS_NAME=" + name};
        }
        a_env.insert(a_env.end(), {"TAVIRIN_SLOW_READS_FIRST_SWITCH=" + first_switch.string(),
                                   "TAVIRIN_SLOW_READS_FIRST_FROM=" + std::to_string(pause_at),
                                   "TAVIRIN_SLOW_READS_FIRST_BELOW=" + std::to_string(size),
                                   "TAVIRIN_SLOW_READS_FIRST_MIB_S=" +
                                       std::to_string(static_cast<double>(tail) / 5 / (1 << 20))});
    }
    if (receiver_slow) {
        // The partial file's name: the partial-name prefix, a hyphen and the file's name.
        b_env = {std::string("LD_PRELOAD=") + SLOW_READS_PATH,
                 "TAVIRIN_SLOW_READS_NAME=" + std::string(partial_file_prefix) + "-" + name,
                 "TAVIRIN_SLOW_READS_SWITCH=" + slow_switch.string(),
                 "TAVIRIN_SLOW_READS_BELOW=" + std::to_string(size),
                 std::string("TAVIRIN_SLOW_READS_MIB_S=") + slow};
    }
    auto pair = bench::start_backend_pair(*network, error, argc > 3 ? argv[3] : BACKEND_HOST_PATH,
                                          a_env, b_env);
    if (!pair) fail(error);
    auto& controls = pair->controls;
    // Gives up with `why`, keeping the back ends' logs.
    auto give_up = [&](const std::string& why) {
        controls.clear();
        for (auto& host : pair->hosts) host.stop();
        bench::keep_logs(*pair);
        fs::remove(slow_switch);
        fs::remove(first_switch);
        fail(why);
    };

    const auto file = network->device(0).home() / name;
    std::ofstream(file, std::ios::binary).close();
    fs::resize_file(file, size);

    auto sender_chat = controls[0]->chat(pair->b_id);
    auto receiver_chat = controls[1]->chat(pair->a_id);
    // Over the gRPC peer service the call lasts until the send ends.
    std::thread first([&] { (void)controls[0]->send_file(pair->b_id, file.string(), 30min); });
    const auto half = receiver_chat->wait(
        [&](const cli::ChatRep& chat) {
            auto got = e2e::find_file(chat, name, voc::incoming);
            return got && got->file().file_transferred() >= pause_at;
        },
        30min);
    if (!half) give_up("B never had the bytes to pause at");
    const auto sent = sender_chat->wait([&](const cli::ChatRep& chat) {
        return e2e::find_file(chat, name, voc::outgoing).has_value();
    });
    if (!sent) give_up("A never listed the file");
    const auto id = e2e::find_file(*sent, name, voc::outgoing)->id();
    if (!controls[0]->pause_outgoing(id).ok()) give_up("the pause failed");
    std::uint64_t resumed_at = 0;
    for (auto* chat : {sender_chat.get(), receiver_chat.get()}) {
        const auto direction = chat == sender_chat.get() ? voc::outgoing : voc::incoming;
        const auto paused = chat->wait(
            [&](const cli::ChatRep& rep) {
                auto got = e2e::find_file(rep, name, direction);
                return got && got->file().transfer_status() == voc::paused;
            },
            60s, chat->from_latest());
        if (!paused) give_up("the pause never showed");
        if (direction == voc::incoming)
            resumed_at = e2e::find_file(*paused, name, direction)->file().file_transferred();
    }
    first.join();
    fs::remove(first_switch);
    if (slow) std::ofstream(slow_switch).close();

    const pid_t a = pair->hosts[0].pid();
    const long long read_before = bench::io_bytes(a, "rchar:");
    const double cpu_before = bench::cpu_seconds(a);
    // A resume right after the pause may find B still letting go of the first receive ("[2]
    // canceled"): that attempt ends at once, and the next one is timed. Over the gRPC peer
    // service the call lasts until the send ends.
    auto started = Clock::now();
    for (int attempt = 0;; ++attempt) {
        started = Clock::now();
        const auto resumed = controls[0]->resume_outgoing(id, 30min);
        if (resumed.ok()) break;
        const std::string why = e2e::error_text(resumed);
        if (why.find("[2] canceled") == std::string::npos || attempt == 100)
            give_up("the resume failed: " + why);
    }
    const auto done = receiver_chat->wait(
        [&](const cli::ChatRep& chat) {
            auto got = e2e::find_file(chat, name, voc::incoming);
            return got && got->file().transfer_status() == voc::complete;
        },
        limit, receiver_chat->from_latest());
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!done)
        give_up("the resumed send never completed within " + std::to_string(limit.count()) + " s");
    fs::remove(slow_switch);
    const double read_gib =
        static_cast<double>(bench::io_bytes(a, "rchar:") - read_before) / (1024.0 * 1024 * 1024);
    const double cpu = bench::cpu_seconds(a) - cpu_before;

    sender_chat.reset();
    receiver_chat.reset();
    controls.clear();
    for (auto& host : pair->hosts) host.stop();
    bench::keep_logs(*pair);
    const std::string pace =
        !slow ? ""
        : receiver_slow
            ? std::string(", B's partial file read at ") + slow + " MiB/s"
            : ", the first " + std::to_string(pause_at >> 20) + " MiB read at " + slow + " MiB/s";
    std::printf(
        "%s: %llu MiB + %llu KiB resumed at %.1f MiB (%llu bytes left)%s: %.2f s, A read %.2f "
        "GiB, A CPU %.2f s\n",
        grpc ? "gRPC" : "api2", static_cast<unsigned long long>(mib),
        static_cast<unsigned long long>(tail >> 10),
        static_cast<double>(resumed_at) / (1024.0 * 1024),
        static_cast<unsigned long long>(size - resumed_at), pace.c_str(), seconds, read_gib, cpu);
    std::printf("row: seconds %.2f read_gib %.2f cpu_a %.2f\n", seconds, read_gib, cpu);
    return 0;
}
