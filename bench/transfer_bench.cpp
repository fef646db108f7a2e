// A 1 GiB file from one device to another over loopback, against a plain disk-to-disk copy over
// one TCP connection with the same chunk size. The device transfer hashes the file on both
// sides and goes through the platform's file jobs; the plain copy is two blocking threads.
// Prints both throughputs (bytes_per_second), their ratio and the peak resident memory.
//
//     build/release/bench/transfer_bench [--benchmark_filter=...]
// TAVIRIN_BENCH_MIB sets the file size in MiB (1024 by default).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "async/signal.hpp"
#include "backend/transfer/memory_link.hpp"
#include "core/storage.hpp"
#include "desktop/desktop_os.hpp"
#include "transfer/file_hash.hpp"
#include "transfer/limits.hpp"
#include "transfer/send_task.hpp"
#include "transfer/transfer_handlers.hpp"

namespace {

using namespace tavirin;
using namespace tavirin::transfer;
namespace fs = std::filesystem;

std::uint64_t file_size() {
    const char* mib = std::getenv("TAVIRIN_BENCH_MIB");
    return (mib ? std::strtoull(mib, nullptr, 10) : 1024) * 1024 * 1024;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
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

Workspace& workspace() {
    static Workspace w;
    return w;
}

double plain_bytes_per_second = 0;

// ---- the plain copy: read 1 MiB, send it all; receive up to 1 MiB, write it all

void copy_plain(const fs::path& from, const fs::path& to) {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread receiver([&] {
        asio::ip::tcp::socket socket = acceptor.accept();
        const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> buffer(chunk_size);
        for (;;) {
            std::error_code ec;
            const std::size_t n = asio::read(socket, asio::buffer(buffer), ec);
            for (std::size_t at = 0; at < n;)
                at += static_cast<std::size_t>(::write(fd, buffer.data() + at, n - at));
            if (ec) break;
        }
        ::close(fd);
    });
    asio::ip::tcp::socket socket(context);
    socket.connect(acceptor.local_endpoint());
    const int fd = ::open(from.c_str(), O_RDONLY);
    std::vector<char> buffer(chunk_size);
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
        asio::write(socket, asio::buffer(buffer.data(), static_cast<std::size_t>(n)));
    ::close(fd);
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    receiver.join();
}

void BM_PlainTcpCopy(benchmark::State& state) {
    auto& w = workspace();
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        copy_plain(w.source, w.root / "plain.bin");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        fs::remove(w.root / "plain.bin");
        state.ResumeTiming();
    }
    plain_bytes_per_second = static_cast<double>(state.iterations() * file_size()) / seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size()));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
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

void BM_DeviceToDevice(benchmark::State& state) {
    auto& w = workspace();
    async::Runtime runtime;
    const auto rt = runtime.handle();
    BenchDevice a(w.root / "a", absl::MakeUint128(1, 1), asio::ip::make_address_v4("127.0.0.1"));
    BenchDevice b(w.root / "b", absl::MakeUint128(2, 2), asio::ip::make_address_v4("127.0.0.2"));
    for (BenchDevice* d : {&a, &b}) {
        d->acceptor = std::make_unique<asio::ip::tcp::acceptor>(
            rt.context(), asio::ip::tcp::endpoint(d->address, peer_port));
        async::spawn(rt, testing::accept_transports(*d->acceptor, d->storage)).detach();
    }
    testing::MemoryConnection connection(rt, a.record, b.record);
    auto link = [&](BenchDevice& self, BenchDevice& peer) {
        return std::make_shared<testing::MemoryPeerLink>(
            peer.id, self.record, LinkConnection{peer.address, connection.closed()});
    };
    DeviceLookup lookup = [&](Storage&, DeviceId) -> std::shared_ptr<PeerLink> {
        return link(b, a);
    };
    async::spawn(rt, handle_start_send_task(a.id, b.storage, b.record.incoming.subscribe(),
                                            b.record.outgoing, lookup))
        .detach();

    int round = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string name = "copy-" + std::to_string(round++) + ".bin";
        OutgoingFile file;
        file.peer = b.id;
        file.name = name;
        file.uri = Uri::from_path(w.source.string());
        file.sync_record = SyncRecord{UtcTime::now().truncated_to_millis(), SyncAction::Resume};
        const RecordId id = a.storage->add_outgoing(file);
        auto record = a.storage->outgoing_by_id(id).at(0).second;
        auto done = a.storage->subscribe_outgoing();
        auto task = std::make_unique<SendTask>(new_transfer_id(), id, record, Device{b.id, "b"},
                                               link(a, b), a.storage, rt);
        async::spawn(rt, SendTask::run(std::move(task))).detach();
        // Until the sender has its confirmation: the record is Complete and let go.
        (void)async::block_on(rt, done.wait_for([&](const OutgoingList& list) {
            for (const auto& [rid, f] : list)
                if (rid == id)
                    return f.status == TransferState::Paused &&
                           (f.sync_record.action == SyncAction::Complete || f.error);
            return false;
        }));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto final_record = a.storage->outgoing_by_id(id).at(0).second;
        if (final_record.error) state.SkipWithError(error_display(*final_record.error).c_str());
        state.PauseTiming();
        fs::remove(b.downloads / name);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size()));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    if (plain_bytes_per_second > 0) {
        const double own = static_cast<double>(state.iterations() * file_size()) / seconds;
        state.counters["ratio_to_plain"] = own / plain_bytes_per_second;
    }
    runtime.shutdown();
}

// The hash of the whole file through the platform's file jobs, as each side computes it.
void BM_FileHash(benchmark::State& state) {
    auto& w = workspace();
    async::Runtime runtime;
    BenchDevice a(w.root / "a", absl::MakeUint128(1, 1), asio::ip::make_address_v4("127.0.0.1"));
    for (auto _ : state) {
        auto hash = async::block_on(runtime.handle(),
                                    hash_file_task(a.os, Uri::from_path(w.source.string())));
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size()));
    runtime.shutdown();
}

BENCHMARK(BM_PlainTcpCopy)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceToDevice)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileHash)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
