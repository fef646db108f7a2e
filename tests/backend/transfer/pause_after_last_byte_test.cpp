// A user's Pause of a send that lands after its last byte and its Hash went: the receiver holds
// the whole file and confirms it, and both records end Complete with the full count. The
// collectors then take both records away, so that no later Resume offers the file again.

#include <gtest/gtest.h>

#include "backend/transfer/two_devices.hpp"
#include "core/time.hpp"
#include "core/vocabulary_conv.hpp"

namespace tavirin::transfer::testing {
namespace {

class PauseAfterLastByte : public TwoDevices {
protected:
    // What the back end's collectors do 7 s after a record completed, on both devices.
    void completed_records_go() {
        for (const auto& [id, file] : a->storage->subscribe_outgoing().get())
            if (file.sync_record.action == SyncAction::Complete) a->storage->remove_outgoing(id);
        for (const auto& [id, file] : b->storage->subscribe_incoming().get())
            if (file.sync_record.action == SyncAction::Complete) b->storage->remove_incoming(id);
    }
};

TEST_F(PauseAfterLastByte, TheReceiversConfirmationCompletesBothSides) {
    const std::uint64_t size = 3 * MiB;
    const auto src = source("late.bin", size);
    // b holds the file's commit: it has every byte and the Hash, and has not answered yet.
    b->os->hold_renames();
    const RecordId x = add_outgoing("late.bin", src);
    start_send(x);
    ASSERT_TRUE(wait_until([&] { return b->os->renames().entered() == 1; }));
    // The user's Pause as it lands on the record.
    (void)a->storage->merge_outgoing_sync_record(x, sync_record_now(SyncAction::Pause));
    ASSERT_TRUE(a->storage->set_outgoing_state(x, TransferState::Stopping));
    b->os->renames().open();

    ASSERT_TRUE(wait_until([&] { return settled(x, "late.bin"); }));
    EXPECT_EQ(incoming("late.bin")->sync_record.action, SyncAction::Complete);
    EXPECT_EQ(hash_of(b->downloads() / "late.bin"), hash_of(src));
    EXPECT_EQ(outgoing(x)->sync_record.action, SyncAction::Complete)
        << "the sender's record shows " << outgoing(x)->transferred << " bytes";
    EXPECT_EQ(outgoing(x)->transferred, size);
    EXPECT_EQ(outgoing(x)->error, std::nullopt);

    // A record still listed after the collectors is one the user can resume: b then lists the
    // file a second time.
    completed_records_go();
    if (outgoing(x)) {
        (void)a->storage->merge_outgoing_sync_record(x, sync_record_now(SyncAction::Resume));
        start_send(x);
        ASSERT_TRUE(wait_until([&] {
            auto out = outgoing(x);
            return out && out->status == TransferState::Paused &&
                   out->sync_record.action != SyncAction::Resume;
        }));
    }
    EXPECT_EQ(incoming("late.bin"), std::nullopt) << "b lists the file again";
}

// The records are stamped an hour ahead of this clock (it stepped back since they were), and the
// user's Pause on a is stamped after them. A Pause after the Hash went still ends Complete on
// both sides; one in the middle of the file still ends both paused, the file not delivered.
TEST_F(PauseAfterLastByte, TheRuleHoldsOverRecordsStampedAhead) {
    const auto ahead =
        millis_to_utc(UtcTime::now().truncated_to_millis().unix_millis() + 3'600'000);
    ASSERT_TRUE(ahead);
    struct Case {
        const char* name;
        bool after_hash;
    };
    for (const Case& c : {Case{"ahead-late.bin", true}, Case{"ahead-middle.bin", false}}) {
        SCOPED_TRACE(c.name);
        const auto src = source(c.name, 3 * MiB);
        const RecordId x = add_outgoing(c.name, src);
        (void)a->storage->merge_outgoing_sync_record(x, {*ahead, SyncAction::Resume});
        if (c.after_hash) {
            b->os->hold_renames();
        } else {
            a->os->gate().allow(MiB);
        }
        start_send(x);
        ASSERT_TRUE(wait_until([&] {
            return c.after_hash ? b->os->renames().entered() == 1
                                : file_len(b->partial(c.name)) >= MiB;
        }));
        (void)a->storage->merge_outgoing_user_act(x, sync_record_now(SyncAction::Pause));
        ASSERT_TRUE(a->storage->set_outgoing_state(x, TransferState::Stopping));
        b->os->renames().open();
        // The send stops with its reads still held: nothing past the Pause goes.
        ASSERT_TRUE(wait_until([&] { return settled(x, c.name); }));
        a->os->gate().open();
        EXPECT_EQ(outgoing(x)->sync_record.action,
                  c.after_hash ? SyncAction::Complete : SyncAction::Pause);
        EXPECT_EQ(incoming(c.name)->sync_record.action == SyncAction::Complete, c.after_hash);
        EXPECT_EQ(std::filesystem::exists(b->downloads() / c.name), c.after_hash);
    }
}

}  // namespace
}  // namespace tavirin::transfer::testing
