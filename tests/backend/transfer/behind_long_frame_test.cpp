// A file sent right after a long text to the same device, over a narrow control connection:
// its SendTaskReq waits behind the text's frame for several request limits, and its answer is
// due only a limit after the peer has taken the request's last byte.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api2/api2.hpp"
#include "api2/message_id.hpp"
#include "backend/transfer/api2_devices.hpp"
#include "backend/transfer/paced_reads.hpp"
#include "transfer/api2_peer_link.hpp"

namespace tavirin::transfer::testing {
namespace {

// b reads what a sends on the control connection 16 KiB every 25 ms (about 640 KiB/s).
class BehindALongFrame : public Api2Devices {
protected:
    static constexpr std::size_t piece = 16 * 1024;
    BehindALongFrame()
        : Api2Devices(248, 249, piece, [](std::shared_ptr<ByteStream> end) {
              return std::make_shared<PacedReads>(std::move(end), piece,
                                                  std::chrono::milliseconds(25));
          }) {}
};

TEST_F(BehindALongFrame, AFileSentRightAfterALongTextArrivesWhole) {
    constexpr auto limit = std::chrono::milliseconds(500);
    auto device = a->storage->device_by_id(b->id);
    ASSERT_TRUE(device && device->connection && device->api2);

    // About 2.4 s to cross: five limits, all before the file's request.
    ::api2::Msg text;
    text.set_id(api2::next_message_id());
    text.mutable_send_message_req()->set_text(std::string(3 << 19, 't'));
    device->api2->send(std::move(text));

    const auto folder = a->os->root() / "files";
    std::filesystem::create_directories(folder);
    const std::uint64_t size = 256 * 1024 + 17;
    write_pattern(folder / "after.bin", size, 5);
    OutgoingFile file;
    file.peer = b->id;
    file.name = "after.bin";
    file.uri = Uri::from_path((folder / "after.bin").string());
    file.sync_record = SyncRecord{UtcTime::now().truncated_to_millis(), SyncAction::Resume};
    const RecordId id = a->storage->add_outgoing(file);
    auto task = std::make_unique<SendTask>(
        new_transfer_id(), id, a->storage->outgoing_by_id(id)[0].second, Device{b->id, "b"},
        Api2PeerLink::of(*device), a->storage, runtime.handle(), reading_note_every, limit);
    async::spawn(runtime.handle(), SendTask::run(std::move(task))).detach();

    auto complete = [](const auto& record) {
        return record.status == TransferState::Paused &&
               record.sync_record.action == SyncAction::Complete;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            auto out = a->storage->outgoing_by_id(id);
            if (out.empty() || out[0].second.error) return true;
            auto in = b->storage->subscribe_incoming().get();
            return complete(out[0].second) && in.size() == 1 && complete(in[0].second);
        },
        std::chrono::seconds(30)));
    auto out = a->storage->outgoing_by_id(id);
    ASSERT_FALSE(out.empty());
    ASSERT_FALSE(out[0].second.error) << out[0].second.error->text();
    EXPECT_EQ(hash_of(b->downloads() / "after.bin"), hash_of(folder / "after.bin"));
}

}  // namespace
}  // namespace tavirin::transfer::testing
