// A send over the gRPC peer service whose records are stamped an hour ahead of this clock (it
// stepped back since a Pause was stamped): the user's drop resumes it, and once the receiver
// committed the file both records end Complete. Over api2: process/clock_step_test.cpp.

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/transfer/two_devices.hpp"
#include "core/records_debug.hpp"
#include "core/time.hpp"
#include "grpc_sender_fixture.hpp"

namespace tavirin::service::cli {
namespace {

namespace fs = std::filesystem;
using testing::grpc_receiver;
using testing::grpc_sender;

class StampedAhead : public testing::GrpcSenderTest {};

TEST_F(StampedAhead, ASendResumedOverAPauseStampedAheadEndsCompleteOnBothSides) {
    const auto ahead =
        millis_to_utc(UtcTime::now().truncated_to_millis().unix_millis() + 3'600'000);
    ASSERT_TRUE(ahead);
    const SyncRecord paused{*ahead, SyncAction::Pause};
    const fs::path file = os->root() / "files" / "ahead.bin";
    fs::create_directories(file.parent_path());
    transfer::testing::write_pattern(file, 256 * 1024 + 5, 3);
    // Both sides hold the Pause.
    OutgoingFile out;
    out.peer = grpc_receiver;
    out.name = "ahead.bin";
    out.uri = Uri::from_path(file.string());
    out.ts = UtcTime::now();
    out.sync_record = paused;
    const RecordId id = storage->add_outgoing(out);
    IncomingFile in;
    in.peer = grpc_sender;
    in.name = "ahead.bin";
    in.ts = UtcTime::now();
    in.sync_record = paused;
    (void)receiver.storage->get_or_insert_incoming(in);

    EXPECT_EQ(drop(file), std::nullopt);

    const auto sent = storage->outgoing_by_id(id).at(0).second;
    EXPECT_EQ(sent.sync_record.action, SyncAction::Complete) << debug_string(sent.sync_record);
    EXPECT_GT(sent.sync_record.ts, *ahead);
    const auto received = receiver.storage->subscribe_incoming().get();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(fs::exists(receiver.os->default_downloads() / "ahead.bin"));
    EXPECT_EQ(received[0].second.sync_record.action, SyncAction::Complete)
        << debug_string(received[0].second.sync_record);
    EXPECT_GT(received[0].second.sync_record.ts, *ahead);
}

}  // namespace
}  // namespace tavirin::service::cli
