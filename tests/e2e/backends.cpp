/*
 * Starts back end processes inside network namespaces, drives them through their control services
 * and provides the file and chat helpers the scenarios compare with. A start has two steps:
 * spawn_host() launches the process, then await_host() looks for the listening line in its output
 * and connects a Control. Processes and controls sit in two maps under the device number, and a
 * control is dropped before its process is stopped, killed or replaced. The traffic and address
 * helpers run tools in the namespace of a device or of the switch, while the test itself stays
 * outside.
 */
#include "e2e/backends.hpp"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace tavirin::e2e {

namespace fs = std::filesystem;

// The condition is checked before the clock, so it runs at least once and one that already holds
// passes even with a zero limit. The deadline is looked at only between checks: a slow condition
// can overrun it.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The answer is a copy, so it stays valid after the view it came from is gone.
std::optional<voc::Peer> find_peer(const cli::PeersRep& peers, DeviceId id) {
    for (const auto& peer : peers.peers()) {
        if (from_proto(peer.id()) == id) return peer;
    }
    return std::nullopt;
}

// The status is printed as its enum number, so a line reads like "in file a.bin status 1 at
// 4096/8192". Lines keep the order of the messages, so two views are equal only if their order is
// too.
std::vector<std::string> summary(const cli::ChatRep& chat, bool files_only) {
    std::vector<std::string> lines;
    for (const auto& message : chat.inner().messages()) {
        const std::string direction = message.direction() == voc::incoming ? "in " : "out ";
        if (message.has_file()) {
            const auto& file = message.file();
            lines.push_back(direction + "file " + file.file_name() + " status " +
                            std::to_string(file.transfer_status()) + " at " +
                            std::to_string(file.file_transferred()) + "/" +
                            std::to_string(file.file_size()));
        } else if (!files_only) {
            // Whatever is not a file lands here. A message with neither kind still gives a line,
            // since protobuf reads an unset text field as an empty one.
            lines.push_back(direction + "text " + message.text().text());
        }
    }
    return lines;
}

void write_pattern_file(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // xorshift: no period shorter than the file, so a chunk written at the wrong place shows.
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ size;
    std::vector<char> block(1 << 16);
    for (std::uint64_t left = size; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        for (std::size_t i = 0; i < n; i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // The last word is cut to what is left: with a size of 65541 the second round has n =
            // 5, so 5 bytes are copied. The state runs on from block to block, which keeps the
            // blocks different.
            std::memcpy(block.data() + i, &state, std::min<std::size_t>(8, n - i));
        }
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// A missing file counts as different instead of throwing. The sizes are compared first, so a file
// that is merely a prefix of the other is turned down before any content is read.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code failed;
    if (!fs::exists(a, failed) || !fs::exists(b, failed)) return false;
    if (fs::file_size(a) != fs::file_size(b)) return false;
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    std::vector<char> x(1 << 20);
    std::vector<char> y(1 << 20);
    while (left && right) {
        left.read(x.data(), static_cast<std::streamsize>(x.size()));
        right.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (left.gcount() != right.gcount()) return false;
        // The read that meets the end of the file still delivers its short rest, so it is compared
        // before the loop ends. For two files of 2 MiB the third read gets 0 bytes on both sides,
        // which compares equal.
        if (std::memcmp(x.data(), y.data(), static_cast<std::size_t>(left.gcount())) != 0) {
            return false;
        }
    }
    return true;
}

// Controls go first, so their connections are not held while the processes stop, and the base
// class tears down after the hosts are gone from the map. The exit status is not judged here,
// unlike in stop().
void Backends::TearDown() {
    controls_.clear();
    for (auto& [i, host] : hosts_) {
        if (host.started()) host.stop(std::chrono::seconds(10));
    }
    hosts_.clear();
    NetnsTest::TearDown();
}

std::string Backends::asan_quarantine_of(int mb) {
    const char* own = std::getenv("ASAN_OPTIONS");
    const std::string others = own && *own ? std::string(own) + ":" : "";
    // Options are separated by colons and a later one overrides an earlier one, so the quarantine
    // goes last. With "detect_leaks=1" in the environment and mb = 8 this gives
    // "ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=8".
    return "ASAN_OPTIONS=" + others + "quarantine_size_mb=" + std::to_string(mb);
}

bool Backends::start(int i, const std::vector<std::string>& extra_env,
                     const std::optional<std::string>& listens_on,
                     const std::vector<std::string>& arguments) {
    spawn_host(i, extra_env, arguments);
    return await_host(i, listens_on);
}

bool Backends::start_together(const std::vector<int>& devices) {
    for (int i : devices) spawn_host(i, {}, {});
    for (int i : devices) {
        // The first failure ends the wait. Devices after it have a process but no control; they
        // are in hosts_ all the same, so TearDown() still stops them.
        if (!await_host(i, std::nullopt)) return false;
    }
    return true;
}

void Backends::spawn_host(int i, const std::vector<std::string>& extra_env,
                          const std::vector<std::string>& arguments) {
    // A device can be started again under the same number. A control of its earlier run is tied to
    // a connection to the old process, so it must not survive into the new one.
    controls_.erase(i);
    std::vector<std::string> command{BACKEND_HOST_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    hosts_[i] = device(i).spawn(command, extra_env);
}

bool Backends::await_host(int i, const std::optional<std::string>& listens_on) {
    auto& host = hosts_[i];
    const std::string listening =
        "listening on " + listens_on.value_or(device(i).address().to_string()) + ":37789";
    if (!eventually([&] { return host.output().find(listening) != std::string::npos; }, 30s)) {
        ADD_FAILURE() << "device " << i << " never listened\n" << host.output();
        return false;
    }
    // A listening peer port says nothing about the control service, so connect() does its own
    // retrying and returns null when its time is up. A control is stored only on success; until
    // then control(i) throws.
    auto control = Control::connect(device(i));
    if (!control) {
        ADD_FAILURE() << "device " << i << "'s control service never answered\n" << host.output();
        return false;
    }
    controls_[i] = std::move(control);
    return true;
}

// The process stays in hosts_ after the stop, so its output can still be read. A device that was
// never started makes at() throw.
void Backends::stop(int i) {
    controls_.erase(i);
    EXPECT_EQ(hosts_.at(i).stop(std::chrono::seconds(20)), 0) << hosts_.at(i).output();
}

// The global ::kill has to be named in full, because this member hides it. The wait afterwards
// gives the process up to 10 s to end before the test goes on.
void Backends::kill(int i) {
    controls_.erase(i);
    auto& host = hosts_.at(i);
    ::kill(host.pid(), SIGKILL);
    (void)host.wait_for(10s);
}

// "replace" works with or without a discipline already in place, so a test can change the rate in
// the middle of a transfer.
void Backends::limit_rate(int i, const std::string& rate) {
    const auto shaped =
        device(i).exec({"tc", "qdisc", "replace", "dev", netns::interface_name, "root", "tbf",
                        "rate", rate, "burst", "256kb", "latency", "200ms"});
    // A fatal assertion leaves only this helper: the calling test runs on unless it checks for the
    // failure itself.
    ASSERT_TRUE(shaped.ok()) << shaped.output;
}

void Backends::limit_rate_into(int i, const std::string& rate, const std::string& burst,
                               const std::string& latency) {
    // This kind of shaping acts on what an interface sends. Traffic into the device is therefore
    // shaped where the switch sends it, on the port "p" plus the device number, in the switch's
    // namespace.
    const auto shaped = netns::run_command(
        {"ip", "netns", "exec", network().switch_name(), "tc", "qdisc", "replace", "dev",
         "p" + std::to_string(i), "root", "tbf", "rate", rate, "burst", burst, "latency", latency});
    ASSERT_TRUE(shaped.ok()) << shaped.output;
}

void Backends::ip(int i, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = device(i).exec(argv);
    ASSERT_TRUE(result.ok()) << result.output;
}

void Backends::move_address(int i, const std::string& to) {
    const std::string eth0 = netns::interface_name;
    // The order matters. The new address joins as a secondary of the same prefix, and without
    // promotion deleting the primary would take it along. A failed step ends the loop, so the old
    // address is not removed when the new one could not be added.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"sysctl", "-qw",
                                   "net.ipv4.conf." + eth0 + ".promote_secondaries=1"},
          {"ip", "addr", "add", to + "/24", "dev", eth0},
          {"ip", "addr", "del", device(i).address().to_string() + "/24", "dev", eth0}}) {
        const auto done = device(i).exec(command);
        ASSERT_TRUE(done.ok()) << command[0] << " " << command[1] << ": " << done.output;
    }
}

// The kernel counts whole frames of all traffic on the interface, not just file content, so
// compare two readings. A failed read is recorded as a test failure and gives 0.
std::uint64_t Backends::sent_bytes(int i) {
    const auto read = device(i).exec(
        {"cat", std::string("/sys/class/net/") + netns::interface_name + "/statistics/tx_bytes"});
    EXPECT_TRUE(read.ok()) << read.output;
    return read.ok() ? std::stoull(read.output) : 0;
}

fs::path Backends::make_file(int i, const std::string& name, std::uint64_t size) {
    const auto path = device(i).home() / name;
    write_pattern_file(path, size);
    return path;
}

std::string Backends::logs() {
    std::string text;
    for (auto& [i, host] : hosts_) {
        text += "---- device " + std::to_string(i) + " ----\n" + host.output();
    }
    return text;
}

std::optional<DeviceId> Backends::wait_for_peer(int from, const std::string& address,
                                                std::chrono::milliseconds limit) {
    return control(from).wait_for_peer(address, limit);
}

bool Backends::start_pair() {
    if (!start(0) || !start(1)) return false;
    for (int i : {0, 1}) {
        const int other = 1 - i;
        auto id = wait_for_peer(i, device(other).address().to_string());
        if (!id) {
            ADD_FAILURE() << "device " << i << " never listed device " << other << "\n" << logs();
            return false;
        }
        // Each id is learned from the opposite side: for i = 0 the view of device 0 supplies
        // ids_[1], for i = 1 the view of device 1 supplies ids_[0]. Success therefore means that
        // discovery worked in both directions.
        ids_[other] = *id;
    }
    return true;
}

}  // namespace tavirin::e2e
