// Transfers that must neither share a partial file nor hold their records: a name another
// receive is writing, a second offer of a name its device is sending already, and a receiver
// that answers with a newer sync record.

#include <gtest/gtest.h>

#include "async/select.hpp"
#include "backend/transfer/scripted_sender.hpp"
#include "backend/transfer/two_devices.hpp"
#include "core/vocabulary_conv.hpp"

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

// The device offers a name it is sending already, under another task id: that offer gets the
// refusal of every second receive of a name at once, and the first one goes on to the end.
TEST_F(HeldRecords, ASecondOfferOfANameItsDeviceIsSendingIsRefusedAtOnce) {
    struct Case {
        const char* name;
        bool first_measured;  // the first attempt has answered FilePos (it holds the file)
    };
    const Case cases[] = {{"waiting.bin", false}, {"measured.bin", true}};
    const std::string bytes(1000, 'w');
    // Bounded well below the sender's own 30 s wait for an answer: none counts as none.
    auto next_of = [&](ScriptedSender& sender) {
        auto read =
            async::block_on(rt(), async::with_timeout(std::chrono::seconds(10), sender.next()));
        return read.ok() && read->has_value() ? **read : std::optional<TaskMsg>();
    };
    auto offer = [&](ScriptedSender& sender, const std::string& name) {
        auto accepted = async::block_on(rt(), sender.offer(name));
        return accepted.ok() && *accepted;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSender first(link(*a, *b));
        ScriptedSender second(link(*a, *b));
        auto expect_file_pos_0 = [&] {
            first.send(file_size_msg(bytes.size()));
            auto pos = next_of(first);
            ASSERT_TRUE(pos && pos->has_file_pos()) << debug_read(pos);
            EXPECT_EQ(pos->file_pos(), 0u);
        };
        ASSERT_TRUE(offer(first, c.name));
        ASSERT_TRUE(
            wait_until([&] { return incoming(c.name)->status == TransferState::Starting; }));
        if (c.first_measured) expect_file_pos_0();

        ASSERT_TRUE(offer(second, c.name)) << "the second offer was not answered";
        auto refused = next_of(second);
        ASSERT_TRUE(refused) << "the second offer was left hanging";
        ASSERT_TRUE(refused->has_recv_fail()) << debug_read(refused);
        EXPECT_EQ(error_from_proto(refused->recv_fail()), TaError::other("[2] canceled"));

        if (!c.first_measured) expect_file_pos_0();
        auto send_all = [&]() -> asio::awaitable<bool> {
            const bool sent = co_await first.send_bytes(b->address, a->id, bytes);
            if (sent) first.send(hash_msg(XXH3_64bits(bytes.data(), bytes.size())));
            co_return sent;
        };
        auto sent = async::block_on(rt(), send_all());
        ASSERT_TRUE(sent.ok() && *sent);
        auto done = next_of(first);
        ASSERT_TRUE(done && done->has_recv_ok()) << debug_read(done);
        EXPECT_EQ(hash_of(b->downloads() / c.name), XXH3_64bits(bytes.data(), bytes.size()));
        EXPECT_EQ(incoming(c.name)->error, std::nullopt);
    }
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
