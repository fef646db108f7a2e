// A file goes out as one whole version of its source or not at all: a source that changes while
// it is sent, or that ends before the size it announced, fails the attempt with an error that
// keeps the resumer off it, and nothing is committed; one that changed while its transfer was
// paused goes again from its first byte.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "backend/transfer/two_devices.hpp"
#include "core/file_identity.hpp"
#include "core/vocabulary_conv.hpp"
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

// Rewrites the file from `kept` on with the bytes of the pattern `seed`, to `size` bytes in all.
void rewrite_from(const std::filesystem::path& path, std::uint64_t kept, std::uint64_t size,
                  std::uint64_t seed) {
    std::string head(kept, '\0');
    {
        std::ifstream in(path, std::ios::binary);
        in.read(head.data(), static_cast<std::streamsize>(kept));
    }
    write_pattern(path, size, seed);
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(head.data(), static_cast<std::streamsize>(kept));
}

// The source changes while its transfer is paused with 3 of 8 MiB at the receiver: rewritten
// whole at another size, or from inside the part the receiver has. The user resumes once, and
// the new version arrives whole; none of the old version's rest crosses, only the new version's
// bytes, once.
TEST_F(SourceVersion, AResumeOfASourceThatChangedWhilePausedSendsTheNewVersionWhole) {
    struct Case {
        const char* name;
        std::uint64_t kept;  // the old version's first bytes that the new one keeps
        std::uint64_t size;  // of the new version
    };
    for (const Case c : {Case{"whole.bin", 0, 6 * MiB + 7}, Case{"inside.bin", MiB, 9 * MiB}}) {
        SCOPED_TRACE(c.name);
        const auto src = source(c.name, 8 * MiB, 7);
        const RecordId id = add_outgoing(c.name, src);
        a->os->gate().allow(3 * MiB);
        start_send(id);
        ASSERT_TRUE(wait_until([&] { return file_len(b->partial(c.name)) >= 3 * MiB; }));
        (void)a->storage->merge_outgoing_sync_record(id, sync_record_now(SyncAction::Pause));
        ASSERT_TRUE(a->storage->set_outgoing_state(id, TransferState::Stopping));
        ASSERT_TRUE(wait_until([&] { return settled(id, c.name); }));
        ASSERT_GE(file_len(b->partial(c.name)), 3 * MiB);

        rewrite_from(src, c.kept, c.size, 9);
        a->os->gate().open();
        const std::uint64_t before = b->transport_bytes->load();
        // Each attempt's offer is answered with one position.
        auto answers = b->record.outgoing.subscribe();
        std::vector<std::uint64_t> positions;
        auto attempt_ended = [&](std::size_t attempts) {
            for (auto r = answers.try_recv(); r.ok(); r = answers.try_recv())
                if (r->has_send_task_msg() && r->send_task_msg().has_file_pos())
                    positions.push_back(r->send_task_msg().file_pos());
            return positions.size() >= attempts && settled(id, c.name);
        };
        // The user's Resume; after it only what the resumer does: it starts the record again
        // while the record waits to go on (Paused, Resume, no error).
        add_outgoing(c.name, src);
        start_send(id);
        ASSERT_TRUE(wait_until([&] { return attempt_ended(1); }));
        const auto out = outgoing(id);
        if (out->sync_record.action == SyncAction::Resume && !out->error) {
            start_send(id);
            ASSERT_TRUE(wait_until([&] { return attempt_ended(2); }));
        }
        EXPECT_TRUE(completed(id, c.name));
        EXPECT_EQ(outgoing(id)->error, std::nullopt);
        EXPECT_EQ(incoming(c.name)->error, std::nullopt);
        EXPECT_EQ(hash_of(b->downloads() / c.name), hash_of(src));
        EXPECT_EQ(positions.back(), 0u);
        // The new version's bytes and a greeting for each transport.
        const std::uint64_t crossed = b->transport_bytes->load() - before;
        EXPECT_GE(crossed, c.size);
        EXPECT_LT(crossed, c.size + 4096);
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
