// A user's Pause that lands after an attempt picked its record, before the attempt has begun:
// the Pause wins, on the sending and on the receiving side. The resumers take records cut by a
// peer's silence up again every few seconds, so this moment comes again and again.

#include <gtest/gtest.h>
#include <xxhash.h>

#include "async/select.hpp"
#include "backend/transfer/scripted_sender.hpp"
#include "backend/transfer/two_devices.hpp"
#include "core/vocabulary_conv.hpp"
#include "transfer/recv_task.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer::testing {
namespace {

class LatePause : public TwoDevices {
protected:
    // The user's Pause as it lands on a record: the action, then Stopping, which the state
    // guard refuses while no attempt holds the record.
    static void pause_outgoing(Storage& storage, RecordId id) {
        (void)storage.merge_outgoing_sync_record(id, sync_record_now(SyncAction::Pause));
        (void)storage.set_outgoing_state(id, TransferState::Stopping);
    }
    static void pause_incoming(Storage& storage, RecordId id) {
        (void)storage.merge_incoming_sync_record(id, sync_record_now(SyncAction::Pause));
        (void)storage.set_incoming_state(id, TransferState::Stopping);
    }
};

TEST_F(LatePause, ASendPickedBeforeThePauseNeverBegins) {
    const auto src = source("picked.bin", 64 * 1024);
    const RecordId id = add_outgoing("picked.bin", src);
    // The resumer's copy: Paused, last action Resume.
    const OutgoingFile picked = outgoing(id).value();
    pause_outgoing(*a->storage, id);

    auto task = std::make_unique<SendTask>(new_transfer_id(), id, picked, Device{b->id, "b"},
                                           link(*a, *b), a->storage, rt(), note_every);
    auto ran = async::block_on(
        rt(), async::with_timeout(std::chrono::seconds(60), SendTask::run(std::move(task))));
    ASSERT_TRUE(ran.ok() && ran->has_value()) << "the send did not end";

    const OutgoingFile now = outgoing(id).value();
    EXPECT_EQ(now.status, TransferState::Paused);
    EXPECT_EQ(now.sync_record.action, SyncAction::Pause);
    EXPECT_EQ(now.error, std::nullopt);
    EXPECT_EQ(incoming("picked.bin"), std::nullopt) << "the peer was offered the file";
    EXPECT_FALSE(std::filesystem::exists(b->downloads() / "picked.bin"));
}

TEST_F(LatePause, AReceiveTakenBeforeThePauseEndsAsAPause) {
    const std::string bytes(64 * 1024, 'r');
    ScriptedSender sender(link(*a, *b));
    auto created = RecvTask::create(link(*b, *a), sender.task_id(), "taken.bin",
                                    sync_record_now(SyncAction::Resume), b->storage, rt());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RecvTask>>(created));
    auto& task = std::get<1>(created);
    const RecordId id = task->incoming_id();
    pause_incoming(*b->storage, id);
    async::spawn(rt(), RecvTask::run(std::move(task))).detach();

    // The sender goes through with everything it has, as one that has not heard yet does.
    auto exchange = [&]() -> asio::awaitable<std::optional<TaskMsg>> {
        sender.send(file_size_msg(bytes.size()));
        auto pos = co_await sender.next();
        if (!pos || !pos->has_file_pos()) co_return pos;
        if (!co_await sender.send_bytes(b->address, a->id, bytes)) co_return std::nullopt;
        sender.send(hash_msg(XXH3_64bits(bytes.data(), bytes.size())));
        co_return co_await sender.next();
    };
    auto ended = async::block_on(rt(), async::with_timeout(std::chrono::seconds(60), exchange()));
    ASSERT_TRUE(ended.ok() && ended->has_value()) << "the exchange did not end";
    const std::optional<TaskMsg>& answer = **ended;
    ASSERT_TRUE(answer) << "the receiver said nothing";
    EXPECT_TRUE(answer->has_cancel()) << debug_read(answer);

    ASSERT_TRUE(wait_until([&] { return incoming("taken.bin")->status == TransferState::Paused; }));
    EXPECT_EQ(incoming("taken.bin")->sync_record.action, SyncAction::Pause);
    EXPECT_FALSE(std::filesystem::exists(b->downloads() / "taken.bin"));
}

}  // namespace
}  // namespace tavirin::transfer::testing
