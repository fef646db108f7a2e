// A user's Pause that lands after an attempt picked its record, before the attempt has begun:
// the Pause wins, on the sending and on the receiving side. The resumers take records cut by a
// peer's silence up again every few seconds, so this moment comes again and again. A receiver's
// Pause that lands after the sender's last bytes and Hash went ends as a pause as well.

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

// The user pauses a receive after the sender wrote its last bytes and its Hash, while the tail
// is still on its way (a slow link): the receive ends as a pause, without an error, and the
// Cancel it sends is the sender's answer to that Hash.
TEST_F(LatePause, AReceiversPauseWhileTheTailIsOnItsWayAfterTheHashEndsAsAPause) {
    const std::uint64_t size = 50'000;
    const std::uint64_t head = 40'000;
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    ScriptedSender sender(link(*a, *b));
    auto offered = async::block_on(rt(), sender.offer("tail.bin"));
    ASSERT_TRUE(offered.ok() && *offered);
    auto head_goes = [&]() -> asio::awaitable<std::optional<Stream>> {
        sender.send(file_size_msg(size));
        auto pos = co_await sender.next();
        if (!pos || !pos->has_file_pos() || pos->file_pos() != 0) co_return std::nullopt;
        auto opened = co_await sender.open_transport(b->address, a->id);
        if (!opened) co_return std::nullopt;
        auto written = co_await opened->writer.write_all(asio::buffer(bytes.data(), head));
        if (written) co_return std::nullopt;
        sender.send(hash_msg(XXH3_64bits(bytes.data(), bytes.size())));
        co_return std::move(opened);
    };
    auto transport = async::block_on(rt(), head_goes());
    ASSERT_TRUE(transport.ok() && transport->has_value()) << "the head did not go";
    ASSERT_TRUE(wait_until([&] {
        auto in = incoming("tail.bin");
        return in && in->transferred >= head;
    }));
    pause_incoming(*b->storage, *incoming_id("tail.bin"));
    auto tail_goes = [&]() -> asio::awaitable<std::optional<TaskMsg>> {
        Stream stream = std::move(**transport);
        (void)co_await stream.writer.write_all(asio::buffer(bytes.data() + head, size - head));
        co_return co_await sender.next();
    };
    auto answer = async::block_on(rt(), async::with_timeout(std::chrono::seconds(60), tail_goes()));
    ASSERT_TRUE(answer.ok() && answer->has_value()) << "the receiver did not answer";
    EXPECT_TRUE(**answer && (**answer)->has_cancel()) << debug_read(**answer);

    ASSERT_TRUE(wait_until([&] { return incoming("tail.bin")->status == TransferState::Paused; }));
    EXPECT_EQ(incoming("tail.bin")->error, std::nullopt);
    EXPECT_EQ(incoming("tail.bin")->sync_record.action, SyncAction::Pause);
    EXPECT_FALSE(std::filesystem::exists(b->downloads() / "tail.bin"));
}

}  // namespace
}  // namespace tavirin::transfer::testing
