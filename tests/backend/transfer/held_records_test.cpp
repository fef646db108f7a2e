// Transfers that must neither share a partial file nor hold their records: a name another
// receive is writing, and a receiver that answers with a newer sync record.

#include <gtest/gtest.h>

#include "backend/transfer/two_devices.hpp"

namespace tavirin::transfer::testing {
namespace {

class HeldRecords : public TwoDevices {
protected:
    static SyncRecord seconds_ago(int seconds, SyncAction action) {
        const auto at = UtcTime::from_unix(UtcTime::now().unix_seconds() - seconds, 0);
        return SyncRecord{*at, action};
    }
};

TEST_F(HeldRecords, APartialFileBeingReceivedElsewhereIsLeftAlone) {
    // Another receive (another device, or the gRPC peer service) is writing this name.
    write_pattern(b->partial("busy.bin"), MiB, 5);
    const std::uint64_t theirs = hash_of(b->partial("busy.bin"));
    auto claim = b->storage->partial_receives().claim("busy.bin");
    ASSERT_TRUE(claim);

    const auto src = source("busy.bin", 2 * MiB);
    const RecordId id = add_outgoing("busy.bin", src);
    start_send(id);
    ASSERT_TRUE(wait_until([&] { return settled(id, "busy.bin") && outgoing(id)->error; }));
    EXPECT_EQ(outgoing(id)->error, TaError::other("[2] canceled"));
    EXPECT_EQ(hash_of(b->partial("busy.bin")), theirs);
    EXPECT_FALSE(std::filesystem::exists(b->downloads() / "busy.bin"));
}

TEST_F(HeldRecords, NewerRecordOfTheReceiverEndsTheAttemptAndTheNextOneRuns) {
    const auto src = source("n.bin", 1000);
    OutgoingFile file;
    file.peer = b->id;
    file.name = "n.bin";
    file.uri = Uri::from_path(src.string());
    file.ts = UtcTime::now();
    file.sync_record = seconds_ago(30, SyncAction::Resume);
    const RecordId id = a->storage->add_outgoing(file);
    // The task goes out with the record as it was; meanwhile the user resumed once more, and
    // the receiver holds a record later than the one the task sends.
    auto task = std::make_unique<SendTask>(new_transfer_id(), id, *outgoing(id), Device{b->id, "b"},
                                           link(*a, *b), a->storage, rt());
    (void)a->storage->merge_outgoing_sync_record(id, seconds_ago(10, SyncAction::Resume));
    IncomingFile known;
    known.peer = a->id;
    known.name = "n.bin";
    known.ts = UtcTime::now();
    known.sync_record = seconds_ago(20, SyncAction::Resume);
    (void)b->storage->get_or_insert_incoming(known);

    auto sent = a->record.outgoing.subscribe();
    auto answers = a->record.tap();
    async::spawn(rt(), SendTask::run(std::move(task))).detach();
    ASSERT_TRUE(wait_until([&] {
        auto r = answers.try_recv();
        return r.ok() && r->has_send_task_rep() && r->send_task_rep().has_newer_sync_record();
    }));
    // Nobody on the other side would read a FileSize: the attempt ends without an error.
    ASSERT_TRUE(wait_until([&] { return outgoing(id)->status == TransferState::Paused; },
                           std::chrono::seconds(10)));
    EXPECT_EQ(outgoing(id)->error, std::nullopt);
    for (auto r = sent.try_recv(); r.ok(); r = sent.try_recv())
        EXPECT_FALSE(r->has_send_task_msg()) << "sent " << r->DebugString();

    // The next attempt carries the later record, and the receiver takes it.
    start_send(id);
    ASSERT_TRUE(wait_until([&] { return completed(id, "n.bin"); }));
    EXPECT_EQ(hash_of(b->downloads() / "n.bin"), hash_of(src));
}

}  // namespace
}  // namespace tavirin::transfer::testing
