// Peers over slow and stalled links, and peers that are gone, between two back ends in a pair
// of network namespaces: a connection whose peer is alive must carry on however slow its link
// or however long the peer stops reading, and one whose peer is gone must end soon. Each run
// prints its seconds, whether the text or file got through, and how many connections the back
// ends' logs show ended by a timeout.
//
//   live_peer_bench <scenario> [backend_host, default this build's: another build's, to compare]
//   live_peer_bench raw-<scenario> [watch|user-timeout|plain, default watch]
//
//   text        the longest text (16,777,152 bytes) from A to B, A's link at 512 kbit/s
//   file        a file of 256 KiB from A to B, A's link at 16 kbit/s
//   stall-text  the longest text from A to B while B is stopped (SIGSTOP) for 60 s: its window
//               stays shut, and its kernel answers A's probes
//   frozen-text a short text and then the longest text from A to B while B is stopped (SIGSTOP)
//               for 45 s: the seconds from B's SIGCONT until B shows each (given up after 90 s),
//               whether B was still there to go on, how often A's control connection to B ended
//               before A's stop (cuts) and A logged a failed delivery
//   frozen-text-cut  as frozen-text, and A's kernel ends A's control connection 5 s after the
//               texts went out (needs ss with socket kill)
//   stall-file  a file of 64 MiB from A to B, A's link at 100 mbit/s; B stopped for 60 s once it
//               has some of it
//   dead        B's link loses all it sends, then A sends a text: the seconds until A's peer list
//               drops B (given up after 240 s)
//   dead-grpc   B speaks only the gRPC peer service (needs nft), A's link at 1 mbit/s; once B
//               has some of a file, B's link loses all it sends: the seconds until A's record
//               leaves "in progress" (given up after 240 s, or TAVIRIN_BENCH_DEAD_WAIT seconds),
//               and the state and whether a reason is on it then
//   pause-end-grpc  B speaks only the gRPC peer service (needs nft), A's link at 1 mbit/s: a
//               file of 256 KiB from A to B, paused by A half a second before its time on the
//               link is over, then resumed once both records have stopped: each side's state and
//               error after the pause, and whether the resume completes the file (the size, the
//               rate in mbit/s and the lead: TAVIRIN_BENCH_PAUSE_KIB, TAVIRIN_BENCH_PAUSE_MBIT,
//               TAVIRIN_BENCH_PAUSE_LEAD_MS)
//   drop-pause-drop-grpc  as above, A's link at 20 mbit/s: a file of 32 MiB dropped, paused once
//               B has some of it and dropped again at once, while the paused send still stops:
//               how each drop was answered and whether B then has the file (given up after 60 s)
//   slow-file-<rate>  a file of 384 KiB from A to B, A's link at <rate> (tc's notation, e.g.
//               32kbit): the seconds until B has it (given up after 240 s)
//   progress-file  a file of 1.2 MB from A to B, A's link at 64 kbit/s: both sides' count and
//               speed as the control service shows them, sampled every 0.5 s: when each first
//               moved, the longest time either stood still between its first move and the end,
//               and the last speed each side showed (given up after 300 s)
//   lossy-file  a file of 20 MB from A to B, B losing 30 % of what reaches it (needs nft): the
//               bytes B has after 180 s (or the seconds until it has them all)
//   stall-data  a file of 64 MiB from A to B, A's link at 100 mbit/s; once B has some of it, A's
//               connections on the peer port but the control connection lose all, both ways,
//               for 40 s (needs nft): the seconds from the end of the silence until B has the
//               file whole (given up after 120 s)
//
// The raw- scenarios take the back ends' limits on requests, frames and chunks out of the
// picture: one plain TCP connection from A to B, its sender a TcpStream of this build (watch),
// a socket with the kernel's user timeout of the same half minute (user-timeout), or a bare
// socket (plain); B's side is a bare socket.
//   raw-text    16,777,152 bytes, A's link at 512 kbit/s
//   raw-file    256 KiB, A's link at 16 kbit/s
//   raw-stall   8 MiB; B reads nothing for the first 60 s
//   raw-dead    16 MiB, A's link at 512 kbit/s; after 5 s B's link loses all it sends: the
//               seconds until A's sender fails (given up after 240 s)
//
// Texts over a slow link (their own arguments, then the back end to compare):
//   live_peer_bench text-rate <bytes> <rate> [backend_host]
//               a text of <bytes> from A to B, A's link at <rate> (tc's notation): the seconds
//               until B shows it (given up after twice its time on the link and a minute), the
//               copies B shows then and the times A sent it
//   live_peer_bench text-file [backend_host]
//               the longest text, then a file of 8 MiB, from A to B, A's link at 3 mbit/s: the
//               seconds until B shows each (given up after 6 minutes)
//   live_peer_bench file-rate <bytes> <rate> <burst> <latency> [backend_host]
//               a file of <bytes> from A to B, A's link shaped by tbf at <rate> with that burst
//               and latency (tc's notation: a large burst is a deep queue): the seconds until B
//               has it (given up after 240 s), the bytes B has then, the bytes A's link carried
//               and how many times B's log shows the control connection closed
//
// A third device:
//   beside-slow [backend_host]
//               everything B receives crosses 1 mbit/s; the longest text from A to B, then 3 s
//               later a short text from A to C: the seconds until C shows it (given up after
//               240 s)
//
// Needs root (network namespaces); run it from the build tree of a Release build with the tests
// on (see bench/live_peer.sh).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend_pair.hpp"
#include "core/stream.hpp"
#include "core/tcp_stream.hpp"
#include "e2e/control.hpp"
#include "e2e/grpc_only.hpp"
#include "e2e/stalled_data.hpp"
#include "netns/netns.hpp"
#include "process_figures.hpp"

namespace {

using namespace tavirin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bench::fail;

// The longest text a device takes.
constexpr std::size_t longest_text = 16'777'152;
// How long a stalled receiver reads nothing: twice the half minute after which a peer that
// answers nothing is given up.
constexpr auto stall = 60s;
// How long a dead peer is waited for; the kernel's own retries last about a quarter of an hour.
constexpr auto dead_wait = 240s;

// Shapes the outgoing traffic of `device` to `rate` (tc's notation).
void limit_rate(const netns::Device& device, const std::string& rate, const std::string& burst,
                const std::string& latency) {
    const auto shaped = device.exec({"tc", "qdisc", "replace", "dev", netns::interface_name, "root",
                                     "tbf", "rate", rate, "burst", burst, "latency", latency});
    if (!shaped.ok()) fail("tc: " + shaped.output);
}

// From now on everything `device` sends is lost; its peers hear nothing more from it.
void lose_everything_sent(const netns::Device& device) {
    const auto lost =
        device.exec({"tc", "qdisc", "replace", "dev", netns::interface_name, "root", "blackhole"});
    if (!lost.ok()) fail("tc: " + lost.output);
}

bool has_incoming_text_of(const cli::ChatRep& chat, std::size_t size) {
    for (const auto& m : chat.inner().messages()) {
        if (m.direction() == voc::incoming && m.has_text() && m.text().text().size() == size)
            return true;
    }
    return false;
}

bool has_complete_file(const cli::ChatRep& chat, const std::string& name) {
    const auto file = e2e::find_file(chat, name, voc::incoming);
    return file && file->file().transfer_status() == voc::complete;
}

// Until B (`at_b`, its chat with A) has some of the file `name`.
void wait_for_some_of(e2e::Watch<cli::ChatRep>& at_b, const std::string& name) {
    const auto some = at_b.wait(
        [&](const cli::ChatRep& chat) {
            const auto got = e2e::find_file(chat, name, voc::incoming);
            return got && got->file().file_transferred() > 0;
        },
        60s);
    if (!some) fail("B never had any of the file");
}

bool listed_at(const cli::PeersRep& peers, const std::string& address) {
    for (const auto& peer : peers.peers()) {
        if (peer.ip() == address) return true;
    }
    return false;
}

constexpr std::uint16_t raw_port = 40000;

// What the sender of a raw scenario met: no error once every byte was written and its end sent.
struct Sent {
    std::error_code error;
    Clock::time_point at;
};

// Writes `bytes` on the connected socket `s` and ends its direction, as `mode` says; gives up
// once `give_up` is set.
Sent send_raw(int s, const std::string& mode, const std::vector<char>& bytes,
              const std::atomic<bool>& give_up) {
    if (mode == "watch") {
        asio::io_context io;
        Sent sent;
        bool done = false;
        auto stream =
            std::make_shared<TcpStream>(asio::ip::tcp::socket(io, asio::ip::tcp::v4(), s), nullptr);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                StreamWriter writer(stream);
                sent.error = co_await writer.write_all(asio::buffer(bytes));
                if (!sent.error) sent.error = stream->shutdown_send();
                // B closes once it has read everything.
                char c;
                while (!sent.error) {
                    auto [read_error, n] = co_await stream->read_some(asio::buffer(&c, 1));
                    if (read_error == asio::error::eof) break;
                    sent.error = read_error;
                }
                sent.at = Clock::now();
                done = true;
            },
            asio::detached);
        while (!done && !give_up) io.run_for(100ms);
        if (!done) return {asio::error::operation_aborted, Clock::now()};
        return sent;
    }
    if (mode == "user-timeout") {
        const unsigned limit = static_cast<unsigned>(
            std::chrono::duration_cast<std::chrono::milliseconds>(silent_peer_limit).count());
        ::setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit);
    } else if (mode != "plain") {
        fail("no mode " + mode);
    }
    // A blocking socket whose sends wake now and then to see whether to give up.
    timeval wake{0, 100'000};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &wake, sizeof wake);
    for (std::size_t off = 0; off < bytes.size();) {
        const auto put = ::send(s, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (put > 0) {
            off += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && (errno == EAGAIN || errno == EINTR) && !give_up) continue;
        if (give_up) return {asio::error::operation_aborted, Clock::now()};
        return {std::error_code(errno, std::system_category()), Clock::now()};
    }
    // The end goes out after the bytes; a peer that is gone fails it only later, as it fails a
    // waiting read.
    ::shutdown(s, SHUT_WR);
    for (char c;;) {
        const auto got = ::recv(s, &c, 1, 0);
        if (got == 0) return {std::error_code(), Clock::now()};
        if (got < 0 && (errno == EAGAIN || errno == EINTR) && !give_up) continue;
        if (give_up) return {asio::error::operation_aborted, Clock::now()};
        return {std::error_code(errno, std::system_category()), Clock::now()};
    }
}

int raw_main(netns::Network& network, const std::string& scenario, const std::string& mode) {
    const auto& a = network.device(0);
    const auto& b = network.device(1);
    std::size_t size = 16 << 20;
    if (scenario == "raw-text") {
        size = longest_text;
        limit_rate(a, "512kbit", "16kb", "200ms");
    } else if (scenario == "raw-file") {
        size = 256 << 10;
        limit_rate(a, "16kbit", "3kb", "1s");
    } else if (scenario == "raw-stall") {
        size = 8 << 20;
    } else if (scenario == "raw-dead") {
        limit_rate(a, "512kbit", "16kb", "200ms");
    } else {
        fail("no scenario " + scenario);
    }
    const int listener = bench::plain_listener(network, raw_port);
    if (listener < 0) fail("B cannot listen");
    const int s = bench::plain_connection(network, raw_port);
    if (s < 0) fail("A cannot connect");
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) fail("B accepted nothing");

    // B reads everything until the end (after the stall, if asked) and then closes, which the
    // sender's last read sees; or nothing more once B's link is cut.
    std::atomic<std::size_t> received{0};
    std::atomic<bool> give_up{false};
    std::thread reader([&] {
        if (scenario == "raw-stall") std::this_thread::sleep_for(stall);
        timeval wake{0, 100'000};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
        std::vector<char> in(1 << 16);
        for (;;) {
            const auto got = ::recv(peer, in.data(), in.size(), 0);
            if (got > 0) received += static_cast<std::size_t>(got);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR) || give_up) break;
        }
        ::close(peer);
    });
    const std::vector<char> bytes(size, 'a');
    const auto started = Clock::now();
    Clock::time_point lost_at{};
    std::thread cutter;
    if (scenario == "raw-dead") {
        cutter = std::thread([&] {
            std::this_thread::sleep_for(5s);
            lose_everything_sent(b);
            lost_at = Clock::now();
            std::this_thread::sleep_for(dead_wait);
            give_up = true;
        });
    }
    const Sent sent = send_raw(s, mode, bytes, give_up);
    give_up = true;
    reader.join();
    if (cutter.joinable()) cutter.join();
    ::close(listener);
    const bool dead = scenario == "raw-dead";
    const double seconds =
        std::chrono::duration<double>(sent.at - (dead ? lost_at : started)).count();
    const bool through = !sent.error && received == size;
    std::printf("row: scenario %s mode %s seconds %.1f %s %d received %zu error \"%s\"\n",
                scenario.c_str(), mode.c_str(), seconds, dead ? "ended" : "through",
                dead ? (sent.error && sent.error != asio::error::operation_aborted ? 1 : 0)
                     : (through ? 1 : 0),
                received.load(), sent.error.message().c_str());
    return 0;
}

// How long the stall-data scenario silences the file's connection: past the silent peer limit.
constexpr auto data_silence = 40s;
// How long a file is waited for once the silence is over.
constexpr auto after_silence_wait = 120s;

bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    if (!in_a || !in_b) return false;
    std::vector<char> block_a(1 << 20), block_b(1 << 20);
    for (;;) {
        in_a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
        in_b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
        if (in_a.gcount() != in_b.gcount() ||
            !std::equal(block_a.begin(), block_a.begin() + in_a.gcount(), block_b.begin()))
            return false;
        if (in_a.gcount() == 0) return true;
    }
}

// The stall-data scenario.
int stall_data_main(netns::Network& network, bench::BackendPair& pair) {
    const auto& a = network.device(0);
    auto& controls = pair.controls;
    auto at_b = controls[1]->chat(pair.a_id);
    const std::string name = "silent.bin";
    const auto file = a.home() / name;
    bench::write_noise_file(file, 64 << 20);
    limit_rate(a, "100mbit", "256kb", "200ms");
    const auto control_connections = e2e::peer_port_connections(a);
    if (control_connections.empty()) fail("A has no control connection");
    std::thread send([&] { (void)controls[0]->send_file(pair.b_id, file.string(), 30min); });
    wait_for_some_of(*at_b, name);
    const auto silenced = e2e::silence_other_connections(network, a, control_connections);
    if (!silenced.ok()) fail("nft: " + silenced.output);
    std::this_thread::sleep_for(data_silence);
    const auto through_again = e2e::let_connections_through(a);
    if (!through_again.ok()) fail("nft: " + through_again.output);
    const auto let_through_at = Clock::now();
    const bool through =
        at_b->wait([&](const cli::ChatRep& chat) { return has_complete_file(chat, name); },
                   after_silence_wait, at_b->from_latest())
            .has_value();
    const double seconds = std::chrono::duration<double>(Clock::now() - let_through_at).count();
    const bool identical = through && same_bytes(file, network.device(1).downloads() / name);
    at_b.reset();
    controls.clear();
    for (auto& host : pair.hosts) host.stop();
    send.join();
    bench::keep_logs(pair, "-stall-data");
    std::size_t timeouts = 0;
    for (auto& host : pair.hosts) timeouts += bench::lines_with(host.output(), "timed out").first;
    std::printf("row: scenario stall-data seconds %.1f through %d identical %d timeouts %zu\n",
                seconds, through ? 1 : 0, identical ? 1 : 0, timeouts);
    return 0;
}

}  // namespace

// The shape of A's link in the file-rate scenario (see the top).
struct FileRate {
    std::uint64_t size;
    std::string rate;
    std::string burst;
    std::string latency;
};

// The bytes that left A's shaped link.
std::uint64_t bytes_carried(const netns::Device& device) {
    const auto shown = device.exec({"tc", "-s", "qdisc", "show", "dev", netns::interface_name});
    const auto at = shown.output.find("Sent ");
    if (!shown.ok() || at == std::string::npos) return 0;
    return std::stoull(shown.output.substr(at + 5));
}

// The slow-file-<rate>, file-rate and lossy-file scenarios (see the top).
int slow_file_main(netns::Network& network, bench::BackendPair& pair, const std::string& scenario,
                   const std::optional<FileRate>& shape = std::nullopt) {
    const auto& a = network.device(0);
    const bool lossy = scenario == "lossy-file";
    const std::string name = lossy ? "lossy.bin" : "slow.bin";
    const std::uint64_t size = lossy ? 20'000'000 : shape ? shape->size : 384 << 10;
    const auto limit = lossy ? 180s : dead_wait;
    const auto file = a.home() / name;
    bench::write_noise_file(file, size);
    if (lossy) {
        // B loses 30 % of what reaches it (nft: tc's netem is not everywhere).
        const auto rules = network.folder() / "lossy.nft";
        std::ofstream(rules) << "table inet lossy {\n  chain input {\n    type filter hook input "
                                "priority 0; policy accept;\n    numgen random mod 100 < 30 drop\n"
                                "  }\n}\n";
        const auto lost = network.device(1).exec({"nft", "-f", rules.string()});
        if (!lost.ok()) fail("nft: " + lost.output);
    } else if (shape) {
        limit_rate(a, shape->rate, shape->burst, shape->latency);
    } else {
        limit_rate(a, scenario.substr(std::string("slow-file-").size()), "3kb", "1s");
    }
    auto& controls = pair.controls;
    auto at_b = controls[1]->chat(pair.a_id);
    const auto held = [](const std::optional<cli::ChatRep>& chat, const std::string& file_name,
                         voc::MessageDirection direction) -> std::uint64_t {
        if (!chat) return 0;
        const auto got = e2e::find_file(*chat, file_name, direction);
        return got ? got->file().file_transferred() : 0;
    };
    const auto started = Clock::now();
    std::thread send([&] { (void)controls[0]->send_file(pair.b_id, file.string(), limit); });
    const bool through =
        at_b->wait([&](const cli::ChatRep& chat) { return has_complete_file(chat, name); },
                   std::chrono::duration_cast<std::chrono::milliseconds>(limit -
                                                                         (Clock::now() - started)))
            .has_value();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::uint64_t b_has = through ? size : held(at_b->latest(), name, voc::incoming);
    const std::uint64_t carried = bytes_carried(a);
    // The control connection as B saw it end, before the stops below end it once more.
    const std::size_t cuts = bench::lines_with(pair.hosts[1].output(), "] closed").first;
    at_b.reset();
    controls.clear();
    for (auto& host : pair.hosts) host.stop();
    send.join();
    bench::keep_logs(pair, "-" + scenario);
    if (shape) {
        std::printf(
            "row: scenario file-rate bytes %llu rate %s burst %s latency %s seconds %.1f "
            "through %d b_bytes %llu a_sent %llu cuts %zu\n",
            static_cast<unsigned long long>(size), shape->rate.c_str(), shape->burst.c_str(),
            shape->latency.c_str(), seconds, through ? 1 : 0,
            static_cast<unsigned long long>(b_has), static_cast<unsigned long long>(carried), cuts);
        return 0;
    }
    std::printf("row: scenario %s seconds %.1f through %d b_bytes %llu\n", scenario.c_str(),
                seconds, through ? 1 : 0, static_cast<unsigned long long>(b_has));
    return 0;
}

// One side's file record as sampled: when its count and speed first moved and the longest
// they stood still after that until the transfer ended, in seconds from the send.
struct ProgressSamples {
    std::optional<std::uint64_t> count;
    std::optional<float> speed;
    double count_first = -1, speed_first = -1;
    double count_changed = 0, speed_changed = 0;
    double count_gap = 0, speed_gap = 0;
    float last_speed = 0;
    bool ended = false;

    void sample(const std::optional<voc::Message>& file, double at) {
        if (!file || ended) return;
        if (file->file().transfer_status() != voc::progress) {
            if (count_first < 0) return;
            count_gap = std::max(count_gap, at - count_changed);
            if (speed_first >= 0) speed_gap = std::max(speed_gap, at - speed_changed);
            ended = true;
            return;
        }
        const std::uint64_t now_count = file->file().file_transferred();
        const float now_speed = file->file().mbytes_per_sec();
        if (now_count > 0 && count != now_count) {
            if (count_first < 0)
                count_first = at;
            else
                count_gap = std::max(count_gap, at - count_changed);
            count_changed = at;
        }
        if (now_speed > 0 && speed != now_speed) {
            if (speed_first < 0)
                speed_first = at;
            else
                speed_gap = std::max(speed_gap, at - speed_changed);
            speed_changed = at;
            last_speed = now_speed;
        }
        count = now_count;
        speed = now_speed;
    }
};

// The progress-file scenario.
int progress_file_main(netns::Network& network, bench::BackendPair& pair) {
    const auto& a = network.device(0);
    const std::string name = "progress.bin";
    const std::uint64_t size = 1'200'000;
    const auto file = a.home() / name;
    bench::write_noise_file(file, size);
    limit_rate(a, "64kbit", "3kb", "1s");
    auto& controls = pair.controls;
    auto at_a = controls[0]->chat(pair.b_id);
    auto at_b = controls[1]->chat(pair.a_id);
    const auto limit = 300s;
    const auto started = Clock::now();
    std::thread send([&] { (void)controls[0]->send_file(pair.b_id, file.string(), limit); });
    ProgressSamples sent, received;
    bool through = false;
    // Until B has the file, and A's record has left progress too (it hears last).
    std::optional<Clock::time_point> through_at;
    while (!(through && (sent.ended || Clock::now() - *through_at > 10s)) &&
           Clock::now() - started < limit) {
        std::this_thread::sleep_for(500ms);
        const double at = std::chrono::duration<double>(Clock::now() - started).count();
        const auto chat_a = at_a->latest();
        const auto chat_b = at_b->latest();
        if (chat_a) sent.sample(e2e::find_file(*chat_a, name, voc::outgoing), at);
        if (chat_b) {
            received.sample(e2e::find_file(*chat_b, name, voc::incoming), at);
            if (!through && has_complete_file(*chat_b, name)) {
                through = true;
                through_at = Clock::now();
            }
        }
    }
    const double seconds =
        through ? std::chrono::duration<double>(*through_at - started).count() : -1.0;
    at_a.reset();
    at_b.reset();
    controls.clear();
    for (auto& host : pair.hosts) host.stop();
    send.join();
    bench::keep_logs(pair, "-progress-file");
    std::printf(
        "row: scenario progress-file rate 64kbit bytes %llu seconds %.1f through %d "
        "a_count_first %.1f a_count_gap %.1f a_speed_first %.1f a_speed_gap %.1f a_speed %.4f "
        "b_count_first %.1f b_count_gap %.1f b_speed_first %.1f b_speed_gap %.1f b_speed %.4f\n",
        static_cast<unsigned long long>(size), seconds, through ? 1 : 0, sent.count_first,
        sent.count_gap, sent.speed_first, sent.speed_gap, sent.last_speed, received.count_first,
        received.count_gap, received.speed_first, received.speed_gap, received.last_speed);
    return 0;
}

std::size_t incoming_texts_of(const cli::ChatRep& chat, std::size_t size) {
    std::size_t count = 0;
    for (const auto& m : chat.inner().messages()) {
        if (m.direction() == voc::incoming && m.has_text() && m.text().text().size() == size)
            ++count;
    }
    return count;
}

// How long the frozen-text scenarios keep B stopped, and wait for the texts once B goes on.
constexpr auto frozen = 45s;
constexpr auto after_frozen_wait = 90s;
// When frozen-text-cut cuts A's control connection, after the texts went out.
constexpr auto cut_after = 5s;

// The state letter of process `pid` ('T' stopped, 'Z' ended), or '?' when it is gone.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return '?';
    const auto end_of_name = line.rfind(") ");
    return end_of_name == std::string::npos ? '?' : line[end_of_name + 2];
}

// Stops `pid` and waits until it is stopped: a request sent before then would be answered.
void stop_process(pid_t pid) {
    ::kill(pid, SIGSTOP);
    for (const auto given_up = Clock::now() + 5s; process_state(pid) != 'T';) {
        if (Clock::now() > given_up) fail("B never stopped");
        std::this_thread::sleep_for(10ms);
    }
}

// The frozen-text and frozen-text-cut scenarios.
int frozen_text_main(netns::Network& network, bench::BackendPair& pair,
                     const std::string& scenario) {
    const auto& a = network.device(0);
    const std::string b_address = network.device(1).address().to_string();
    const pid_t b_pid = pair.hosts[1].pid();
    auto& controls = pair.controls;
    const std::string short_text = "a short text to a frozen peer";
    // A takes a text only once its control connection to B is up, which may come a moment
    // after the two list each other.
    for (const auto given_up = Clock::now() + 10s;;) {
        stop_process(b_pid);
        const auto sent = controls[0]->send_text(pair.b_id, short_text);
        if (sent.ok()) break;
        ::kill(b_pid, SIGCONT);
        if (Clock::now() > given_up) fail("SendText failed: " + e2e::error_text(sent));
        std::this_thread::sleep_for(200ms);
    }
    const auto sent = controls[0]->send_text(pair.b_id, std::string(longest_text, 'a'));
    if (!sent.ok()) fail("SendText failed: " + e2e::error_text(sent));
    if (scenario == "frozen-text-cut") {
        // A's kernel ends the connection and tells B's kernel, which B reads only once it goes on.
        std::this_thread::sleep_for(cut_after);
        const auto cut = a.exec({"ss", "-K", "-t", "dst", b_address});
        if (!cut.ok()) fail("ss: " + cut.output);
        std::this_thread::sleep_for(frozen - cut_after);
    } else {
        std::this_thread::sleep_for(frozen);
    }
    // A B that something else ended meanwhile never shows a text.
    const bool b_lived = process_state(b_pid) == 'T';
    ::kill(b_pid, SIGCONT);
    const auto woken = Clock::now();
    std::optional<double> short_at;
    std::optional<double> longest_at;
    // B's chat is watched from now on: a stream that B's stop broke would end the wait.
    while (b_lived && !(short_at && longest_at) && Clock::now() - woken < after_frozen_wait) {
        auto at_b = controls[1]->chat(pair.a_id);
        (void)at_b->wait(
            [&](const cli::ChatRep& chat) {
                const double now = std::chrono::duration<double>(Clock::now() - woken).count();
                if (!short_at && has_incoming_text_of(chat, short_text.size())) short_at = now;
                if (!longest_at && has_incoming_text_of(chat, longest_text)) longest_at = now;
                return short_at && longest_at;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(after_frozen_wait -
                                                                  (Clock::now() - woken)));
    }
    controls.clear();
    for (auto& host : pair.hosts) host.stop();
    bench::keep_logs(pair, "-" + scenario);
    // A's own lines before its stop: the end of the connection that the stop brings is no cut.
    const std::string& output = pair.hosts[0].output();
    const std::string log = output.substr(0, output.find("backend_host: SIGTERM"));
    const auto seconds = [](const std::optional<double>& at) { return at ? *at : -1.0; };
    std::printf(
        "row: scenario %s short_seconds %.1f longest_seconds %.1f through %d b_lived %d "
        "cuts %zu failed_sends %zu\n",
        scenario.c_str(), seconds(short_at), seconds(longest_at), short_at && longest_at ? 1 : 0,
        b_lived ? 1 : 0,
        bench::lines_with(log, "[reader_motor][" + b_address + "] terminating").first,
        bench::lines_with(log, "failed to deliver text message").first);
    return 0;
}

// A's link in bits per second, from tc's notation ("512kbit", "3mbit").
double bits_per_second(const std::string& rate) {
    const double number = std::stod(rate);
    if (rate.find("mbit") != std::string::npos) return number * 1e6;
    if (rate.find("kbit") != std::string::npos) return number * 1e3;
    return number;
}

// The text-rate and text-file scenarios; args: what follows the scenario's name.
// The error a file message carries, spaces as '_'; "-" for none.
std::string error_word(const voc::Message& file) {
    if (!file.file().has_error()) return "-";
    const voc::TaError& error = file.file().error();
    std::string text = error.has_user_friendly() ? error.user_friendly()
                       : error.has_other()       ? error.other()
                                                 : error.invariant();
    std::replace(text.begin(), text.end(), ' ', '_');
    return text.empty() ? "?" : text;
}

// A's record of `name` once it has one.
voc::Message outgoing_record(e2e::Watch<cli::ChatRep>& at_a, const std::string& name) {
    const auto listed = at_a.wait(
        [&](const cli::ChatRep& chat) {
            return e2e::find_file(chat, name, voc::outgoing).has_value();
        },
        30s);
    if (!listed) fail("A never listed the file");
    return *e2e::find_file(*listed, name, voc::outgoing);
}

// The file message of `name` in `direction` once its transfer has ended one way or another
// (neither in progress, which a stopping one still shows, nor waiting to begin), within `limit`.
std::optional<voc::Message> settled(e2e::Watch<cli::ChatRep>& chat, const std::string& name,
                                    voc::MessageDirection direction,
                                    std::chrono::milliseconds limit) {
    const auto rep = chat.wait(
        [&](const cli::ChatRep& c) {
            const auto file = e2e::find_file(c, name, direction);
            return file && file->file().transfer_status() != voc::progress &&
                   file->file().transfer_status() != voc::indeterminate;
        },
        limit, chat.from_latest());
    if (!rep) return std::nullopt;
    return e2e::find_file(*rep, name, direction);
}

std::string state_of(const std::optional<voc::Message>& file) {
    return file ? voc::TransferStatus_Name(file->file().transfer_status()) : "progress";
}

// A pause at the end of a gRPC send, and a drop again while a paused one stops (see the top).
int grpc_pause_main(netns::Network& network, bench::BackendPair& pair,
                    const std::string& scenario) {
    const auto& a = network.device(0);
    auto& controls = pair.controls;
    auto at_a = controls[0]->chat(pair.b_id);
    auto at_b = controls[1]->chat(pair.a_id);
    const bool at_end = scenario == "pause-end-grpc";
    const std::string name = at_end ? "last-second.bin" : "dropped-again.bin";
    // The pause's file, link and moment may be moved: TAVIRIN_BENCH_PAUSE_KIB,
    // TAVIRIN_BENCH_PAUSE_MBIT, TAVIRIN_BENCH_PAUSE_LEAD_MS.
    const auto from_env = [](const char* variable, long otherwise) {
        const char* value = std::getenv(variable);
        return value ? std::atol(value) : otherwise;
    };
    const long mbit = at_end ? from_env("TAVIRIN_BENCH_PAUSE_MBIT", 1) : 20;
    const std::size_t size =
        at_end ? static_cast<std::size_t>(from_env("TAVIRIN_BENCH_PAUSE_KIB", 256)) << 10
               : 32 << 20;
    const auto lead = std::chrono::milliseconds(from_env("TAVIRIN_BENCH_PAUSE_LEAD_MS", 500));
    const auto file = a.home() / name;
    bench::write_noise_file(file, size);
    limit_rate(a, std::to_string(mbit) + "mbit", "16kb", "200ms");
    const auto started = Clock::now();
    std::string first_answer = "-";
    std::thread first([&] {
        first_answer = e2e::error_text(controls[0]->send_file(pair.b_id, file.string(), 5min));
    });
    const std::uint64_t id = outgoing_record(*at_a, name).id();
    std::string row;
    bool through = false;
    if (at_end) {
        const auto on_link = std::chrono::duration<double>(size * 8 / (mbit * 1e6));
        std::this_thread::sleep_until(started +
                                      std::chrono::duration_cast<Clock::duration>(on_link - lead));
        const auto paused = controls[0]->pause_outgoing(id);
        if (!paused.ok()) fail("PauseOutgoingFile failed: " + e2e::error_text(paused));
        const auto a_after = settled(*at_a, name, voc::outgoing, 30s);
        const auto b_after = settled(*at_b, name, voc::incoming, 45s);
        first.join();
        const auto resumed = controls[0]->resume_outgoing(id, 60s);
        through =
            at_b->wait([&](const cli::ChatRep& chat) { return has_complete_file(chat, name); }, 30s)
                .has_value();
        row = "kib " + std::to_string(size >> 10) + " mbit " + std::to_string(mbit) + " lead_ms " +
              std::to_string(lead.count()) + " a_state " + state_of(a_after) + " a_error " +
              (a_after ? error_word(*a_after) : "?") + " b_state " + state_of(b_after) +
              " b_error " + (b_after ? error_word(*b_after) : "?") + " drop " +
              (first_answer.empty() ? "ok" : "error") + " resume " +
              (resumed.ok() ? "ok" : "error");
    } else {
        wait_for_some_of(*at_b, name);
        const auto paused = controls[0]->pause_outgoing(id);
        if (!paused.ok()) fail("PauseOutgoingFile failed: " + e2e::error_text(paused));
        const auto again = controls[0]->send_file(pair.b_id, file.string(), 5min);
        std::string second_answer = e2e::error_text(again);
        std::replace(second_answer.begin(), second_answer.end(), ' ', '_');
        first.join();
        through =
            at_b->wait([&](const cli::ChatRep& chat) { return has_complete_file(chat, name); }, 60s)
                .has_value();
        const auto a_now = settled(*at_a, name, voc::outgoing, 1s);
        row = "a_state " + state_of(a_now) + " a_error " + (a_now ? error_word(*a_now) : "?") +
              " first_drop " + (first_answer.empty() ? "ok" : "error") + " second_drop " +
              (second_answer.empty() ? "ok" : second_answer);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    at_a.reset();
    at_b.reset();
    controls.clear();
    for (auto& host : pair.hosts) host.stop();
    bench::keep_logs(pair, "-" + scenario);
    std::printf("row: scenario %s seconds %.1f completed %d %s\n", scenario.c_str(), seconds,
                through ? 1 : 0, row.c_str());
    return 0;
}

int slow_text_main(netns::Network& network, const std::string& scenario,
                   const std::vector<std::string>& args) {
    const bool with_file = scenario == "text-file";
    if (!with_file && args.size() < 2) fail("text-rate <bytes> <rate> [backend_host]");
    const std::size_t size = with_file ? longest_text : std::stoull(args[0]);
    const std::string rate = with_file ? "3mbit" : args[1];
    const std::size_t rest = with_file ? 0 : 2;
    std::string error;
    auto pair = args.size() > rest ? bench::start_backend_pair(network, error, args[rest])
                                   : bench::start_backend_pair(network, error);
    if (!pair) fail(error);
    const auto& a = network.device(0);
    auto& controls = pair->controls;
    auto at_b = controls[1]->chat(pair->a_id);
    const std::string name = "after-the-text.bin";
    const auto file = a.home() / name;
    if (with_file) bench::write_noise_file(file, 8 << 20);
    limit_rate(a, rate, "32kb", "200ms");
    const auto on_link =
        std::chrono::duration<double>(static_cast<double>(size) * 8 / bits_per_second(rate));
    const auto limit = with_file ? std::chrono::duration<double>(6min)
                                 : 2 * on_link + std::chrono::duration<double>(60s);

    const auto started = Clock::now();
    const auto sent = controls[0]->send_text(pair->b_id, std::string(size, 'a'));
    if (!sent.ok()) fail("SendText failed: " + e2e::error_text(sent));
    std::thread send_file;
    if (with_file) {
        send_file =
            std::thread([&] { (void)controls[0]->send_file(pair->b_id, file.string(), 6min); });
    }
    std::optional<double> text_at;
    std::optional<double> file_at;
    std::size_t copies = 0;
    (void)at_b->wait(
        [&](const cli::ChatRep& chat) {
            const double now = std::chrono::duration<double>(Clock::now() - started).count();
            copies = incoming_texts_of(chat, size);
            if (copies > 0 && !text_at) text_at = now;
            if (with_file && has_complete_file(chat, name) && !file_at) file_at = now;
            return text_at && (!with_file || file_at);
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    at_b.reset();
    controls.clear();
    for (auto& host : pair->hosts) host.stop();
    if (send_file.joinable()) send_file.join();
    bench::keep_logs(*pair, "-" + scenario);
    const std::size_t sends =
        bench::lines_with(pair->hosts[0].output(), "failed to deliver text message").first + 1;
    const auto seconds = [](const std::optional<double>& at) { return at ? *at : -1.0; };
    if (with_file) {
        std::printf(
            "row: scenario text-file rate %s text_seconds %.1f file_seconds %.1f "
            "text %d file %d copies %zu sends %zu\n",
            rate.c_str(), seconds(text_at), seconds(file_at), text_at ? 1 : 0, file_at ? 1 : 0,
            copies, sends);
    } else {
        std::printf(
            "row: scenario text-rate bytes %zu rate %s on_link %.1f seconds %.1f through "
            "%d copies %zu sends %zu\n",
            size, rate.c_str(), on_link.count(), seconds(text_at), text_at ? 1 : 0, copies, sends);
    }
    return 0;
}

// The beside-slow scenario: C's short text is sent while A's longest text crawls to B.
int beside_slow_main(netns::Network& network, const std::string& backend) {
    std::string error;
    auto pair = bench::start_backend_pair(network, error, backend);
    if (!pair) fail(error);
    const auto& c = network.device(2);
    netns::Process c_host = c.spawn({backend});
    auto c_control = e2e::Control::connect(c);
    if (!c_control) fail("back end 2 never answered");
    auto& controls = pair->controls;
    const auto c_id = controls[0]->wait_for_peer(c.address().to_string(), 30s);
    const auto a_at_c = c_control->wait_for_peer(network.device(0).address().to_string(), 30s);
    if (!c_id || !a_at_c) fail("A and C never found each other");
    // B's port of the switch: everything B receives.
    const auto shaped = netns::run_command({"ip", "netns", "exec", network.switch_name(), "tc",
                                            "qdisc", "replace", "dev", "p1", "root", "tbf", "rate",
                                            "1mbit", "burst", "256kb", "latency", "200ms"});
    if (!shaped.ok()) fail("tc: " + shaped.output);
    auto at_c = c_control->chat(*a_at_c);

    const auto sent = controls[0]->send_text(pair->b_id, std::string(longest_text, 'a'));
    if (!sent.ok()) fail("SendText failed: " + e2e::error_text(sent));
    std::this_thread::sleep_for(3s);
    const auto started = Clock::now();
    const auto short_sent = controls[0]->send_text(*c_id, "beside the slow one");
    if (!short_sent.ok()) fail("SendText failed: " + e2e::error_text(short_sent));
    const bool through =
        at_c->wait(
                [](const cli::ChatRep& chat) {
                    return e2e::find_text(chat, "beside the slow one", voc::incoming).has_value();
                },
                dead_wait)
            .has_value();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    at_c.reset();
    c_control.reset();
    controls.clear();
    for (auto& host : pair->hosts) host.stop();
    c_host.stop();
    bench::keep_logs(*pair, "-beside-slow");
    std::printf("row: scenario beside-slow seconds %.1f through %d\n", seconds, through ? 1 : 0);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) fail("which scenario?");
    const std::string scenario = argv[1];
    std::string error;
    bool unavailable = false;
    auto network = netns::Network::create(scenario == "beside-slow" ? 3 : 2, &error, &unavailable);
    if (!network) fail("no network namespaces: " + error);
    if (scenario == "beside-slow") {
        return beside_slow_main(*network, argc > 2 ? argv[2] : BACKEND_HOST_PATH);
    }
    if (scenario.rfind("raw-", 0) == 0) {
        return raw_main(*network, scenario, argc > 2 ? argv[2] : "watch");
    }
    if (scenario == "text-rate" || scenario == "text-file") {
        return slow_text_main(*network, scenario, {argv + 2, argv + argc});
    }
    if (scenario == "file-rate") {
        if (argc < 6) fail("file-rate <bytes> <rate> <burst> <latency> [backend_host]");
        const FileRate shape{std::stoull(argv[2]), argv[3], argv[4], argv[5]};
        auto pair = argc > 6 ? bench::start_backend_pair(*network, error, argv[6])
                             : bench::start_backend_pair(*network, error);
        if (!pair) fail(error);
        return slow_file_main(*network, *pair, scenario, shape);
    }
    const auto& a = network->device(0);
    const auto& b = network->device(1);
    const bool grpc_pause = scenario == "pause-end-grpc" || scenario == "drop-pause-drop-grpc";
    if (scenario == "dead-grpc" || grpc_pause) {
        const auto loaded = e2e::make_grpc_only(*network, b);
        if (!loaded.ok()) fail("cannot refuse api2 on B (nft): " + loaded.output);
    }
    auto pair = argc > 2 ? bench::start_backend_pair(*network, error, argv[2])
                         : bench::start_backend_pair(*network, error);
    if (!pair) fail(error);
    if (scenario.rfind("slow-file-", 0) == 0 || scenario == "lossy-file")
        return slow_file_main(*network, *pair, scenario);
    if (scenario == "stall-data") return stall_data_main(*network, *pair);
    if (scenario.rfind("frozen-text", 0) == 0) return frozen_text_main(*network, *pair, scenario);
    if (grpc_pause) return grpc_pause_main(*network, *pair, scenario);
    if (scenario == "progress-file") return progress_file_main(*network, *pair);
    auto& controls = pair->controls;
    auto at_b = controls[1]->chat(pair->a_id);

    bool through = false;
    const auto started = Clock::now();
    if (scenario == "text" || scenario == "stall-text") {
        if (scenario == "text") limit_rate(a, "512kbit", "16kb", "200ms");
        if (scenario == "stall-text") ::kill(pair->hosts[1].pid(), SIGSTOP);
        const auto sent = controls[0]->send_text(pair->b_id, std::string(longest_text, 'a'));
        if (!sent.ok()) fail("SendText failed: " + e2e::error_text(sent));
        if (scenario == "stall-text") {
            std::this_thread::sleep_for(stall);
            ::kill(pair->hosts[1].pid(), SIGCONT);
        }
        through = at_b->wait(
                          [](const cli::ChatRep& chat) {
                              return has_incoming_text_of(chat, longest_text);
                          },
                          15min)
                      .has_value();
    } else if (scenario == "file" || scenario == "stall-file") {
        const bool slow = scenario == "file";
        const std::string name = slow ? "slow.bin" : "stalled.bin";
        const auto file = a.home() / name;
        bench::write_noise_file(file, slow ? 256 << 10 : 64 << 20);
        // A stalled receiver is stopped with most of the file still to come.
        limit_rate(a, slow ? "16kbit" : "100mbit", slow ? "3kb" : "256kb", slow ? "1s" : "200ms");
        std::thread send([&] { (void)controls[0]->send_file(pair->b_id, file.string(), 30min); });
        if (!slow) {
            wait_for_some_of(*at_b, name);
            ::kill(pair->hosts[1].pid(), SIGSTOP);
            std::this_thread::sleep_for(stall);
            ::kill(pair->hosts[1].pid(), SIGCONT);
        }
        through =
            at_b->wait([&](const cli::ChatRep& chat) { return has_complete_file(chat, name); },
                       15min)
                .has_value();
        send.join();
    } else if (scenario == "dead") {
        auto peers = controls[0]->peers();
        lose_everything_sent(b);
        const auto sent = controls[0]->send_text(pair->b_id, "into the void");
        if (!sent.ok()) fail("SendText failed: " + e2e::error_text(sent));
        const std::string address = b.address().to_string();
        through = peers
                      ->wait([&](const cli::PeersRep& rep) { return !listed_at(rep, address); },
                             dead_wait, peers->from_latest())
                      .has_value();
    } else if (scenario == "dead-grpc") {
        const std::string name = "unfinished.bin";
        const auto file = a.home() / name;
        bench::write_noise_file(file, 64 << 20);
        limit_rate(a, "1mbit", "16kb", "200ms");
        auto at_a = controls[0]->chat(pair->b_id);
        std::thread send([&] { (void)controls[0]->send_file(pair->b_id, file.string(), 30min); });
        wait_for_some_of(*at_b, name);
        lose_everything_sent(b);
        const auto lost_at = Clock::now();
        const char* wait_env = std::getenv("TAVIRIN_BENCH_DEAD_WAIT");
        const auto wait = wait_env ? std::chrono::seconds(std::atoi(wait_env))
                                   : std::chrono::duration_cast<std::chrono::seconds>(dead_wait);
        const auto left = at_a->wait(
            [&](const cli::ChatRep& chat) {
                const auto got = e2e::find_file(chat, name, voc::outgoing);
                return got && got->file().transfer_status() != voc::progress;
            },
            wait, at_a->from_latest());
        through = left.has_value();
        const double seconds = std::chrono::duration<double>(Clock::now() - lost_at).count();
        std::string state = "progress";
        bool reason = false;
        if (left) {
            const auto got = e2e::find_file(*left, name, voc::outgoing);
            state = voc::TransferStatus_Name(got->file().transfer_status());
            reason = got->file().has_error();
        }
        at_a.reset();
        at_b.reset();
        controls.clear();
        for (auto& host : pair->hosts) host.stop();
        send.join();
        bench::keep_logs(*pair, "-" + scenario);
        std::printf("row: scenario %s seconds %.1f ended %d state %s reason %d\n", scenario.c_str(),
                    seconds, through ? 1 : 0, state.c_str(), reason ? 1 : 0);
        return 0;
    } else {
        fail("no scenario " + scenario);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    at_b.reset();
    controls.clear();
    for (auto& host : pair->hosts) host.stop();
    bench::keep_logs(*pair, "-" + scenario);
    std::size_t timeouts = 0;
    for (auto& host : pair->hosts) {
        timeouts += bench::lines_with(host.output(), "timed out").first;
    }
    std::printf("row: scenario %s seconds %.1f %s %d timeouts %zu\n", scenario.c_str(), seconds,
                scenario == "dead" ? "ended" : "through", through ? 1 : 0, timeouts);
    return 0;
}
