// Floods of connections against a back end in a namespace: a real peer A (device 0), the
// target back end B (device 1) and a flooding host (device 2). While the flood runs, the bench
// samples B's open descriptors and resident memory every second, greets B as a peer from A's
// namespace (`backend_host say`) every few seconds, and calls B's control service as its owner
// over a new connection each time.
//
//   connection_flood_bench silent   300 connections that send nothing, all reopened every 10 s
//   connection_flood_bench churn    300 connections that send nothing, each dialled again as soon
//                                   as it was closed
//   connection_flood_bench prefix   150 new connections a second that send "P" and stay
//   connection_flood_bench preface  150 new connections a second that send the whole HTTP/2
//                                   preface and stay
//   connection_flood_bench control  user nobody, in B's namespace, holds 1,100 connections to
//                                   the control port, each with the preface and its settings
//   connection_flood_bench calls    300 addresses of the flooding host each open a SendFile call
//                                   (its headers, no message) on a connection of their own, and
//                                   keep it; meanwhile A, a whole back end that reaches B only
//                                   through the gRPC peer service over a slowed link, sends B
//                                   4 MiB files one after another
//   connection_flood_bench call-churn  the same, each address opening a new connection and call
//                                   as soon as B ended its last
//
// Options after the mode: --seconds N (the flood's length, default 60, 90 for the crowds of
// calls), --nofile SOFT:HARD (B's descriptor limits, default 1024:4096, which B raises to the
// hard one at start), --backend PATH (another build's backend_host, to compare). The last two
// are for the floods of bare connections only: the crowds of calls run this build's back ends.
// For the crowds of calls: --mib N (the size of each file A sends, default 4), --link RATE (A's
// link, in tc's notation, default 1600kbit, "full" to leave it as it is).
//
// A crowd of calls reports how long its calls lived, each of A's sends (whether B got the
// file, and when it began and how long it took), B's log line where it cut a send of A's to
// make room, B's descriptors and memory before, at their peak and a minute after the flood, and
// the machine's load.
//
// Needs root (network namespaces); run it from the build tree of a Release build with the
// tests on (see bench/connection_flood.sh).
#include <arpa/inet.h>
#include <grpcpp/create_channel_posix.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api.grpc.pb.h"
#include "backend_pair.hpp"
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
using bench::lines_with;

// ---- the flooding side

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// An empty SETTINGS frame: what a client sends right after the preface.
constexpr char empty_settings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};

struct FloodPlan {
    std::size_t hold = 0;           // reopen closed connections up to this many
    std::size_t per_second = 0;     // new connections each second, whatever is open
    std::chrono::seconds reset{0};  // close all and start again this often (0: never)
    std::string payload;
    bool at_once = false;  // a closed connection is dialled again at once
};

FloodPlan plan_of(const std::string& mode) {
    if (mode == "silent") return {.hold = 300, .reset = 10s, .payload = {}};
    if (mode == "churn") return {.hold = 300, .payload = {}, .at_once = true};
    if (mode == "prefix") return {.per_second = 150, .payload = "P"};
    if (mode == "preface") return {.per_second = 150, .payload = std::string(preface)};
    if (mode == "control")
        return {
            .hold = 1100,
            .payload = std::string(preface) + std::string(empty_settings, sizeof empty_settings)};
    fail("unknown mode " + mode);
}

sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    return at;
}

// A connection that gave up within a second counts as not made (the target's backlog is full).
// From `from` when given, else from the address the system picks.
int dial(const sockaddr_in& at, const std::string& payload, const sockaddr_in* from = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if ((from != nullptr &&
         ::bind(fd, reinterpret_cast<const sockaddr*>(from), sizeof *from) != 0) ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        (!payload.empty() && ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) !=
                                 static_cast<ssize_t>(payload.size()))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the target closed `fd`; what it sent is dropped.
bool closed_by_target(int fd) {
    char buffer[4096];
    for (;;) {
        const auto got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0) return true;
        if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

// A flood holds more connections than the usual soft limit allows.
void raise_descriptor_limit() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

int flood(const std::string& mode, const std::string& target, std::uint16_t port, int seconds) {
    raise_descriptor_limit();
    if (mode == "control" && (::setgid(65534) != 0 || ::setuid(65534) != 0))
        fail("cannot become nobody");
    const FloodPlan plan = plan_of(mode);
    const sockaddr_in at = ipv4(target, port);

    std::vector<int> open;
    std::size_t made = 0, failed = 0, closed = 0;
    const auto start = Clock::now();
    auto next_reset = start + plan.reset;
    auto next_second = start;
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        const auto now = Clock::now();
        if (plan.reset.count() > 0 && now >= next_reset) {
            for (int fd : open) ::close(fd);
            open.clear();
            next_reset += plan.reset;
        }
        std::erase_if(open, [&](int fd) {
            if (!closed_by_target(fd)) return false;
            ::close(fd);
            ++closed;
            return true;
        });
        std::size_t wanted = plan.hold > open.size() ? plan.hold - open.size() : 0;
        if (plan.per_second > 0 && now >= next_second) {
            wanted += plan.per_second;
            next_second += 1s;
        }
        for (std::size_t i = 0; i < wanted; ++i) {
            const int fd = dial(at, plan.payload);
            if (fd < 0) {
                ++failed;
                continue;
            }
            ++made;
            open.push_back(fd);
        }
        if (!plan.at_once) std::this_thread::sleep_for(100ms);  // a flood, not a test
    }
    std::printf(
        "flood: %s, %zu connections made, %zu not made, %zu closed by the target, %zu "
        "open at the end\n",
        mode.c_str(), made, failed, closed, open.size());
    for (int fd : open) ::close(fd);
    return 0;
}

// ---- a crowd of calls that never send a message

constexpr int crowd_size = 300;

// The flooding host's address for caller i, in 198.18.0.0/15, the range kept for benchmarks.
std::string crowd_address(int i) {
    return "198.18." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

// One address of the crowd: its call in progress, for cancelling it when the flood is over.
struct Caller {
    std::mutex mutex;
    grpc::ClientContext* call = nullptr;
};

// How long the crowd's calls lived, in seconds: until B ended them, or until the flood's end.
struct CallLives {
    std::mutex mutex;
    std::vector<double> ended, open;
    std::atomic<int> not_dialled{0};
};

// Opens a SendFile call from `from` on a connection of its own and waits, reading what comes
// and sending no message, until B ends it; its gRPC client answers B's pings. Again at once
// when `again`, until `stop`.
void call_and_wait(const sockaddr_in& from, const sockaddr_in& at, bool again, Caller& caller,
                   CallLives& lives, const std::atomic<bool>& stop) {
    while (!stop) {
        const int fd = dial(at, "", &from);
        if (fd < 0) {
            ++lives.not_dialled;
            std::this_thread::sleep_for(100ms);
            continue;
        }
        auto stub = ::api::Api::NewStub(grpc::CreateInsecureChannelFromFd("", fd));
        grpc::ClientContext context;
        {
            std::lock_guard lock(caller.mutex);
            if (stop) return;
            caller.call = &context;
        }
        const auto began = Clock::now();
        auto call = stub->SendFile(&context);
        ::api::SendFileRep answer;
        while (call->Read(&answer)) {
        }
        (void)call->Finish();
        const std::chrono::duration<double> lived = Clock::now() - began;
        {
            std::lock_guard lock(caller.mutex);
            caller.call = nullptr;
        }
        {
            std::lock_guard lock(lives.mutex);
            (stop ? lives.open : lives.ended).push_back(lived.count());
        }
        if (!again) return;
    }
}

// How many, the shortest, median and longest, and how many lived past a minute.
std::string spread(std::vector<double> seconds) {
    if (seconds.empty()) return "none";
    std::sort(seconds.begin(), seconds.end());
    const auto past_a_minute =
        std::count_if(seconds.begin(), seconds.end(), [](double s) { return s > 60; });
    char text[160];
    std::snprintf(text, sizeof text,
                  "%zu, lived %.1f / %.1f / %.1f s (min / median / max), %zd past 60 s",
                  seconds.size(), seconds.front(), seconds[seconds.size() / 2], seconds.back(),
                  past_a_minute);
    return text;
}

int call_crowd(const std::string& mode, const std::string& target, std::uint16_t port,
               int seconds) {
    raise_descriptor_limit();
    const sockaddr_in at = ipv4(target, port);
    std::vector<Caller> callers(crowd_size);
    CallLives lives;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < crowd_size; ++i)
        threads.emplace_back([&, i, from = ipv4(crowd_address(i), 0)] {
            call_and_wait(from, at, mode == "call-churn", callers[i], lives, stop);
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& caller : callers) {
        std::lock_guard lock(caller.mutex);
        if (caller.call != nullptr) caller.call->TryCancel();
    }
    for (auto& thread : threads) thread.join();
    std::printf("crowd: %s, %d addresses, %d dials not made\n", mode.c_str(), crowd_size,
                lives.not_dialled.load());
    std::printf("crowd: calls ended by B: %s\n", spread(lives.ended).c_str());
    std::printf("crowd: calls still open at the flood's end: %s\n", spread(lives.open).c_str());
    return 0;
}

// ---- the measuring side

long open_descriptors(pid_t pid) {
    std::error_code error;
    long n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error))
        ++n;
    return n;
}

struct Probes {
    std::atomic<int> greetings{0}, greeted{0}, calls{0}, answered{0};
    std::mutex mutex;
    std::string greeting_failures;
};

void greet_now_and_then(netns::Device& a, const std::string& b_address, Probes& probes,
                        const std::atomic<bool>& stop) {
    while (!stop) {
        auto say = a.spawn({BACKEND_HOST_PATH, "say", b_address, "during the flood"});
        const auto status = say.wait_for(20s);
        ++probes.greetings;
        if (status && *status == 0) {
            ++probes.greeted;
        } else {
            std::lock_guard lock(probes.mutex);
            std::string output = say.output();
            if (!status) say.stop();
            probes.greeting_failures += (status ? "" : "(still running) ") + output;
        }
        std::this_thread::sleep_for(2s);
    }
}

void call_now_and_then(netns::Device& b, Probes& probes, const std::atomic<bool>& stop) {
    while (!stop) {
        ++probes.calls;
        auto control = e2e::Control::connect(b, 10s);
        if (control) ++probes.answered;
        std::this_thread::sleep_for(2s);
    }
}

// Runs `commands` with `ip -batch` in the namespace of `device`.
void ip_batch(const netns::Network& network, const netns::Device& device,
              const std::string& commands) {
    const auto file = network.folder() / "ip.batch";
    std::ofstream(file) << commands;
    const auto done = netns::run_command({"ip", "-n", device.name(), "-batch", file.string()});
    if (!done.ok()) fail("ip -batch: " + done.output);
}

struct Send {
    double began;  // seconds from the crowd's start
    double took;
    std::string failure;  // empty: B has the file
};

// A's side of a crowd of calls: the size of each file it sends, and the rate of its link (tc's
// notation), or "full" for the link as it is.
struct HonestSends {
    std::uint64_t mib = 4;
    std::string link = "1600kbit";
};

int measure_call_crowd(const std::string& mode, int seconds, const HonestSends& honest) {
    std::string error;
    bool unavailable = false;
    auto network = netns::Network::create(3, &error, &unavailable);
    if (!network) fail("no network namespaces: " + error);
    // A reaches B through the gRPC peer service only, and sends it files there.
    if (const auto loaded = e2e::make_grpc_only(*network, network->device(1)); !loaded.ok())
        fail("nft: " + loaded.output);
    auto pair = bench::start_backend_pair(*network, error);
    if (!pair) fail(error);
    // At 1600 kbit/s a 4 MiB send lasts about 20 s: in progress while the crowd arrives.
    if (honest.link != "full") {
        const auto slowed =
            network->device(0).exec({"tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate",
                                     honest.link, "burst", "32kb", "latency", "500ms"});
        if (!slowed.ok()) fail("tc: " + slowed.output);
    }
    std::string addresses;
    for (int i = 0; i < crowd_size; ++i)
        addresses += "address add " + crowd_address(i) + "/32 dev eth0\n";
    ip_batch(*network, network->device(2), addresses);

    const pid_t b = pair->hosts[1].pid();
    const long fds_before = open_descriptors(b);
    const long rss_before = bench::status_kib(b, "VmRSS:");
    std::printf("load before: %.2f\n", bench::load_average());

    // A sends one file after another until the flood is over, the first from a few seconds
    // before the crowd comes.
    std::vector<Send> sends;  // read once the sender has ended
    std::atomic<bool> over{false};
    const auto crowd_start = Clock::now() + 3s;
    std::thread sender([&] {
        for (int i = 1; !over; ++i) {
            const auto file = network->folder() / ("send-" + std::to_string(i) + ".bin");
            // Each send its own name; the bytes of the first, shared through a hard link.
            if (i == 1)
                bench::write_noise_file(file, honest.mib << 20);
            else
                fs::create_hard_link(network->folder() / "send-1.bin", file);
            const auto began = Clock::now();
            const auto sent = pair->controls[0]->send_file(pair->b_id, file.string(), 300s);
            const std::chrono::duration<double> took = Clock::now() - began;
            const std::chrono::duration<double> from_crowd = began - crowd_start;
            sends.push_back(
                {from_crowd.count(), took.count(), sent.ok() ? "" : e2e::error_text(sent)});
        }
    });
    std::this_thread::sleep_until(crowd_start);
    auto crowd = network->device(2).spawn({fs::read_symlink("/proc/self/exe").string(), "--calls",
                                           mode, network->device(1).address().to_string(), "37789",
                                           std::to_string(seconds)});
    long fds_peak = fds_before, rss_peak = rss_before;
    double load_peak = 0;
    while (!crowd.wait_for(1s)) {
        fds_peak = std::max(fds_peak, open_descriptors(b));
        rss_peak = std::max(rss_peak, bench::status_kib(b, "VmRSS:"));
        load_peak = std::max(load_peak, bench::load_average());
        if (Clock::now() - crowd_start > std::chrono::seconds(seconds + 60)) crowd.stop();
    }
    const auto flood_end = Clock::now();
    over = true;
    sender.join();
    std::this_thread::sleep_until(flood_end + 60s);
    const long fds_after = open_descriptors(b);
    const long rss_after = bench::status_kib(b, "VmRSS:");
    std::printf("%s", crowd.output().c_str());

    for (std::size_t i = 0; i < sends.size(); ++i)
        std::printf(
            "A's send %zu: began %+.1f s from the crowd's start, took %.1f s, %s\n", i + 1,
            sends[i].began, sends[i].took,
            sends[i].failure.empty() ? "completed" : ("FAILED: " + sends[i].failure).c_str());
    const std::string log = pair->hosts[1].output();
    const std::string a_room =
        "closed to make room: ipv4:" + network->device(0).address().to_string() + ":";
    const auto [a_cuts, first_cut] = lines_with(log, "with a call in progress " + a_room);
    const auto a_unbegun = lines_with(log, "without a call in progress " + a_room).first;
    std::printf(
        "B closed %zu connections to make room; of A's, %zu with its call in progress, %zu "
        "before its call began\n",
        lines_with(log, "closed to make room").first, a_cuts, a_unbegun);
    if (a_cuts > 0) std::printf("B's log at the first cut of A's call: %s\n", first_cut.c_str());
    std::printf("B: descriptors before %ld, peak %ld, a minute after %ld\n", fds_before, fds_peak,
                fds_after);
    std::printf("B: RSS before %.1f MiB, peak %.1f MiB, a minute after %.1f MiB\n",
                rss_before / 1024.0, rss_peak / 1024.0, rss_after / 1024.0);
    std::printf("load: peak during the flood %.2f, a minute after %.2f\n", load_peak,
                bench::load_average());
    bench::keep_logs(*pair, "-" + mode);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--flood")
        return flood(argv[2], argv[3], static_cast<std::uint16_t>(std::stoul(argv[4])),
                     std::stoi(argv[5]));
    if (argc == 6 && std::string(argv[1]) == "--calls")
        return call_crowd(argv[2], argv[3], static_cast<std::uint16_t>(std::stoul(argv[4])),
                          std::stoi(argv[5]));
    if (argc < 2)
        fail(
            "usage: connection_flood_bench silent|churn|prefix|preface|control|calls|call-churn "
            "[options]");
    const std::string mode = argv[1];
    const bool crowd_of_calls = mode == "calls" || mode == "call-churn";
    if (!crowd_of_calls) plan_of(mode);
    int seconds = crowd_of_calls ? 90 : 60;
    std::string nofile = "1024:4096";
    std::string backend = BACKEND_HOST_PATH;
    int flooders = 1;
    HonestSends honest;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds")
            seconds = std::stoi(argv[i + 1]);
        else if (option == "--nofile")
            nofile = argv[i + 1];
        else if (option == "--backend")
            backend = argv[i + 1];
        else if (option == "--flooders")
            flooders = std::stoi(argv[i + 1]);
        else if (option == "--mib")
            honest.mib = std::stoull(argv[i + 1]);
        else if (option == "--link")
            honest.link = argv[i + 1];
        else
            fail("unknown option " + option);
    }

    if (crowd_of_calls) return measure_call_crowd(mode, seconds, honest);

    std::string error;
    bool unavailable = false;
    auto network = netns::Network::create(3, &error, &unavailable);
    if (!network) fail("no network namespaces: " + error);
    auto host = network->device(1).spawn({"prlimit", "--nofile=" + nofile, backend});
    if (!e2e::Control::connect(network->device(1))) fail("the back end never answered");
    const auto b_address = network->device(1).address().to_string();
    const pid_t b = host.pid();
    const long fds_before = open_descriptors(b);
    const long rss_before = bench::status_kib(b, "VmRSS:");

    Probes probes;
    std::atomic<bool> stop{false};
    std::thread greeter([&] { greet_now_and_then(network->device(0), b_address, probes, stop); });
    std::thread caller([&] { call_now_and_then(network->device(1), probes, stop); });

    const bool on_control = mode == "control";
    auto& flooding = network->device(on_control ? 1 : 2);
    std::vector<netns::Process> others;
    for (int i = 1; i < flooders; ++i)
        others.push_back(flooding.spawn({fs::read_symlink("/proc/self/exe").string(), "--flood",
                                         mode, on_control ? "127.0.0.1" : b_address,
                                         on_control ? "37788" : "37789", std::to_string(seconds)}));
    auto flooder = flooding.spawn({fs::read_symlink("/proc/self/exe").string(), "--flood", mode,
                                   on_control ? "127.0.0.1" : b_address,
                                   on_control ? "37788" : "37789", std::to_string(seconds)});
    long fds_peak = fds_before, rss_peak = rss_before, fds_last = 0;
    const auto started = Clock::now();
    std::optional<int> ended;
    while (!(ended = flooder.wait_for(1s))) {
        fds_last = open_descriptors(b);
        fds_peak = std::max(fds_peak, fds_last);
        rss_peak = std::max(rss_peak, bench::status_kib(b, "VmRSS:"));
        if (Clock::now() - started > std::chrono::seconds(seconds + 60)) {
            flooder.stop();
            break;
        }
    }
    const int greetings = probes.greetings, greeted = probes.greeted;
    const int calls = probes.calls, answered = probes.answered;
    stop = true;
    greeter.join();
    caller.join();
    // What is left once the flood's connections have had time to end.
    std::this_thread::sleep_for(15s);
    const long fds_after = open_descriptors(b);
    const long rss_after = bench::status_kib(b, "VmRSS:");
    const bool greets_after = network->device(0)
                                  .spawn({BACKEND_HOST_PATH, "say", b_address, "after the flood"})
                                  .wait_for(20s) == std::optional<int>(0);
    const auto died = host.wait_for(0ms);
    host.stop();
    if (died) {
        const std::string log = host.output();
        const auto tail = log.size() > 3000 ? log.substr(log.size() - 3000) : log;
        std::printf("B ENDED DURING THE FLOOD (status %d); the end of its log:\n%s\n", *died,
                    tail.c_str());
    }

    for (auto& other : others) {
        other.wait_for(10s);
        std::printf("%s", other.output().c_str());
    }
    std::printf("%s", flooder.output().c_str());
    {
        // Which of A's connections the back end closed to make room for others.
        const std::string log = host.output();
        const std::string a_address = network->device(0).address().to_string();
        const auto pushed_out = lines_with(log, "[" + a_address + "] too many").first;
        const auto held_out = lines_with(log, "to make room: ipv4:" + a_address).first;
        std::printf(
            "B closed %zu of A's connections before they showed a protocol, %zu after "
            "the hand-over\n",
            pushed_out, held_out);
    }
    std::printf(
        "B (nofile %s): descriptors before %ld, peak %ld, at the flood's end %ld, 15 s "
        "after %ld\n",
        nofile.c_str(), fds_before, fds_peak, fds_last, fds_after);
    std::printf("B: RSS before %.1f MiB, peak %.1f MiB, 15 s after %.1f MiB\n", rss_before / 1024.0,
                rss_peak / 1024.0, rss_after / 1024.0);
    std::printf(
        "during the flood: %d of %d greetings from A answered, %d of %d owner's calls "
        "answered; after it: greeting %s\n",
        greeted, greetings, answered, calls, greets_after ? "answered" : "NOT answered");
    if (!probes.greeting_failures.empty())
        std::printf("failed greetings:\n%s", probes.greeting_failures.c_str());
    return 0;
}
