#pragma once
// Two devices in one process, each with its own Storage, platform folders (downloads, data),
// loopback address with a transport acceptor on the peer port, and api2 record of the other;
// a control connection in memory between the records; the transfer handlers running on both.
// The bytes of every transfer go over real TCP between the two loopback addresses.

#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "async/signal.hpp"
#include "backend/transfer/gated_os.hpp"
#include "backend/transfer/memory_link.hpp"
#include "core/open_receives.hpp"
#include "core/partial_file.hpp"
#include "core/storage.hpp"
#include "support/held_rename.hpp"
#include "support/wait.hpp"
#include "transfer/send_task.hpp"
#include "transfer/transfer_handlers.hpp"

namespace tavirin::transfer::testing {

inline constexpr std::uint64_t MiB = 1024 * 1024;

// Polls until `done` holds; false when the deadline passed first.
// Whole transfers between two devices: a minute by default.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return test_support::wait_until(done, limit);
}

// Deterministic content of any size, written in 1 MiB pieces.
inline void write_pattern(const std::filesystem::path& path, std::uint64_t size,
                          std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(MiB / 8);
    for (std::uint64_t done = 0; done < size;) {
        for (auto& word : block) word = random();
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(MiB, size - done));
        out.write(reinterpret_cast<const char*>(block.data()), n);
        done += static_cast<std::uint64_t>(n);
    }
}

inline std::uint64_t hash_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    std::vector<char> block(MiB);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        XXH3_64bits_update(state, block.data(), static_cast<std::size_t>(in.gcount()));
    }
    const std::uint64_t digest = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return digest;
}

inline std::uint64_t file_len(const std::filesystem::path& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

struct TestDevice {
    TestDevice(DeviceId device_id, asio::ip::address_v4 ip)
        : storage(std::make_shared<Storage>(terminate, os)), id(device_id), address(ip) {
        storage->set_own_id(id);
    }

    std::filesystem::path downloads() const { return os->default_downloads(); }
    std::filesystem::path partial(const std::string& name) const {
        return downloads() / partial_file_name(name);
    }

    std::shared_ptr<test_support::RenameHeld<GatedOs>> os =
        std::make_shared<test_support::RenameHeld<GatedOs>>();
    async::Signal terminate;
    std::shared_ptr<Storage> storage;
    DeviceId id;
    asio::ip::address_v4 address;
    PeerRecord record;  // of the other device
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    // The bytes read from the transports its acceptor took (the file bytes the peer dialled in
    // with, and their greetings).
    std::shared_ptr<std::atomic<std::uint64_t>> transport_bytes =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    // Put around each transport its acceptor takes from then on; set before the transfer begins.
    std::shared_ptr<TransportWrap> wrap_transports = std::make_shared<TransportWrap>();
    std::mutex connection_mutex;
    std::optional<LinkConnection> connection;  // the live one, as this side sees it
    // The places of its receives (limits.max_open of them).
    std::shared_ptr<OpenReceives> places;
};

class TwoDevices : public ::testing::Test {
protected:
    // `limits` bound the receives of both devices.
    explicit TwoDevices(ReceiveLimits limits = {}) : limits_(limits) {
        // Distinct loopback addresses per process and fixture, so parallel tests never share
        // the peer port of one address.
        static std::atomic<unsigned> fixtures{0};
        const unsigned pid = static_cast<unsigned>(::getpid());
        const unsigned n = fixtures.fetch_add(1) % 120;
        auto ip = [&](unsigned last) {
            return asio::ip::address_v4((127u << 24) | (((pid >> 8) & 0xff) << 16) |
                                        ((pid & 0xff) << 8) | (2 * n + last));
        };
        a = std::make_unique<TestDevice>(absl::MakeUint128(0xa, 1), ip(1));
        b = std::make_unique<TestDevice>(absl::MakeUint128(0xb, 2), ip(2));
        listen(*a);
        listen(*b);
        connect();
        start_handlers(*a, *b);
        start_handlers(*b, *a);
    }

    ~TwoDevices() override {
        // A rename a failed test still holds would keep the pool from ending.
        for (TestDevice* d : {a.get(), b.get()}) d->os->renames().open();
        runtime.shutdown();
    }

    async::Handle rt() const { return runtime.handle(); }

    void listen(TestDevice& device) {
        device.acceptor = std::make_unique<asio::ip::tcp::acceptor>(
            rt().context(), asio::ip::tcp::endpoint(device.address, peer_port));
        async::spawn(rt(), accept_transports(*device.acceptor, device.storage,
                                             device.transport_bytes, device.wrap_transports))
            .detach();
    }
    // The receiver cannot be dialled: the sender has to ask it to connect back.
    void stop_listening(TestDevice& device) {
        asio::post(rt().context(), [&device] { device.acceptor->close(); });
        ASSERT_TRUE(wait_until([&] { return !device.acceptor->is_open(); }));
    }

    void connect() {
        connection = std::make_unique<MemoryConnection>(rt(), a->record, b->record);
        set_connection(*a, *b);
        set_connection(*b, *a);
    }
    void disconnect() {
        connection->close();
        for (TestDevice* d : {a.get(), b.get()}) {
            std::lock_guard lock(d->connection_mutex);
            d->connection.reset();
        }
    }

    std::shared_ptr<PeerLink> link(TestDevice& self, TestDevice& peer) {
        std::lock_guard lock(self.connection_mutex);
        return std::make_shared<MemoryPeerLink>(peer.id, self.record, self.connection);
    }

    // Adds (or reuses) the outgoing record of `name` on a, with a Resume of now.
    RecordId add_outgoing(const std::string& name, const std::filesystem::path& source,
                          std::uint64_t transferred = 0) {
        OutgoingFile file;
        file.peer = b->id;
        file.name = name;
        file.uri = Uri::from_path(source.string());
        file.ts = UtcTime::now();
        file.transferred = transferred;
        const RecordId id = a->storage->add_outgoing(file);
        (void)a->storage->merge_outgoing_sync_record(
            id, SyncRecord{UtcTime::now().truncated_to_millis(), SyncAction::Resume});
        std::optional<TaError> none;
        a->storage->swap_outgoing_error(id, none);
        return id;
    }

    // `msg` arrives at `device` from its peer, as its connection reads it.
    void arrives(TestDevice& device, Msg msg) {
        ASSERT_TRUE(async::block_on(rt(), device.record.incoming.send(std::move(msg))).ok());
    }

    // Starts a sending task for the record, as the resumer does.
    void start_send(RecordId id) {
        auto record = a->storage->outgoing_by_id(id).at(0).second;
        auto task =
            std::make_unique<SendTask>(new_transfer_id(), id, record, Device{b->id, "b"},
                                       link(*a, *b), a->storage, rt(), note_every, answer_limit);
        async::spawn(rt(), SendTask::run(std::move(task))).detach();
    }

    std::filesystem::path source(const std::string& name, std::uint64_t size,
                                 std::uint64_t seed = 7) {
        auto folder = a->os->root() / "files";
        std::filesystem::create_directories(folder);
        write_pattern(folder / name, size, seed);
        return folder / name;
    }

    std::optional<OutgoingFile> outgoing(RecordId id) {
        auto found = a->storage->outgoing_by_id(id);
        if (found.empty()) return std::nullopt;
        return found.front().second;
    }
    std::optional<IncomingFile> incoming(const std::string& name) {
        std::optional<IncomingFile> found;
        auto list = b->storage->subscribe_incoming().get();
        for (auto& [id, file] : list)
            if (file.name == name) found = file;
        return found;
    }
    std::optional<RecordId> incoming_id(const std::string& name) {
        auto list = b->storage->subscribe_incoming().get();
        for (auto& [id, file] : list)
            if (file.name == name) return id;
        return std::nullopt;
    }

    // Both ends have let go of the transfer.
    bool settled(RecordId id, const std::string& name) {
        auto out = outgoing(id);
        auto in = incoming(name);
        return out && out->status == TransferState::Paused && in &&
               in->status == TransferState::Paused;
    }
    bool completed(RecordId id, const std::string& name) {
        auto out = outgoing(id);
        auto in = incoming(name);
        return settled(id, name) && out->sync_record.action == SyncAction::Complete &&
               in->sync_record.action == SyncAction::Complete;
    }

    async::Runtime runtime{async::RuntimeOptions{.workers = 4, .blocking_threads = 4}};
    std::unique_ptr<TestDevice> a;  // sends
    std::unique_ptr<TestDevice> b;  // receives
    std::unique_ptr<MemoryConnection> connection;
    // How often a's sends note that they still read (see reading_note_every).
    std::chrono::steady_clock::duration note_every = reading_note_every;
    // How long a's sends wait for an answer of b's (see request_time_limit).
    std::chrono::steady_clock::duration answer_limit = request_time_limit;

private:
    ReceiveLimits limits_;

    void set_connection(TestDevice& self, TestDevice& peer) {
        std::lock_guard lock(self.connection_mutex);
        self.connection = LinkConnection{peer.address, connection->closed()};
    }

    void start_handlers(TestDevice& self, TestDevice& peer) {
        DeviceLookup lookup = [this, &self, &peer](Storage&, DeviceId) { return link(self, peer); };
        std::weak_ptr<Storage> weak = self.storage;
        self.places = std::make_shared<OpenReceives>(limits_.max_open);
        async::spawn(rt(),
                     handle_start_send_task(peer.id, weak, self.record.requests(Msg::kSendTaskReq),
                                            self.record.outgoing, lookup, limits_, self.places))
            .detach();
        async::spawn(rt(), handle_recv_task(peer.id, weak, self.record.requests(Msg::kRecvTaskReq),
                                            self.record.outgoing, lookup))
            .detach();
    }
};

}  // namespace tavirin::transfer::testing
