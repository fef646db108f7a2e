// A send whose record the user removes while its task runs, the id then taken at once by the
// record of another file: the task writes nothing on that record, stops without waiting for
// its peer, and delivers nothing more; the new record is completed by its own send only.

#include <gtest/gtest.h>

#include <list>

#include "async/select.hpp"
#include "backend/transfer/scripted_receiver.hpp"
#include "backend/transfer/two_devices.hpp"
#include "core/vocabulary_conv.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer::testing {
namespace {

// A removed send stops without waiting for its peer: well within this.
constexpr auto stop_limit = std::chrono::seconds(10);

class RemovedSend : public TwoDevices {
protected:
    ~RemovedSend() override {
        // A task that did not stop would outlive the peers it was given.
        for (auto& task : tasks) task.abort();
        for (auto& task : tasks) (void)wait_until([&] { return task.is_finished(); });
    }

    // Starts a's task for `id` over `peer`, as the resumer does.
    async::Task<void>& spawn_send(RecordId id, std::shared_ptr<PeerLink> peer) {
        auto task =
            std::make_unique<SendTask>(new_transfer_id(), id, *outgoing(id), Device{b->id, "b"},
                                       std::move(peer), a->storage, rt());
        return tasks.emplace_back(async::spawn(rt(), SendTask::run(std::move(task))));
    }
    bool stops(async::Task<void>& task) {
        return wait_until([&] { return task.is_finished(); }, stop_limit);
    }

    // The user removes record `x` and sends `name`, whose record then stands under x's id (a run
    // never gives an id out twice, but a load may put a record under it); the new record as it
    // was added.
    OutgoingFile remove_and_take_the_id(RecordId x, const std::string& name) {
        a->storage->remove_outgoing(x);
        const RecordId made = add_outgoing(name, source(name, 100'000, 9));
        const OutgoingFile added = *outgoing(made);
        a->storage->remove_outgoing(made);
        a->storage->restore_outgoing({{x, added}});
        return added;
    }

    std::list<async::Task<void>> tasks;
};

// Removed while b receives it: before its first byte, or in the middle of the file. The task
// stops while its reads are still held back; b's record of it ends left off, as after a pause,
// with no error; the new record is touched only by its own send, which completes it.
TEST_F(RemovedSend, TheRemovedFileNeverArrivesAndTheNewRecordIsLeftAlone) {
    struct Case {
        const char* removed;
        const char* added;
        std::uint64_t allowed;  // the sender's reads are held at this position
    };
    const Case cases[] = {{"first.bin", "first-next.bin", 0},
                          {"middle.bin", "middle-next.bin", MiB}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed);
        a->os->gate().allow(c.allowed);
        const auto src = source(c.removed, 3 * MiB);
        const RecordId x = add_outgoing(c.removed, src);
        auto& task = spawn_send(x, link(*a, *b));
        ASSERT_TRUE(wait_until([&] {
            auto in = incoming(c.removed);
            return outgoing(x)->status == TransferState::Progress && in &&
                   in->status == TransferState::Progress &&
                   file_len(b->partial(c.removed)) >= c.allowed;
        }));
        const OutgoingFile added = remove_and_take_the_id(x, c.added);
        EXPECT_TRUE(stops(task));
        a->os->gate().open();
        ASSERT_TRUE(wait_until([&] { return task.is_finished(); }));
        EXPECT_EQ(outgoing(x), added);
        ASSERT_TRUE(
            wait_until([&] { return incoming(c.removed)->status == TransferState::Paused; }));
        EXPECT_EQ(incoming(c.removed)->error, std::nullopt);
        EXPECT_NE(incoming(c.removed)->sync_record.action, SyncAction::Complete);
        EXPECT_FALSE(std::filesystem::exists(b->downloads() / c.removed));
        EXPECT_LT(file_len(b->partial(c.removed)), 3 * MiB);

        start_send(x);
        ASSERT_TRUE(wait_until(
            [&] { return settled(x, c.added) && (outgoing(x)->error || completed(x, c.added)); }));
        EXPECT_TRUE(completed(x, c.added));
        EXPECT_EQ(hash_of(b->downloads() / c.added), hash_of(source(c.added, 100'000, 9)));
    }
}

// Removed while the task waits for its peer: for the answer to its offer, for the position after
// the size, for the confirmation after the Hash (which then comes). The task stops at once; its
// peer hears SendFail where it began a receive that is still waiting for bytes, and nothing where
// it has every byte and the Hash; the new record is untouched.
TEST_F(RemovedSend, ARemovedSendStopsInEachWaitForItsPeer) {
    struct Case {
        const char* removed;
        Wait wait;
        std::vector<TaskCase> sent_after;  // what the task sent its peer after the removal
    };
    const Case cases[] = {
        {"reply.bin", Wait::Reply, {TaskMsg::kSendFail}},
        {"pos.bin", Wait::FilePos, {TaskMsg::kSendFail}},
        {"confirmation.bin", Wait::Confirmation, {}},
    };
    std::list<ScriptedPeer> peers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed);
        ScriptedPeer& peer = peers.emplace_back();
        auto from_a = peer.record.outgoing.subscribe();
        auto peer_link = std::make_shared<MemoryPeerLink>(
            b->id, peer.record, LinkConnection{b->address, peer.closed.subscribe()});
        const RecordId x = add_outgoing(c.removed, source(c.removed, 200'000));
        auto& task = spawn_send(x, peer_link);
        auto played = async::block_on(
            rt(),
            async::with_timeout(std::chrono::seconds(60), play_until(c.wait, *b->storage, from_a,
                                                                     peer.record.incoming, a->id)));
        ASSERT_TRUE(played.ok() && played->has_value() && **played);
        const TransferId task_id = ***played;
        const OutgoingFile added = remove_and_take_the_id(x, std::string("next-") + c.removed);
        if (c.wait == Wait::Confirmation) {
            ASSERT_TRUE(async::block_on(
                            rt(), peer.record.incoming.send(task_envelope(task_id, recv_ok_msg())))
                            .ok());
        }
        EXPECT_TRUE(stops(task));
        EXPECT_EQ(outgoing(x), added);
        std::vector<TaskCase> sent_after;
        for (auto r = from_a.try_recv(); r.ok(); r = from_a.try_recv())
            if (is_task_msg_of(*r, task_id)) sent_after.push_back(r->send_task_msg().inner_case());
        EXPECT_EQ(sent_after, c.sent_after);
        peer.closed.send_replace(true);
    }
}

}  // namespace
}  // namespace tavirin::transfer::testing
