// A file from one device to another over loopback, against plain disk-to-disk copies over one
// TCP connection with the same chunk size and the same socket calls (read 1 MiB, write it all;
// read until 1 MiB or the end, write it all). Every round runs, in one process and in turn:
//   plain         the plain copy, two blocking threads;
//   plain_xxh3    the same with XXH3 on both sides: the real limit of a checked transfer;
//   device        one transfer between two devices (hash on both sides, the platform's file
//                 jobs, the runtime with its default thread layout);
//   plain_x4      four plain copies at once (aggregate);
//   device_x4     four device transfers at once (aggregate), while a probe makes a trivial call
//                 on the runtime every millisecond, as the control service would, and hands a
//                 trivial job to the blocking pool, as each step of saving the user data does.
// Prints min / median / max of every throughput, of the per-round ratios to the plain copy, of
// each line's CPU seconds per GiB (with its context switches per MiB: under load these say more
// than wall time), of the probes' latencies, and the peak resident memory.
//
//     build/release/bench/transfer_bench
// TAVIRIN_BENCH_MIB: file size in MiB (1024); TAVIRIN_BENCH_ROUNDS: rounds (7);
// TAVIRIN_BENCH_WORKERS / TAVIRIN_BENCH_BLOCKING: the runtime's thread counts (its defaults).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "async/signal.hpp"
#include "async/task.hpp"
#include "backend/transfer/memory_link.hpp"
#include "core/storage.hpp"
#include "desktop/desktop_os.hpp"
#include "process_figures.hpp"
#include "transfer/file_hash.hpp"
#include "transfer/limits.hpp"
#include "transfer/send_task.hpp"
#include "transfer/transfer_handlers.hpp"

namespace {

using namespace tavirin;
using namespace tavirin::transfer;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text ? std::strtoull(text, nullptr, 10) : fallback;
}

std::uint64_t file_size() {
    return env_number("TAVIRIN_BENCH_MIB", 1024) * 1024 * 1024;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The folders of the run; removed at exit.
struct Workspace {
    Workspace() {
        root = fs::temp_directory_path() / ("tavirin-transfer-bench-" + std::to_string(getpid()));
        fs::create_directories(root / "a" / "Downloads");
        fs::create_directories(root / "b" / "Downloads");
        source = root / "source.bin";
        std::ofstream out(source, std::ios::binary);
        std::mt19937_64 random(1);
        std::vector<std::uint64_t> block(chunk_size / 8);
        for (std::uint64_t done = 0; done < file_size(); done += chunk_size) {
            for (auto& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()), chunk_size);
        }
    }
    ~Workspace() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
    fs::path source;
};

// ---- the plain copy: read 1 MiB, send it all; receive until 1 MiB or the end, write it all

void copy_plain(const fs::path& from, const fs::path& to, bool hashed) {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    std::uint64_t received_hash = 0;
    std::thread receiver([&] {
        asio::ip::tcp::socket socket = acceptor.accept();
        const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> buffer(chunk_size);
        XXH3_state_t* state = XXH3_createState();
        XXH3_64bits_reset(state);
        for (;;) {
            std::error_code ec;
            const std::size_t n = asio::read(socket, asio::buffer(buffer), ec);
            for (std::size_t at = 0; at < n;)
                at += static_cast<std::size_t>(::write(fd, buffer.data() + at, n - at));
            if (hashed) XXH3_64bits_update(state, buffer.data(), n);
            if (ec) break;
        }
        received_hash = XXH3_64bits_digest(state);
        XXH3_freeState(state);
        ::close(fd);
    });
    asio::ip::tcp::socket socket(context);
    socket.connect(acceptor.local_endpoint());
    const int fd = ::open(from.c_str(), O_RDONLY);
    std::vector<char> buffer(chunk_size);
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        if (hashed) XXH3_64bits_update(state, buffer.data(), static_cast<std::size_t>(n));
        asio::write(socket, asio::buffer(buffer.data(), static_cast<std::size_t>(n)));
    }
    const std::uint64_t sent_hash = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    ::close(fd);
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    receiver.join();
    if (hashed && sent_hash != received_hash) std::fprintf(stderr, "plain copy: hash mismatch\n");
}

// `count` plain copies at once; their wall time.
double plain_copies(const Workspace& w, int count, bool hashed) {
    const auto start = Clock::now();
    std::vector<std::thread> copies;
    for (int i = 0; i < count; ++i)
        copies.emplace_back([&, i] {
            copy_plain(w.source, w.root / ("plain-" + std::to_string(i) + ".bin"), hashed);
        });
    for (auto& c : copies) c.join();
    const double seconds = seconds_since(start);
    for (int i = 0; i < count; ++i) fs::remove(w.root / ("plain-" + std::to_string(i) + ".bin"));
    return seconds;
}

// ---- device to device

struct BenchDevice {
    BenchDevice(fs::path home, DeviceId device_id, asio::ip::address_v4 ip)
        : os(std::make_shared<desktop::DesktopOs>(
              [home](const char* name) -> std::optional<std::string> {
                  if (std::string_view(name) == "HOME") return home.string();
                  return std::nullopt;
              })),
          storage(std::make_shared<Storage>(terminate, os)),
          id(device_id),
          address(ip),
          downloads(home / "Downloads") {
        os->set_storage(storage);
        storage->set_own_id(id);
    }
    std::shared_ptr<desktop::DesktopOs> os;
    async::Signal terminate;
    std::shared_ptr<Storage> storage;
    DeviceId id;
    asio::ip::address_v4 address;
    fs::path downloads;
    testing::PeerRecord record;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
};

async::RuntimeOptions runtime_options() {
    async::RuntimeOptions options;
    options.workers = env_number("TAVIRIN_BENCH_WORKERS", options.workers);
    options.blocking_threads = env_number("TAVIRIN_BENCH_BLOCKING", options.blocking_threads);
    return options;
}

// Two devices a and b on one runtime, as two back ends on one machine would be.
class DevicePair {
public:
    explicit DevicePair(const Workspace& w)
        : workspace_(w),
          runtime_(runtime_options()),
          a_(w.root / "a", absl::MakeUint128(1, 1), asio::ip::make_address_v4("127.0.0.1")),
          b_(w.root / "b", absl::MakeUint128(2, 2), asio::ip::make_address_v4("127.0.0.2")),
          connection_(runtime_.handle(), a_.record, b_.record) {
        const auto rt = runtime_.handle();
        for (BenchDevice* d : {&a_, &b_}) {
            d->acceptor = std::make_unique<asio::ip::tcp::acceptor>(
                rt.context(), asio::ip::tcp::endpoint(d->address, peer_port));
            async::spawn(rt, testing::accept_transports(*d->acceptor, d->storage)).detach();
        }
        DeviceLookup lookup = [this](Storage&, DeviceId) -> std::shared_ptr<PeerLink> {
            return link(b_, a_);
        };
        async::spawn(rt, handle_start_send_task(a_.id, b_.storage,
                                                b_.record.requests(::api2::Msg::kSendTaskReq),
                                                b_.record.outgoing, lookup))
            .detach();
    }
    ~DevicePair() { runtime_.shutdown(); }

    async::Handle runtime() const { return runtime_.handle(); }

    // `count` transfers of the source file at once; their wall time, or nothing on an error.
    std::optional<double> transfer(int count) {
        const auto rt = runtime_.handle();
        auto done = a_.storage->subscribe_outgoing();
        std::vector<RecordId> ids;
        std::vector<std::string> names;
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            names.push_back("copy-" + std::to_string(round_++) + ".bin");
            OutgoingFile file;
            file.peer = b_.id;
            file.name = names.back();
            file.uri = Uri::from_path(workspace_.source.string());
            file.sync_record = SyncRecord{UtcTime::now().truncated_to_millis(), SyncAction::Resume};
            const RecordId id = a_.storage->add_outgoing(file);
            ids.push_back(id);
            auto record = a_.storage->outgoing_by_id(id).at(0).second;
            auto task = std::make_unique<SendTask>(
                new_transfer_id(), id, record, Device{b_.id, "b"}, link(a_, b_), a_.storage, rt);
            async::spawn(rt, SendTask::run(std::move(task))).detach();
        }
        // Until every sender has its confirmation: the record is Complete (or failed) and let go.
        (void)async::block_on(rt, done.wait_for([&](const OutgoingList& list) {
            std::size_t finished = 0;
            for (const auto& [rid, f] : list)
                if (std::find(ids.begin(), ids.end(), rid) != ids.end() &&
                    f.status == TransferState::Paused &&
                    (f.sync_record.action == SyncAction::Complete || f.error))
                    ++finished;
            return finished == ids.size();
        }));
        const double seconds = seconds_since(start);
        bool failed = false;
        for (RecordId id : ids) {
            auto final_record = a_.storage->outgoing_by_id(id).at(0).second;
            if (final_record.error) {
                std::fprintf(stderr, "device transfer failed: %s\n",
                             error_display(*final_record.error).c_str());
                failed = true;
            }
            a_.storage->remove_outgoing(id);
        }
        for (const auto& name : names) fs::remove(b_.downloads / name);
        if (failed) return std::nullopt;
        return seconds;
    }

private:
    std::shared_ptr<testing::MemoryPeerLink> link(BenchDevice& self, BenchDevice& peer) {
        return std::make_shared<testing::MemoryPeerLink>(
            peer.id, self.record, LinkConnection{peer.address, connection_.closed()});
    }

    const Workspace& workspace_;
    async::Runtime runtime_;
    BenchDevice a_;
    BenchDevice b_;
    testing::MemoryConnection connection_;
    int round_ = 0;
};

// Every millisecond, from a thread of its own: a trivial call on the runtime, as a control
// client would make, and a trivial job on the blocking pool, as each step of saving the user
// data is (open, truncate, write, sync, rename: one job each, queued behind the transfers'
// file jobs). Keeps the latencies of both.
class LatencyProbe {
public:
    struct Latencies {
        std::vector<double> call_ms;
        std::vector<double> blocking_job_ms;
    };

    explicit LatencyProbe(async::Handle runtime)
        : thread_([this, runtime] {
              while (!stop_) {
                  auto start = Clock::now();
                  auto trivial = []() -> asio::awaitable<int> { co_return 1; };
                  (void)async::block_on(runtime, trivial());
                  latencies_.call_ms.push_back(seconds_since(start) * 1000.0);
                  // Timed inside the task: the wait for the pool, not for a worker to start it.
                  auto job = [](async::Handle rt) -> asio::awaitable<double> {
                      const auto posted = Clock::now();
                      (void)co_await async::spawn_blocking(rt, [] { return 1; });
                      co_return seconds_since(posted) * 1000.0;
                  };
                  auto waited = async::block_on(runtime, job(runtime));
                  if (waited.ok()) latencies_.blocking_job_ms.push_back(*waited);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    Latencies stop() {
        stop_ = true;
        thread_.join();
        return std::move(latencies_);
    }

private:
    std::atomic<bool> stop_{false};
    Latencies latencies_;
    std::thread thread_;
};

// ---- the rounds and their summary

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

// What the process spent: CPU seconds (user and system) and context switches. Under load these
// say more than wall time, which the other processes' share of the cores distorts.
struct Usage {
    double cpu_seconds = 0;
    double switches = 0;
};

Usage usage_now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {seconds(u.ru_utime) + seconds(u.ru_stime),
            static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
}

void BM_InterleavedRounds(benchmark::State& state) {
    Workspace w;
    const double mb = static_cast<double>(file_size()) / 1e6;
    const double gib = static_cast<double>(file_size()) / (1024.0 * 1024 * 1024);
    const double mib = gib * 1024;
    std::map<std::string, std::vector<double>> mbps, cpu_per_gib, switches_per_mib;
    // Runs one line of a round and keeps its CPU and context switches per byte moved.
    auto costed = [&](const std::string& name, double copies, auto run) {
        const Usage before = usage_now();
        auto outcome = run();
        const Usage after = usage_now();
        cpu_per_gib[name].push_back((after.cpu_seconds - before.cpu_seconds) / (copies * gib));
        switches_per_mib[name].push_back((after.switches - before.switches) / (copies * mib));
        return outcome;
    };
    std::vector<double> ratio_device, ratio_hashed_limit, ratio_x4, latencies, job_latencies, loads;
    const int rounds = static_cast<int>(env_number("TAVIRIN_BENCH_ROUNDS", 7));
    for (auto _ : state) {
        DevicePair devices(w);
        for (int round = 0; round < rounds; ++round) {
            loads.push_back(bench::load_average());
            const double plain = mb / costed("plain", 1, [&] { return plain_copies(w, 1, false); });
            const double hashed =
                mb / costed("plain_xxh3", 1, [&] { return plain_copies(w, 1, true); });
            auto one = costed("device", 1, [&] { return devices.transfer(1); });
            const double plain_x4 =
                4 * mb / costed("plain_x4", 4, [&] { return plain_copies(w, 4, false); });
            LatencyProbe probe(devices.runtime());
            auto four = costed("device_x4", 4, [&] { return devices.transfer(4); });
            auto probed = probe.stop();
            if (!one || !four) {
                state.SkipWithError("a device transfer failed");
                return;
            }
            const double device = mb / *one;
            const double device_x4 = 4 * mb / *four;
            mbps["plain"].push_back(plain);
            mbps["plain_xxh3"].push_back(hashed);
            mbps["device"].push_back(device);
            mbps["plain_x4"].push_back(plain_x4);
            mbps["device_x4"].push_back(device_x4);
            ratio_device.push_back(device / plain);
            ratio_hashed_limit.push_back(device / hashed);
            ratio_x4.push_back(device_x4 / plain_x4);
            latencies.insert(latencies.end(), probed.call_ms.begin(), probed.call_ms.end());
            job_latencies.insert(job_latencies.end(), probed.blocking_job_ms.begin(),
                                 probed.blocking_job_ms.end());
            std::printf(
                "round %d (load %.1f): plain %.0f, plain_xxh3 %.0f, device %.0f, plain_x4 %.0f, "
                "device_x4 %.0f MB/s; probe p99: call %.2f ms, blocking job %.2f ms\n",
                round, loads.back(), plain, hashed, device, plain_x4, device_x4,
                quantile(probed.call_ms, 0.99), quantile(probed.blocking_job_ms, 0.99));
            std::fflush(stdout);
        }
    }
    std::printf("\n%u MiB file, %d rounds, load %.1f .. %.1f; min / median / max\n",
                static_cast<unsigned>(file_size() >> 20), rounds, spread(loads).min,
                spread(loads).max);
    for (const auto& [name, values] : mbps) {
        const Spread s = spread(values);
        std::printf("  %-26s %8.0f %8.0f %8.0f MB/s\n", name.c_str(), s.min, s.median, s.max);
    }
    for (const auto& [name, values] : cpu_per_gib) {
        const Spread s = spread(values);
        const Spread sw = spread(switches_per_mib[name]);
        std::printf("  %-26s %8.2f %8.2f %8.2f CPU s/GiB; %.1f context switches/MiB (median)\n",
                    name.c_str(), s.min, s.median, s.max, sw.median);
    }
    for (const auto& [name, values] :
         {std::pair<const char*, std::vector<double>&>{"device / plain", ratio_device},
          {"device / plain_xxh3", ratio_hashed_limit},
          {"device_x4 / plain_x4", ratio_x4}}) {
        const Spread s = spread(values);
        std::printf("  %-26s %8.2f %8.2f %8.2f\n", name, s.min, s.median, s.max);
        state.counters[name] = s.median;
    }
    const Spread probe = spread(latencies);
    std::printf("  %-26s %8.3f %8.3f %8.3f ms (p99 %.3f, %zu calls)\n", "trivial call during x4",
                probe.min, probe.median, probe.max, quantile(latencies, 0.99), latencies.size());
    const Spread job = spread(job_latencies);
    std::printf("  %-26s %8.3f %8.3f %8.3f ms (p99 %.3f, %zu jobs)\n", "blocking job during x4",
                job.min, job.median, job.max, quantile(job_latencies, 0.99), job_latencies.size());
    state.counters["call_p99_ms"] = quantile(latencies, 0.99);
    state.counters["blocking_job_p99_ms"] = quantile(job_latencies, 0.99);
    std::printf("  %-26s %8.1f MiB\n", "peak resident memory", peak_rss_mib());
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

BENCHMARK(BM_InterleavedRounds)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
