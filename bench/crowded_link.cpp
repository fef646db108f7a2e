// Files to a peer behind a slow link, between two back ends in a pair of network namespaces:
// every file must arrive without anyone doing anything, also when its transfer waits its turn
// behind the others for longer than a receive waits for a byte, and when its data connection
// alone goes silent for longer than that while the control connection goes on. The link is
// shaped at the switch between the devices, both ways, by tbf.
//
//   crowded_link_bench files <count> <bytes> <rate> <burst> <latency> [backend_host]
//       <count> files of <bytes> dropped at once on B by A, the link at <rate> with that burst
//       and latency (tc's notation; 64kbit 3kb 1s: a queue of about a second, which drops;
//       64kbit 256kb 200ms: one that holds half a minute): when each file was Complete on both
//       sides, in seconds from the drop, and how many were within the wait (420 s, or
//       TAVIRIN_BENCH_FILES_WAIT seconds); for the others, each side's state
//   crowded_link_bench stall [backend_host]
//       one file of 50,000 bytes from A to B, the link at 64kbit 3kb 1s; once its data
//       connection is up, every packet of A on the peer port but those of the control
//       connection is dropped for 35 s (needs nft): the seconds from the end of the drop until
//       both sides show it Complete (given up after 120 s), and each side's state and count
//       40 s after the drop ended
//
// Needs root (network namespaces); run it from the build tree of a Release build with the tests
// on (see bench/crowded_link.sh).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend_pair.hpp"
#include "e2e/control.hpp"
#include "e2e/stalled_data.hpp"
#include "netns/command.hpp"
#include "netns/netns.hpp"
#include "process_figures.hpp"

namespace {

using namespace tavirin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bench::fail;

// Shapes what the switch hands device `i` to `rate`, with that burst and latency (tc's
// notation): the slow link lies between the devices, as a router's would, so that what queues
// and drops there is the link's, not a device's own interface's (a device whose own queue is full
// gives up on a connection after a few seconds).
void limit_rate_into(netns::Network& network, int i, const std::string& rate,
                     const std::string& burst = "3kb", const std::string& latency = "1s") {
    const auto shaped = netns::run_command(
        {"ip", "netns", "exec", network.switch_name(), "tc", "qdisc", "replace", "dev",
         "p" + std::to_string(i), "root", "tbf", "rate", rate, "burst", burst, "latency", latency});
    if (!shaped.ok()) fail("tc: " + shaped.output);
}

// A file record's state, count and error, for a row: "state/count/error".
std::string record_of(const std::optional<cli::ChatRep>& chat, const std::string& name,
                      voc::MessageDirection direction) {
    if (!chat) return "none";
    const auto file = e2e::find_file(*chat, name, direction);
    if (!file) return "none";
    const std::string error = bench::error_word(file->file());
    return voc::TransferStatus_Name(file->file().transfer_status()) + "/" +
           std::to_string(file->file().file_transferred()) + "/" + error;
}

int files_main(netns::Network& network, bench::BackendPair& pair, int count, std::uint64_t size,
               const std::string& rate, const std::string& burst, const std::string& latency) {
    const char* wait_env = std::getenv("TAVIRIN_BENCH_FILES_WAIT");
    const auto wait = std::chrono::seconds(wait_env ? std::atoi(wait_env) : 420);
    const auto& a = network.device(0);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back("crowded-" + std::to_string(i) + ".bin");
        bench::write_noise_file(a.home() / names.back(), size, static_cast<std::uint64_t>(i));
    }
    for (int i : {0, 1}) limit_rate_into(network, i, rate, burst, latency);
    auto& controls = pair.controls;
    bench::CompleteNames sent(*controls[0], pair.b_id, voc::outgoing);
    bench::CompleteNames received(*controls[1], pair.a_id, voc::incoming);
    auto at_a = controls[0]->chat(pair.b_id);
    auto at_b = controls[1]->chat(pair.a_id);
    const auto started = Clock::now();
    for (const auto& name : names) {
        const auto status = controls[0]->send_file(pair.b_id, (a.home() / name).string(), wait);
        if (!status.ok()) fail("SendFile failed: " + e2e::error_text(status));
    }
    (void)(sent.wait_all(names, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    wait - (Clock::now() - started))) &&
           received.wait_all(names,
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::max<Clock::duration>(0s, wait - (Clock::now() - started)))));
    // Each file's time: when the later side first showed it Complete.
    std::vector<double> times;
    std::string others;
    for (const auto& name : names) {
        const auto a_at = sent.first_at(name);
        const auto b_at = received.first_at(name);
        if (a_at && b_at && std::max(*a_at, *b_at) - started <= wait) {
            times.push_back(
                std::chrono::duration<double>(std::max(*a_at, *b_at) - started).count());
            continue;
        }
        others += " " + name + ":a=" + record_of(at_a->latest(), name, voc::outgoing) +
                  ",b=" + record_of(at_b->latest(), name, voc::incoming);
    }
    std::sort(times.begin(), times.end());
    at_a.reset();
    at_b.reset();
    controls.clear();
    for (auto& host : pair.hosts) host.stop();
    bench::keep_logs(pair, "-files");
    std::printf(
        "files %d of %llu bytes at %s both ways: %zu complete on both sides within %lld s\n", count,
        static_cast<unsigned long long>(size), rate.c_str(), times.size(),
        static_cast<long long>(wait.count()));
    std::printf("  seconds:");
    for (double t : times) std::printf(" %.0f", t);
    std::printf("\n  not complete:%s\n", others.empty() ? " -" : others.c_str());
    std::printf("row: scenario files count %d bytes %llu complete %zu last %.1f end\n", count,
                static_cast<unsigned long long>(size), times.size(),
                times.empty() ? -1.0 : times.back());
    return 0;
}

// How long the stall scenario drops the data connection's packets: past a receive's byte wait.
constexpr auto data_drop = 35s;

int stall_main(netns::Network& network, bench::BackendPair& pair) {
    const auto& a = network.device(0);
    const std::string name = "stalled.bin";
    const auto file = a.home() / name;
    bench::write_noise_file(file, 50'000);
    for (int i : {0, 1}) limit_rate_into(network, i, "64kbit");
    const auto control_connections = e2e::peer_port_connections(a);
    if (control_connections.empty()) fail("A has no control connection");
    auto& controls = pair.controls;
    bench::CompleteNames sent(*controls[0], pair.b_id, voc::outgoing);
    bench::CompleteNames received(*controls[1], pair.a_id, voc::incoming);
    auto at_a = controls[0]->chat(pair.b_id);
    auto at_b = controls[1]->chat(pair.a_id);
    const auto status = controls[0]->send_file(pair.b_id, file.string());
    if (!status.ok()) fail("SendFile failed: " + e2e::error_text(status));
    // The data connection: a connection on the peer port that was not there before, in any
    // state (with the whole file written, its sending side is closed at once).
    const auto data_up = Clock::now() + 30s;
    const auto new_one = [&] {
        std::istringstream lines(a.exec({"ss", "-Htn"}).output);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string state, receive_queue, send_queue, local, remote;
            if (!(fields >> state >> receive_queue >> send_queue >> local >> remote)) continue;
            const e2e::PortPair ports{local.substr(local.rfind(':') + 1),
                                      remote.substr(remote.rfind(':') + 1)};
            if ((ports.first == "37789" || ports.second == "37789") &&
                !control_connections.count(ports))
                return true;
        }
        return false;
    };
    while (!new_one()) {
        if (Clock::now() > data_up) fail("no data connection came up");
        std::this_thread::sleep_for(20ms);
    }
    const auto silenced = e2e::silence_other_connections(network, a, control_connections);
    if (!silenced.ok()) fail("nft: " + silenced.output);
    std::this_thread::sleep_for(data_drop);
    const auto through_again = e2e::let_connections_through(a);
    if (!through_again.ok()) fail("nft: " + through_again.output);
    const auto let_through_at = Clock::now();
    std::this_thread::sleep_until(let_through_at + 40s);
    const std::string a_40 = record_of(at_a->latest(), name, voc::outgoing);
    const std::string b_40 = record_of(at_b->latest(), name, voc::incoming);
    const bool through = sent.wait_all({name}, 80s) && received.wait_all({name}, 1s);
    double seconds = -1;
    if (through) {
        seconds = std::chrono::duration<double>(
                      std::max(*sent.first_at(name), *received.first_at(name)) - let_through_at)
                      .count();
    }
    at_a.reset();
    at_b.reset();
    controls.clear();
    for (auto& host : pair.hosts) host.stop();
    bench::keep_logs(pair, "-stall");
    std::printf("row: scenario stall through %d seconds %.1f a_at_40s %s b_at_40s %s end\n",
                through ? 1 : 0, seconds, a_40.c_str(), b_40.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) fail("which scenario?");
    const std::string scenario = argv[1];
    const int first_optional = scenario == "files" ? 7 : 2;
    if (scenario == "files" && argc < 7)
        fail("files <count> <bytes> <rate> <burst> <latency> [backend_host]");
    std::string error;
    bool unavailable = false;
    auto network = netns::Network::create(2, &error, &unavailable);
    if (!network) fail("no network namespaces: " + error);
    auto pair = argc > first_optional
                    ? bench::start_backend_pair(*network, error, argv[first_optional])
                    : bench::start_backend_pair(*network, error);
    if (!pair) fail(error);
    if (scenario == "files")
        return files_main(*network, *pair, std::stoi(argv[2]), std::stoull(argv[3]), argv[4],
                          argv[5], argv[6]);
    if (scenario == "stall") return stall_main(*network, *pair);
    fail("no scenario " + scenario);
}
