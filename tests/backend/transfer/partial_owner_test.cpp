// A partial file is its sender's alone: another device's offer of its name learns and touches
// nothing of it, and a partial file that no record claims starts anew.

#include <gtest/gtest.h>
#include <xxhash.h>

#include "async/select.hpp"
#include "backend/transfer/scripted_sender.hpp"
#include "backend/transfer/two_devices.hpp"
#include "core/user_data.hpp"
#include "core/vocabulary_conv.hpp"
#include "support/files.hpp"
#include "support/foreign_partial.hpp"
#include "transfer/recv_task.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer::testing {
namespace {

using test_support::read_file;

class PartialOwner : public TwoDevices {
protected:
    // A device b knows nothing else of, which offers files over the same connection.
    const DeviceId other_id = absl::MakeUint128(0xc, 3);

    // Offers `name` to b as device `from`, as a sender of this system does, and sends the
    // bytes of `file` from the position b answers up to `stop_at` (all of them by default):
    // then the hash, or SendOk when it stopped short. Answers the task messages b sent.
    std::vector<TaskMsg> offer(DeviceId from, const std::string& name, const std::string& file,
                               std::optional<std::uint64_t> stop_at = std::nullopt) {
        ScriptedSender sender(link(*a, *b));
        auto exchange = [&]() -> asio::awaitable<std::vector<TaskMsg>> {
            std::vector<TaskMsg> answers;
            auto next_of_task = [&]() -> asio::awaitable<bool> {
                auto msg = co_await sender.next();
                if (!msg) co_return false;
                answers.push_back(std::move(*msg));
                co_return true;
            };
            std::shared_ptr<PeerLink> as_sender;
            {
                std::lock_guard lock(b->connection_mutex);
                as_sender = std::make_shared<MemoryPeerLink>(from, b->record, b->connection);
            }
            auto created = RecvTask::create(as_sender, sender.task_id(), name,
                                            sync_record_now(SyncAction::Resume), b->storage, rt());
            if (!std::holds_alternative<std::unique_ptr<RecvTask>>(created)) co_return answers;
            async::spawn(rt(), RecvTask::run(std::move(std::get<1>(created)))).detach();
            sender.send(file_size_msg(file.size()));
            const bool answered = co_await next_of_task();
            if (!answered || !answers.back().has_file_pos()) co_return answers;
            const std::uint64_t from_pos = answers.back().file_pos();
            const std::uint64_t end = stop_at.value_or(file.size());
            const std::string bytes = end > from_pos ? file.substr(from_pos, end - from_pos) : "";
            if (!co_await sender.send_bytes(b->address, from, bytes)) co_return answers;
            if (end == file.size()) {
                sender.send(hash_msg(XXH3_64bits(file.data(), file.size())));
            } else {
                sender.send(send_ok_msg());
            }
            (void)co_await next_of_task();
            co_return answers;
        };
        // Bounded: a receiver that waits for more must fail the test, not hang it.
        auto ran = async::block_on(rt(), async::with_timeout(std::chrono::seconds(60), exchange()));
        EXPECT_TRUE(ran.ok() && ran->has_value()) << "the exchange did not end";
        if (!ran.ok() || !ran->has_value()) return {};
        return std::move(**ran);
    }

    std::optional<IncomingFile> record_of(DeviceId peer, const std::string& name) {
        for (const auto& [id, file] : b->storage->subscribe_incoming().get())
            if (file.peer == peer && file.name == name) return file;
        return std::nullopt;
    }

    // a sends the whole of `bytes` as `name`, and the user moves the file away from b's
    // downloads folder.
    void sent_whole_and_moved_away(const std::string& name, const std::string& bytes) {
        auto answers = offer(a->id, name, bytes);
        ASSERT_EQ(answers.size(), 2u);
        ASSERT_TRUE(answers[1].has_recv_ok()) << debug_read(answers[1]);
        ASSERT_TRUE(wait_until([&] {
            auto sent = record_of(a->id, name);
            return sent && sent->status == TransferState::Paused &&
                   sent->sync_record.action == SyncAction::Complete;
        }));
        std::filesystem::rename(b->downloads() / name, b->os->root() / name);
    }

    // What a restart of b keeps of its incoming records: its saved user data, read back.
    void restart_b() {
        UserData saved;
        saved.incoming = b->storage->subscribe_incoming().get();
        std::string text;
        user_data_serialize(saved, text);
        auto read = user_data_deserialize(text);
        ASSERT_TRUE(read) << read.error().text();
        b->storage->restore_incoming(std::move(read->incoming));
        // Nor does a new run know of the commits of this one.
        b->storage->committed_files().clear();
    }
};

TEST_F(PartialOwner, AnotherDevicesOfferOfAPartialFilesNameLearnsAndTouchesNothing) {
    using namespace test_support;
    const std::string owner = shared_bytes(owner_salt);
    const std::string other = shared_bytes(other_salt);
    // The owner stops after its first bytes: its record is Paused with that count.
    auto answers = offer(a->id, shared_name, owner, owner_sent);
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[1].has_recv_ok()) << debug_read(answers[1]);
    ASSERT_TRUE(wait_until([&] {
        auto owners = record_of(a->id, shared_name);
        return owners && owners->status == TransferState::Paused &&
               owners->transferred == owner_sent;
    }));
    ASSERT_TRUE(read_file(b->partial(shared_name)) == owner.substr(0, owner_sent));

    for (const ForeignOffer& foreign : foreign_offers) {
        // This protocol has no way to move the position back.
        if (foreign.bytes == ForeignBytes::ResetToZero) continue;
        SCOPED_TRACE(foreign.name);
        answers = offer(other_id, shared_name, foreign.bytes == ForeignBytes::Same ? owner : other);
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.size(), 1u);
        EXPECT_FALSE(answers[0].has_file_pos()) << "FilePos " << answers[0].file_pos();
        ASSERT_TRUE(answers.back().has_recv_fail()) << debug_read(answers.back());
        EXPECT_EQ(error_from_proto(answers.back().recv_fail()),
                  TaError::user_friendly(foreign_refusal));
        EXPECT_TRUE(read_file(b->partial(shared_name)) == owner.substr(0, owner_sent))
            << "the partial file changed";
        EXPECT_FALSE(std::filesystem::exists(b->downloads() / shared_name));
        ASSERT_TRUE(wait_until([&] {
            auto others = record_of(other_id, shared_name);
            return others && others->status == TransferState::Paused;
        }));
        auto owners = record_of(a->id, shared_name);
        ASSERT_TRUE(owners);
        EXPECT_EQ(owners->transferred, owner_sent);
        EXPECT_NE(owners->sync_record.action, SyncAction::Complete);
        EXPECT_EQ(owners->error, std::nullopt);
    }

    // The owner goes on from its own bytes and completes.
    answers = offer(a->id, shared_name, owner);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].file_pos(), owner_sent) << debug_read(answers[0]);
    EXPECT_TRUE(answers[1].has_recv_ok()) << debug_read(answers[1]);
    EXPECT_TRUE(read_file(b->downloads() / shared_name) == owner) << "not the owner's file";
    EXPECT_FALSE(std::filesystem::exists(b->partial(shared_name)));
}

// The user pauses an attempt of the owner's record before it has looked at its file (it waits
// for the size): the record keeps the count of the bytes that are there, so that they stay the
// owner's and the next attempt goes on from them.
TEST_F(PartialOwner, AnAttemptThatNeverMeasuredItsFileKeepsTheRecordsCount) {
    using namespace test_support;
    const std::string owner = shared_bytes(owner_salt);
    ASSERT_EQ(offer(a->id, shared_name, owner, owner_sent).size(), 2u);
    ASSERT_TRUE(wait_until([&] {
        auto owners = record_of(a->id, shared_name);
        return owners && owners->status == TransferState::Paused &&
               owners->transferred == owner_sent;
    }));
    std::shared_ptr<PeerLink> as_sender = link(*b, *a);
    auto created = RecvTask::create(as_sender, new_transfer_id(), shared_name,
                                    sync_record_now(SyncAction::Resume), b->storage, rt(),
                                    std::chrono::milliseconds(300));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RecvTask>>(created));
    const RecordId id = std::get<1>(created)->incoming_id();
    async::spawn(rt(), RecvTask::run(std::move(std::get<1>(created)))).detach();
    ASSERT_TRUE(wait_until(
        [&] { return record_of(a->id, shared_name)->status == TransferState::Starting; }));
    (void)b->storage->merge_incoming_sync_record(id, sync_record_now(SyncAction::Pause));
    ASSERT_TRUE(b->storage->set_incoming_state(id, TransferState::Stopping));
    ASSERT_TRUE(
        wait_until([&] { return record_of(a->id, shared_name)->status == TransferState::Paused; }));
    EXPECT_EQ(record_of(a->id, shared_name)->transferred, owner_sent);

    const auto answers = offer(a->id, shared_name, owner);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].file_pos(), owner_sent) << debug_read(answers[0]);
    EXPECT_TRUE(answers[1].has_recv_ok()) << debug_read(answers[1]);
    EXPECT_TRUE(read_file(b->downloads() / shared_name) == owner) << "not the owner's file";
}

// A partial file that no record claims (the receiver stopped before it saved its record of the
// transfer) is nobody's: an offer of its name starts it anew, and learns nothing of it.
TEST_F(PartialOwner, APartialFileNoRecordClaimsStartsAnew) {
    test_support::write_file(b->partial("left.bin"), std::string(600, 'q'));
    const std::string bytes = test_support::shared_bytes('l');
    const auto answers = offer(other_id, "left.bin", bytes);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].file_pos(), 0u) << debug_read(answers[0]);
    EXPECT_TRUE(answers[1].has_recv_ok()) << debug_read(answers[1]);
    EXPECT_TRUE(read_file(b->downloads() / "left.bin") == bytes);
}

// A record finished in an earlier run (its count is its size; what its commit wrote is not kept)
// holds no partial file: offered anew, it starts from nothing, and learns nothing of bytes that
// no record wrote under its partial name.
TEST_F(PartialOwner, AFinishedRecordOfAnEarlierRunTakenUpAnewStartsFromNothing) {
    const std::string bytes = test_support::shared_bytes(test_support::owner_salt);
    sent_whole_and_moved_away("again.bin", bytes);
    test_support::write_file(b->partial("again.bin"), std::string(600, 'q'));
    restart_b();
    const auto answers = offer(a->id, "again.bin", bytes);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].file_pos(), 0u) << debug_read(answers[0]);
    EXPECT_TRUE(answers[1].has_recv_ok()) << debug_read(answers[1]);
    EXPECT_TRUE(read_file(b->downloads() / "again.bin") == bytes);
}

// A finished record offered anew and refused stays as it was, finished, with its size, its count
// and no error, whatever size the refused offer announced: neither before nor after a restart
// does it hold another device's partial file of its name.
TEST_F(PartialOwner, ARefusedOfferOfAFinishedRecordLocksNobodyOut) {
    using namespace test_support;
    const std::string mine = shared_bytes(owner_salt);
    const std::string theirs = shared_bytes(other_salt);
    sent_whole_and_moved_away(shared_name, mine);
    // The other device leaves its first bytes of the name.
    auto answers = offer(other_id, shared_name, theirs, owner_sent);
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[1].has_recv_ok()) << debug_read(answers[1]);
    // Its receive lets go of the name a moment after its answer: only then is it Paused.
    ASSERT_TRUE(wait_until([&] {
        auto others = record_of(other_id, shared_name);
        return others && others->status == TransferState::Paused;
    }));

    const IncomingFile finished = *record_of(a->id, shared_name);
    for (const std::string& offered : {mine, shared_bytes(owner_salt, shared_size / 2)}) {
        SCOPED_TRACE(offered.size());
        answers = offer(a->id, shared_name, offered);
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_TRUE(answers[0].has_recv_fail()) << debug_read(answers[0]);
        EXPECT_EQ(error_from_proto(answers[0].recv_fail()),
                  TaError::user_friendly(foreign_refusal));
        ASSERT_TRUE(wait_until(
            [&] { return record_of(a->id, shared_name)->status == TransferState::Paused; }));
        const IncomingFile now = *record_of(a->id, shared_name);
        EXPECT_EQ(now.size, finished.size);
        EXPECT_EQ(now.transferred, shared_size);
        EXPECT_EQ(now.sync_record, finished.sync_record);
        EXPECT_EQ(now.error, std::nullopt);
    }

    restart_b();
    answers = offer(other_id, shared_name, theirs);
    ASSERT_FALSE(answers.empty());
    ASSERT_EQ(answers.size(), 2u) << debug_read(answers.back());
    EXPECT_EQ(answers[0].file_pos(), owner_sent) << debug_read(answers[0]);
    EXPECT_TRUE(answers[1].has_recv_ok()) << debug_read(answers[1]);
    EXPECT_TRUE(read_file(b->downloads() / shared_name) == theirs) << "not the other's file";
}

// A finished record of an earlier run whose file still has its name is refused, and stays as
// it was.
TEST_F(PartialOwner, AFinishedRecordRefusedForItsTakenNameStaysFinished) {
    const std::string bytes = test_support::shared_bytes(test_support::owner_salt);
    auto answers = offer(a->id, "kept.bin", bytes);
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[1].has_recv_ok()) << debug_read(answers[1]);
    ASSERT_TRUE(
        wait_until([&] { return record_of(a->id, "kept.bin")->status == TransferState::Paused; }));
    restart_b();
    answers = offer(a->id, "kept.bin", bytes);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].has_recv_fail()) << debug_read(answers[0]);
    EXPECT_EQ(error_from_proto(answers[0].recv_fail()), TaError::user_friendly("already exists"));
    ASSERT_TRUE(
        wait_until([&] { return record_of(a->id, "kept.bin")->status == TransferState::Paused; }));
    EXPECT_EQ(record_of(a->id, "kept.bin")->transferred, bytes.size());
    EXPECT_EQ(record_of(a->id, "kept.bin")->sync_record.action, SyncAction::Complete);
}

}  // namespace
}  // namespace tavirin::transfer::testing
