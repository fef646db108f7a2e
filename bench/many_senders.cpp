// Several devices drop more files on one device at once than it receives at once, each device a
// whole back end in a network namespace of its own, all on one switch, the link into the
// receiver shaped there by tbf: how many files are Complete on both sides within the wait, when
// the last one was, against the time the link alone needs, and what the receives cost on the
// way (offers refused for now, receives stopped before their end). Nobody clicks anything.
//
//   many_senders_bench <senders> <files> <bytes> <rate> [backend_host]
//       each of <senders> devices drops <files> files of <bytes> (sparse, a few bytes of their
//       own at the start) on the receiver at once, each from a thread of its own; the link into
//       the receiver at <rate> (tc's notation) through a queue of 256kb that waits at most
//       200 ms. Waits until every file is Complete on both sides, or for 300 s
//       (TAVIRIN_BENCH_FILES_WAIT seconds)
//
// What the receiver's log counts: offers refused because it had no place left ("too many open
// receives"), receives that ended quietly (the Cancel it writes to their sender: with nobody
// pausing, a receive told to give up its place) and receives that ended for want of bytes ("no
// byte came"). What the senders' logs count: the offers they wrote (SendTaskReq), each file's
// first and every one again after a refusal or a give-up. And each device's open descriptors
// (/proc/PID/fd) just before the drops and once all is done (when they are back to that figure,
// or 10 s after the wait for the files ended).
//
// Needs root (network namespaces); run it from the build tree of a Release build with the tests
// on (see bench/many_senders.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend_pair.hpp"
#include "e2e/control.hpp"
#include "netns/command.hpp"
#include "netns/netns.hpp"
#include "process_figures.hpp"
#include "support/open_descriptors.hpp"

namespace {

using namespace tavirin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bench::fail;

// Shapes what the switch hands device `i` to `rate` through the queue the end-to-end tests'
// slow links use: the link lies between the devices, as a router's would.
void limit_rate_into(netns::Network& network, int i, const std::string& rate) {
    const auto shaped =
        netns::run_command({"ip", "netns", "exec", network.switch_name(), "tc", "qdisc", "replace",
                            "dev", "p" + std::to_string(i), "root", "tbf", "rate", rate, "burst",
                            "256kb", "latency", "200ms"});
    if (!shaped.ok()) fail("tc: " + shaped.output);
}

// A file of `size` bytes whose first eight are `seed` and the rest a hole: no disk and no CPU
// to make, and no two files alike.
void write_sparse_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed) {
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(&seed), sizeof seed);
    }
    std::filesystem::resize_file(path, size);
}

// A file record's state and error, for the count of those left over: "state/error".
std::string state_of(const std::optional<cli::ChatRep>& chat, const std::string& name,
                     voc::MessageDirection direction) {
    if (!chat) return "none";
    const auto file = e2e::find_file(*chat, name, direction);
    if (!file) return "none";
    const std::string error = bench::error_word(file->file());
    return voc::TransferStatus_Name(file->file().transfer_status()) + "/" + error;
}

// How many lines of `log` hold both `first` and `second`.
std::size_t lines_with_both(const std::string& log, const std::string& first,
                            const std::string& second) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < log.size();) {
        auto end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string_view line(log.data() + at, end - at);
        n += line.find(first) != std::string_view::npos &&
             line.find(second) != std::string_view::npos;
        at = end + 1;
    }
    return n;
}

// A rate in tc's notation ("200mbit", "512kbit") in bits per second.
double bits_per_second(const std::string& rate) {
    std::size_t used = 0;
    const double value = std::stod(rate, &used);
    const std::string unit = rate.substr(used);
    if (unit == "gbit") return value * 1e9;
    if (unit == "mbit") return value * 1e6;
    if (unit == "kbit") return value * 1e3;
    if (unit == "bit" || unit.empty()) return value;
    fail("rate in gbit, mbit, kbit or bit: " + rate);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) fail("<senders> <files> <bytes> <rate> [backend_host]");
    const int senders = std::stoi(argv[1]);
    const int files = std::stoi(argv[2]);
    const std::uint64_t size = std::stoull(argv[3]);
    const std::string rate = argv[4];
    const std::string backend = argc > 5 ? argv[5] : BACKEND_HOST_PATH;
    const char* wait_env = std::getenv("TAVIRIN_BENCH_FILES_WAIT");
    const auto wait = std::chrono::seconds(wait_env ? std::atoi(wait_env) : 300);

    std::string error;
    bool unavailable = false;
    auto network = netns::Network::create(1 + senders, &error, &unavailable);
    if (!network) fail("no network namespaces: " + error);
    // Device 0 receives; devices 1 to <senders> send.
    std::vector<netns::Process> hosts;
    std::vector<std::unique_ptr<e2e::Control>> controls;
    for (int i = 0; i <= senders; ++i) {
        hosts.push_back(network->device(i).spawn({backend}));
        auto control = e2e::Control::connect(network->device(i));
        if (!control) fail("back end " + std::to_string(i) + " never answered");
        controls.push_back(std::move(control));
    }
    std::vector<e2e::DeviceId> ids(1 + senders);  // as the other side lists each
    for (int s = 1; s <= senders; ++s) {
        const auto receiver =
            controls[s]->wait_for_peer(network->device(0).address().to_string(), 30s);
        const auto sender =
            controls[0]->wait_for_peer(network->device(s).address().to_string(), 30s);
        if (!receiver || !sender)
            fail("device " + std::to_string(s) + " and the receiver never found each other");
        ids[0] = *receiver;
        ids[s] = *sender;
    }
    std::vector<std::vector<std::string>> names(1 + senders);
    for (int s = 1; s <= senders; ++s) {
        for (int i = 0; i < files; ++i) {
            names[s].push_back("from-" + std::to_string(s) + "-" + std::to_string(i) + ".bin");
            write_sparse_file(network->device(s).home() / names[s].back(), size,
                              static_cast<std::uint64_t>(s * files + i));
        }
    }
    limit_rate_into(*network, 0, rate);

    std::vector<std::unique_ptr<bench::CompleteNames>> sent(1 + senders);
    std::vector<std::unique_ptr<bench::CompleteNames>> received(1 + senders);
    std::vector<std::unique_ptr<e2e::Watch<cli::ChatRep>>> at_sender(1 + senders);
    std::vector<std::unique_ptr<e2e::Watch<cli::ChatRep>>> at_receiver(1 + senders);
    for (int s = 1; s <= senders; ++s) {
        sent[s] = std::make_unique<bench::CompleteNames>(*controls[s], ids[0], voc::outgoing);
        received[s] = std::make_unique<bench::CompleteNames>(*controls[0], ids[s], voc::incoming);
        at_sender[s] = controls[s]->chat(ids[0]);
        at_receiver[s] = controls[0]->chat(ids[s]);
    }
    const double receiver_cpu_before = bench::cpu_seconds(hosts[0].pid());
    auto descriptors = [&] {
        std::vector<std::size_t> n;
        for (const auto& host : hosts) n.push_back(test_support::open_descriptors(host.pid()));
        return n;
    };
    const std::vector<std::size_t> descriptors_before = descriptors();

    const auto started = Clock::now();
    std::vector<std::thread> drops;
    std::vector<std::string> failed(1 + senders);
    for (int s = 1; s <= senders; ++s) {
        drops.emplace_back([&, s] {
            for (const auto& name : names[s]) {
                const auto done = controls[s]->send_file(
                    ids[0], (network->device(s).home() / name).string(), wait);
                if (!done.ok() && failed[s].empty()) failed[s] = e2e::error_text(done);
            }
        });
    }
    for (auto& drop : drops) drop.join();
    const double dropped_in = std::chrono::duration<double>(Clock::now() - started).count();
    for (int s = 1; s <= senders; ++s)
        if (!failed[s].empty())
            fail("SendFile failed on device " + std::to_string(s) + ": " + failed[s]);

    const auto until = started + wait;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max<Clock::duration>(0s, until - Clock::now()));
    };
    for (int s = 1; s <= senders; ++s) {
        if (!sent[s]->wait_all(names[s], left())) break;
        if (!received[s]->wait_all(names[s], left())) break;
    }
    const double receiver_cpu = bench::cpu_seconds(hosts[0].pid()) - receiver_cpu_before;
    // What the last attempts held closes within seconds; a leak stays.
    std::vector<std::size_t> descriptors_after = descriptors();
    for (const auto settled = Clock::now() + 10s;
         Clock::now() < settled &&
         !std::equal(descriptors_after.begin(), descriptors_after.end(), descriptors_before.begin(),
                     [](std::size_t after, std::size_t before) { return after <= before; });
         descriptors_after = descriptors())
        std::this_thread::sleep_for(100ms);

    // Each file's time: when the later side first showed it Complete. What is left over is
    // counted by each side's state of it.
    std::vector<double> times;
    std::map<std::string, int> left_over;
    for (int s = 1; s <= senders; ++s) {
        for (const auto& name : names[s]) {
            const auto a_at = sent[s]->first_at(name);
            const auto b_at = received[s]->first_at(name);
            if (a_at && b_at && std::max(*a_at, *b_at) - started <= wait) {
                times.push_back(
                    std::chrono::duration<double>(std::max(*a_at, *b_at) - started).count());
                continue;
            }
            ++left_over["sender=" + state_of(at_sender[s]->latest(), name, voc::outgoing) +
                        ",receiver=" + state_of(at_receiver[s]->latest(), name, voc::incoming)];
        }
    }
    std::sort(times.begin(), times.end());
    for (int s = 1; s <= senders; ++s) {
        sent[s].reset();
        received[s].reset();
        at_sender[s].reset();
        at_receiver[s].reset();
    }
    controls.clear();
    for (auto& host : hosts) host.stop();

    const std::string receiver_log = hosts[0].output();
    const auto refused = bench::lines_with(receiver_log, "too many open receives").first;
    const auto no_byte = bench::lines_with(receiver_log, "no byte came for").first;
    // What the receiver writes to a sender goes through its writer, which traces each message.
    const auto gave_up = lines_with_both(receiver_log, "[writer_motor]", "inner: Some(Cancel(");
    std::size_t offers = 0;
    for (int s = 1; s <= senders; ++s)
        offers += lines_with_both(hosts[s].output(), "[writer_motor]", "inner: Some(SendTaskReq(");
    if (const char* logs = std::getenv("TAVIRIN_BENCH_LOGS")) {
        for (std::size_t i = 0; i < hosts.size(); ++i)
            std::ofstream(std::filesystem::path(logs) /
                          ("backend-" + std::to_string(i) + "-many-senders.log"))
                << hosts[i].output();
    }

    const int total = senders * files;
    const double link_seconds =
        static_cast<double>(total) * static_cast<double>(size) * 8 / bits_per_second(rate);
    std::printf(
        "%d senders x %d files of %llu bytes into one device at %s (the link alone: %.1f s)\n",
        senders, files, static_cast<unsigned long long>(size), rate.c_str(), link_seconds);
    std::printf("  dropped in %.1f s; %zu of %d complete on both sides within %lld s", dropped_in,
                times.size(), total, static_cast<long long>(wait.count()));
    if (static_cast<int>(times.size()) == total)
        std::printf(", the last at %.1f s (%.2f x the link's time)\n", times.back(),
                    times.back() / link_seconds);
    else
        std::printf(", not all by %lld s\n", static_cast<long long>(wait.count()));
    if (!times.empty())
        std::printf("  complete at: first %.1f s, median %.1f s, last %.1f s\n", times.front(),
                    times[times.size() / 2], times.back());
    std::printf(
        "  receiver: %zu offers refused for want of a place, %zu receives told to give up, "
        "%zu receives without bytes for too long, %.1f s of CPU\n",
        refused, gave_up, no_byte, receiver_cpu);
    std::printf("  senders: %zu offers for the %d files\n", offers, total);
    auto listed = [](const std::vector<std::size_t>& n) {
        std::string text;
        for (std::size_t i = 0; i < n.size(); ++i) text += (i ? "," : "") + std::to_string(n[i]);
        return text;
    };
    std::printf("  descriptors (receiver first): before %s, after %s\n",
                listed(descriptors_before).c_str(), listed(descriptors_after).c_str());
    std::printf("  left over:");
    if (left_over.empty()) std::printf(" -");
    for (const auto& [state, n] : left_over) std::printf(" %d x %s", n, state.c_str());
    std::printf("\n");
    std::printf(
        "row: senders %d files %d bytes %llu complete %zu last %.1f link %.1f refused %zu "
        "gave_up %zu no_byte %zu offers %zu receiver_cpu %.1f unsent %zu fds_before %s "
        "fds_after %s end\n",
        senders, files, static_cast<unsigned long long>(size), times.size(),
        static_cast<int>(times.size()) == total ? times.back() : -1.0, link_seconds, refused,
        gave_up, no_byte, offers, receiver_cpu, static_cast<std::size_t>(total) - times.size(),
        listed(descriptors_before).c_str(), listed(descriptors_after).c_str());
    return 0;
}
