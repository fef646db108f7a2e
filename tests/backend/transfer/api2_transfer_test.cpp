// A transfer through the real api2 layer: device records made by the api2 link with the
// transfer handlers, a control connection with its motors (over an in-memory stream), the
// device entries of the store as the peer links, the bytes over loopback TCP.

#include <gtest/gtest.h>

#include "api2/link.hpp"
#include "backend/transfer/two_devices.hpp"
#include "core/memory_stream.hpp"
#include "transfer/api2_peer_link.hpp"

namespace tavirin::transfer::testing {
namespace {

class OverApi2 : public ::testing::Test {
protected:
    OverApi2() {
        const unsigned pid = static_cast<unsigned>(::getpid());
        auto ip = [&](unsigned last) {
            return asio::ip::address_v4((127u << 24) | (((pid >> 8) & 0xff) << 16) |
                                        ((pid & 0xff) << 8) | last);
        };
        a = std::make_unique<TestDevice>(absl::MakeUint128(0xa, 1), ip(250));
        b = std::make_unique<TestDevice>(absl::MakeUint128(0xb, 2), ip(251));
        for (TestDevice* d : {a.get(), b.get()}) {
            d->storage->set_api2_link(
                api2::make_link(runtime.handle(), d->storage, transfer_handlers()));
            d->acceptor = std::make_unique<asio::ip::tcp::acceptor>(
                runtime.handle().context(), asio::ip::tcp::endpoint(d->address, peer_port));
            async::spawn(runtime.handle(), accept_transports(*d->acceptor, d->storage)).detach();
        }
        auto [end_a, end_b] = memory_stream_pair();
        EXPECT_TRUE(a->storage
                        ->attach_connection(
                            b->id, "b", tavirin::ControlConnection{make_stream(end_a), b->address})
                        .ok());
        EXPECT_TRUE(b->storage
                        ->attach_connection(
                            a->id, "a", tavirin::ControlConnection{make_stream(end_b), a->address})
                        .ok());
    }
    ~OverApi2() override { runtime.shutdown(); }

    async::Runtime runtime{async::RuntimeOptions{.workers = 4, .blocking_threads = 4}};
    std::unique_ptr<TestDevice> a;
    std::unique_ptr<TestDevice> b;
};

TEST_F(OverApi2, FileArrivesWholeAndBothRecordsComplete) {
    const auto folder = a->os->root() / "files";
    std::filesystem::create_directories(folder);
    const std::uint64_t size = 5 * MiB + 321;
    write_pattern(folder / "api2.bin", size, 3);

    OutgoingFile file;
    file.peer = b->id;
    file.name = "api2.bin";
    file.uri = Uri::from_path((folder / "api2.bin").string());
    file.sync_record = SyncRecord{UtcTime::now().truncated_to_millis(), SyncAction::Resume};
    const RecordId id = a->storage->add_outgoing(file);
    auto device = a->storage->device_by_id(b->id);
    ASSERT_TRUE(device && device->connection);
    auto task = std::make_unique<SendTask>(
        new_transfer_id(), id, a->storage->outgoing_by_id(id)[0].second, Device{b->id, "b"},
        Api2PeerLink::of(*device), a->storage, runtime.handle());
    async::spawn(runtime.handle(), SendTask::run(std::move(task))).detach();

    auto complete = [](const auto& record) {
        return record.status == TransferState::Paused &&
               record.sync_record.action == SyncAction::Complete;
    };
    ASSERT_TRUE(wait_until([&] {
        auto out = a->storage->outgoing_by_id(id);
        auto in = b->storage->subscribe_incoming().get();
        return !out.empty() && complete(out[0].second) && in.size() == 1 && complete(in[0].second);
    }));
    EXPECT_EQ(hash_of(b->downloads() / "api2.bin"), hash_of(folder / "api2.bin"));
    EXPECT_EQ(b->storage->subscribe_incoming().get()[0].second.transferred, size);
}

}  // namespace
}  // namespace tavirin::transfer::testing
