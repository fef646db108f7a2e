// A transfer through the real api2 layer: device records made by the api2 link with the
// transfer handlers, a control connection with its motors (over an in-memory stream), the
// device entries of the store as the peer links, the bytes over loopback TCP.

#include <gtest/gtest.h>

#include "backend/transfer/api2_devices.hpp"
#include "transfer/api2_peer_link.hpp"

namespace tavirin::transfer::testing {
namespace {

class OverApi2 : public Api2Devices {
protected:
    OverApi2() : Api2Devices(250, 251) {}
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
