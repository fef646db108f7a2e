// A file goes out as one whole version of its source or not at all: a source that changes while
// it is sent, or that ends before the size it announced, fails the attempt with an error that
// keeps the resumer off it, and nothing is committed.

#include <gtest/gtest.h>

#include "backend/transfer/two_devices.hpp"
#include "core/file_identity.hpp"
#include "support/source_changes.hpp"

namespace tavirin::transfer::testing {
namespace {

class SourceVersion : public TwoDevices {
protected:
    // The attempt ended: both sides let go, and the sender's record shows an error or the
    // transfer completed.
    bool ended(RecordId id, const std::string& name) {
        return settled(id, name) && (outgoing(id)->error || completed(id, name));
    }
};

// The source changes while the sender holds at 3 of 8 MiB. A change of its bytes fails the
// attempt and a Resume sends the new version whole; any other change leaves the open file's
// bytes as they were, and they arrive whole.
TEST_F(SourceVersion, OnlyAChangeOfTheBytesFailsTheSendAndAResumeSendsTheNewVersionWhole) {
    for (const auto& c : test_support::source_change_cases_in(a->os->root())) {
        SCOPED_TRACE(c.name);
        const auto src = source(c.name, 8 * MiB, 7);
        const std::uint64_t old_hash = hash_of(src);
        const RecordId id = add_outgoing(c.name, src);
        a->os->gate().allow(3 * MiB);
        start_send(id);
        ASSERT_TRUE(wait_until([&] { return file_len(b->partial(c.name)) >= 3 * MiB; }));
        test_support::make_source_change(c.change, src);
        a->os->gate().open();
        ASSERT_TRUE(wait_until([&] { return ended(id, c.name); }));
        if (!c.fails) {
            EXPECT_TRUE(completed(id, c.name));
            EXPECT_EQ(outgoing(id)->error, std::nullopt);
            EXPECT_EQ(hash_of(b->downloads() / c.name), old_hash);
            continue;
        }
        const TaError changed = TaError::user_friendly(std::string(source_changed_text));
        EXPECT_EQ(outgoing(id)->error, changed);
        EXPECT_EQ(incoming(c.name)->error, changed);
        EXPECT_NE(outgoing(id)->sync_record.action, SyncAction::Complete);
        EXPECT_NE(incoming(c.name)->sync_record.action, SyncAction::Complete);
        EXPECT_FALSE(std::filesystem::exists(b->downloads() / c.name));

        // The user's Resume sends the file as it is now, from its first byte.
        add_outgoing(c.name, src);
        start_send(id);
        ASSERT_TRUE(wait_until([&] { return ended(id, c.name); }));
        EXPECT_TRUE(completed(id, c.name));
        EXPECT_EQ(outgoing(id)->error, std::nullopt);
        EXPECT_EQ(hash_of(b->downloads() / c.name), hash_of(src));
    }
}

TEST_F(SourceVersion, ASourceThatReadsShorterThanItsSizeFailsAndIsNotTakenAgain) {
    // Files of the kernel's attribute folder report a page and read a few bytes.
    const std::filesystem::path src = "/sys/devices/system/cpu/online";
    if (!std::filesystem::exists(src)) GTEST_SKIP() << src << " is not there";
    const RecordId id = add_outgoing("online", src);
    start_send(id);
    // Ended: with an error, or with the bytes it read at the receiver and no error. A receiver
    // that heard of the failure before its first byte was written keeps no record.
    ASSERT_TRUE(wait_until([&] {
        auto out = outgoing(id);
        auto in = incoming("online");
        if (out->status != TransferState::Paused) return false;
        if (out->error) return !in || in->status == TransferState::Paused;
        return in && in->status == TransferState::Paused && in->transferred > 0;
    }));
    const TaError fewer = TaError::other("fewer bytes than announced");
    EXPECT_EQ(outgoing(id)->error, fewer);
    EXPECT_NE(outgoing(id)->sync_record.action, SyncAction::Complete);
    if (auto in = incoming("online")) {
        EXPECT_EQ(in->error, fewer);
        EXPECT_NE(in->sync_record.action, SyncAction::Complete);
    }
    EXPECT_FALSE(std::filesystem::exists(b->downloads() / "online"));
}

}  // namespace
}  // namespace tavirin::transfer::testing
