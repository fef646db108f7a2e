// A send whose receiver gave up, or does not answer in time, ends its attempt: the record is left
// to go on as after any other cut, and the closing message goes once; a receiver that notes it
// still reads what it had is waited for as long as its notes come, and cut once it falls
// silent. A user's Pause after the Hash leaves the decision to the receiver's answer: one that
// never comes ends the wait at the answer limit, as that pause. An attempt counts what TCP
// acknowledged, and a receiver that gave up dropped what it had not read yet: the next attempt
// counts from the FilePos it answers.

#include <gtest/gtest.h>

#include <cerrno>
#include <list>

#include "async/select.hpp"
#include "backend/transfer/scripted_receiver.hpp"
#include "backend/transfer/two_devices.hpp"
#include "core/ta_error.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer::testing {
namespace {

// Well within the default answer limit (30 s): only the receiver's word or the user can end a
// send this soon.
constexpr auto stop_limit = std::chrono::seconds(10);

class GivenUpSend : public TwoDevices {
protected:
    ~GivenUpSend() override {
        a->os->gate().open();
        // A task that did not stop would outlive the peers it was given.
        for (auto& task : tasks) task.abort();
        for (auto& task : tasks) (void)wait_until([&] { return task.is_finished(); });
    }

    // Starts a's task for `id` over `peer`, as the resumer does, with that answer limit.
    async::Task<void>& spawn_send(RecordId id, std::shared_ptr<PeerLink> peer,
                                  std::chrono::steady_clock::duration answer_limit) {
        auto task = std::make_unique<SendTask>(new_transfer_id(), id, *outgoing(id),
                                               Device{b->id, "b"}, std::move(peer), a->storage,
                                               rt(), reading_note_every, answer_limit);
        return tasks.emplace_back(async::spawn(rt(), SendTask::run(std::move(task))));
    }

    // The link a's task takes to b as the test plays it over `peer`.
    std::shared_ptr<PeerLink> scripted_link(ScriptedPeer& peer) {
        return std::make_shared<MemoryPeerLink>(
            b->id, peer.record, LinkConnection{b->address, peer.closed.subscribe()});
    }

    // Plays b over `peer` up to a's `wait` (play_until): the task's id, or none.
    // `had`: the bytes b says it had before (its FilePos).
    std::optional<TransferId> play(Wait wait, ScriptedPeer& peer,
                                   async::Broadcast<Msg>::Receiver& from_a, std::uint64_t had = 0) {
        auto played = async::block_on(
            rt(), async::with_timeout(
                      std::chrono::seconds(60),
                      play_until(wait, *b->storage, from_a, peer.record.incoming, a->id, had)));
        if (!played.ok() || !played->has_value()) return std::nullopt;
        return **played;
    }

    std::list<async::Task<void>> tasks;
};

// What happens once b has what it waits for: b gives up (Cancel; the "no byte came in time"
// of a receive whose bytes were late), b says nothing more, b notes for eight answer limits that
// it still reads what it had before (a slow disk under its hash) and then says nothing more, or
// a's user pauses.
enum class Then { Cancel, Nothing, Notes, Pause };

TEST_F(GivenUpSend, EachWaitForTheReceiversAnswerEnds) {
    struct Case {
        const char* name;
        Wait wait;  // how far b follows
        Then then;
        std::chrono::milliseconds answer_limit;
        std::optional<TaError> error;      // on a's record once the task ended
        SyncAction action;                 // the record's last action then
        std::vector<TaskCase> sent_after;  // what the task sent b after `then`
        std::uint64_t size = 3 * MiB;      // of a's file
        std::uint64_t had = 0;             // the bytes b says it had before (its FilePos)
    };
    using namespace std::chrono_literals;
    using A = SyncAction;
    const std::optional<TaError> none;
    const std::optional<TaError> silence = error_from_io(asio::error::timed_out);
    const std::vector<TaskCase> nothing, send_ok{TaskMsg::kSendOk}, failed{TaskMsg::kSendFail};
    const Case cases[] = {
        // b gave up after the Hash came: its Cancel is its answer.
        {"hashed.bin", Wait::Confirmation, Then::Cancel, 30s, none, A::Resume, nothing},
        // b gave up while a's bytes were still on their way: a closes the exchange without
        // waiting for an answer that may never come.
        {"midway.bin", Wait::Bytes, Then::Cancel, 30s, none, A::Resume, send_ok},
        // Silence after the offer, the size or the Hash: cut at the answer limit, to go on once
        // b answers again.
        {"offered.bin", Wait::Reply, Then::Nothing, 500ms, silence, A::Resume, failed},
        {"sized.bin", Wait::FilePos, Then::Nothing, 500ms, silence, A::Resume, failed},
        {"unanswered.bin", Wait::Confirmation, Then::Nothing, 500ms, silence, A::Resume, failed},
        // Notes for 4 s are waited for, longer than a disk that reads 1 MiB/s takes for the
        // 2 MiB b had (a slower one takes longer still); then silence is cut.
        {"noted.bin", Wait::Confirmation, Then::Notes, 500ms, silence, A::Resume, failed, 3 * MiB,
         2 * MiB},
        {"paused.bin", Wait::Confirmation, Then::Pause, 500ms, none, A::Pause, failed},
    };
    std::list<ScriptedPeer> peers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer& peer = peers.emplace_back();
        auto from_a = peer.record.outgoing.subscribe();
        // Midway, a's reads are held after the first MiB.
        a->os->gate().allow(c.wait == Wait::Bytes ? MiB
                                                  : std::numeric_limits<std::uint64_t>::max());
        const RecordId x = add_outgoing(c.name, source(c.name, c.size));
        auto& task = spawn_send(x, scripted_link(peer), c.answer_limit);
        const std::optional<TransferId> played = play(c.wait, peer, from_a, c.had);
        ASSERT_TRUE(played);
        const TransferId task_id = *played;
        // What a sent until now, its closing message included, is not counted.
        while (from_a.try_recv().ok()) {
        }
        if (c.then == Then::Cancel) {
            ASSERT_TRUE(async::block_on(
                            rt(), peer.record.incoming.send(task_envelope(task_id, cancel_msg())))
                            .ok());
        } else if (c.then == Then::Notes) {
            auto noting = [&]() -> asio::awaitable<void> {
                for (int i = 0; i < 32; ++i) {
                    co_await peer.record.incoming.send(task_envelope(task_id, reading_note_msg()));
                    co_await async::sleep(c.answer_limit / 4);
                }
            };
            ASSERT_TRUE(async::block_on(rt(), noting()).ok());
            EXPECT_FALSE(task.is_finished()) << "cut while b noted that it still reads";
        } else if (c.then == Then::Pause) {
            (void)a->storage->merge_outgoing_sync_record(x, sync_record_now(SyncAction::Pause));
            ASSERT_TRUE(a->storage->set_outgoing_state(x, TransferState::Stopping));
        }
        EXPECT_TRUE(wait_until([&] { return task.is_finished(); }, stop_limit))
            << "the send still waits";
        EXPECT_TRUE(wait_until([&] { return outgoing(x)->status == TransferState::Paused; }));
        EXPECT_EQ(outgoing(x)->error, c.error);
        EXPECT_EQ(outgoing(x)->sync_record.action, c.action);
        std::vector<TaskCase> sent_after;
        for (auto r = from_a.try_recv(); r.ok(); r = from_a.try_recv())
            if (is_task_msg_of(*r, task_id)) sent_after.push_back(r->send_task_msg().inner_case());
        EXPECT_EQ(sent_after, c.sent_after);
        peer.closed.send_replace(true);
        a->os->gate().open();
    }
}

// An earlier attempt counted what b's socket acknowledged; b answers the next offer with the
// length of its partial file. a's row counts that once the attempt runs, also while a reads
// what b has to hash it (held here: a slow disk), before any byte of the attempt goes out.
TEST_F(GivenUpSend, AResumeCountsFromWhereTheReceiverStands) {
    struct Case {
        const char* name;
        std::uint64_t counted;  // by the earlier attempt
        std::uint64_t kept;     // b's FilePos
    };
    const Case cases[] = {
        {"dropped-by-b.bin", 2 * MiB, MiB},
        {"dropped-all.bin", 2 * MiB, 0},
        {"more-than-counted.bin", 0, MiB},
    };
    std::list<ScriptedPeer> peers;
    std::list<Stream> transports;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer& peer = peers.emplace_back();
        auto from_a = peer.record.outgoing.subscribe();
        a->os->gate().allow(0);
        // a's record, counting what the earlier attempt counted.
        const RecordId x = add_outgoing(c.name, source(c.name, 3 * MiB), c.counted);
        (void)spawn_send(x, scripted_link(peer), request_time_limit);
        const std::optional<TransferId> played = play(Wait::FilePos, peer, from_a);
        ASSERT_TRUE(played);
        const TransferId task_id = *played;
        auto take = [&]() -> asio::awaitable<std::optional<Stream>> {
            co_await peer.record.incoming.send(task_envelope(task_id, file_pos_msg(c.kept)));
            for (;;) {
                auto msg = co_await from_a.recv();
                if (!msg) co_return std::nullopt;
                if (is_task_msg_of(*msg, task_id) && msg->send_task_msg().has_use_transport_id()) {
                    const TransportId id = id_from_proto(msg->send_task_msg().use_transport_id());
                    Stream transport = co_await b->storage->take_transport(a->id, id);
                    co_return std::move(transport);
                }
            }
        };
        auto taken = async::block_on(rt(), async::with_timeout(std::chrono::seconds(60), take()));
        ASSERT_TRUE(taken.ok() && taken->has_value() && **taken);
        transports.push_back(std::move(***taken));
        EXPECT_TRUE(wait_until(
            [&] {
                auto now = outgoing(x);
                return now->status == TransferState::Progress && now->transferred == c.kept;
            },
            std::chrono::seconds(10)))
            << "a's row counts " << outgoing(x)->transferred << " bytes in state "
            << static_cast<int>(outgoing(x)->status);
        peer.closed.send_replace(true);
    }
}

// b ends the transport while a's bytes still go (it gave up, as for another device's offer, and
// its Cancel comes after the transport's end), and a's write fails first: a waits a while for
// b's word. A Cancel ends the attempt as a pause that goes on by itself, a RecvFail with b's
// reason; only when no word comes does the transport's error stay, for the user, and b hears
// that a failed. A Pause of a's user meanwhile ends the attempt as that pause, without the
// transport's error, and b hears what a Pause while the bytes go tells it (SendOk).
TEST_F(GivenUpSend, ASendWhoseTransportEndsFirstWaitsForTheReceiversWord) {
    enum class Word { Cancel, RecvFail, Nothing, Pause };
    struct Case {
        const char* name;
        Word word;
        std::chrono::milliseconds answer_limit;
        std::vector<TaskCase> sent_after;  // what a sent b after the transport's end
    };
    using namespace std::chrono_literals;
    const TaError refused = TaError::user_friendly("failed to write");
    const std::vector<TaskCase> nothing, send_ok{TaskMsg::kSendOk}, failed{TaskMsg::kSendFail};
    const Case cases[] = {
        {"cancelled.bin", Word::Cancel, 30s, send_ok},
        {"failed.bin", Word::RecvFail, 30s, nothing},
        {"silent.bin", Word::Nothing, 500ms, failed},
        {"paused.bin", Word::Pause, 30s, send_ok},
    };
    std::list<ScriptedPeer> peers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer& peer = peers.emplace_back();
        auto from_a = peer.record.outgoing.subscribe();
        auto peer_link = scripted_link(peer);
        // More than the transport's buffers on both ends hold: a still writes when b ends it.
        const RecordId x = add_outgoing(c.name, source(c.name, 24 * MiB));
        auto& task = spawn_send(x, peer_link, c.answer_limit);
        const std::optional<TransferId> played = play(Wait::Bytes, peer, from_a);
        ASSERT_TRUE(played);
        const TransferId task_id = *played;
        while (from_a.try_recv().ok()) {
        }
        // The transport has ended with a's bytes unread: a's next write fails. A task that keeps
        // the transport's error ends at once; one that waits for b's word does not.
        (void)wait_until([&] { return task.is_finished(); }, 1s);
        if (c.word == Word::Cancel) {
            ASSERT_TRUE(async::block_on(
                            rt(), peer.record.incoming.send(task_envelope(task_id, cancel_msg())))
                            .ok());
        } else if (c.word == Word::RecvFail) {
            ASSERT_TRUE(async::block_on(rt(), peer.record.incoming.send(
                                                  task_envelope(task_id, recv_fail_msg(refused))))
                            .ok());
        } else if (c.word == Word::Pause) {
            (void)a->storage->merge_outgoing_sync_record(x, sync_record_now(SyncAction::Pause));
            ASSERT_TRUE(a->storage->set_outgoing_state(x, TransferState::Stopping));
        }
        EXPECT_TRUE(wait_until([&] { return task.is_finished(); }, stop_limit))
            << "the send still waits";
        EXPECT_TRUE(wait_until([&] { return outgoing(x)->status == TransferState::Paused; }));
        const std::optional<TaError> error = outgoing(x)->error;
        switch (c.word) {
            case Word::Cancel:
            case Word::Pause:
                EXPECT_EQ(error, std::nullopt) << error_debug(*error);
                break;
            case Word::RecvFail:
                EXPECT_EQ(error, refused) << (error ? error_debug(*error) : "none");
                break;
            case Word::Nothing:
                ASSERT_TRUE(error);
                EXPECT_TRUE(*error == error_from_errno(EPIPE) ||
                            *error == error_from_errno(ECONNRESET))
                    << error_debug(*error);
                break;
        }
        EXPECT_EQ(outgoing(x)->sync_record.action,
                  c.word == Word::Pause ? SyncAction::Pause : SyncAction::Resume);
        std::vector<TaskCase> sent_after;
        for (auto r = from_a.try_recv(); r.ok(); r = from_a.try_recv())
            if (is_task_msg_of(*r, task_id)) sent_after.push_back(r->send_task_msg().inner_case());
        EXPECT_EQ(sent_after, c.sent_after);
        peer.closed.send_replace(true);
    }
}

// b has every byte and the Hash and only notes that it still reads what it had before (a slow or
// hung disk under its hash), for as long as the test runs. a's user pauses meanwhile: the notes
// no longer hold the send, which ends as that pause within the answer limit, and b hears that
// no answer came.
TEST_F(GivenUpSend, APauseAfterTheHashEndsTheSendHoweverLongTheReceiverNotes) {
    using namespace std::chrono_literals;
    const auto answer_limit = 500ms;
    ScriptedPeer peer;
    auto from_a = peer.record.outgoing.subscribe();
    const RecordId x = add_outgoing("noting.bin", source("noting.bin", 3 * MiB));
    auto& task = spawn_send(x, scripted_link(peer), answer_limit);
    const std::optional<TransferId> played =
        play(Wait::Confirmation, peer, from_a, /*had=*/2 * MiB);
    ASSERT_TRUE(played);
    const TransferId task_id = *played;
    while (from_a.try_recv().ok()) {
    }
    std::atomic<bool> noting{true};
    auto note = [&]() -> asio::awaitable<void> {
        while (noting) {
            co_await peer.record.incoming.send(task_envelope(task_id, reading_note_msg()));
            co_await async::sleep(answer_limit / 4);
        }
    };
    auto notes = async::spawn(rt(), note());
    EXPECT_FALSE(wait_until([&] { return task.is_finished(); }, 2 * answer_limit))
        << "cut while b noted that it still reads";
    (void)a->storage->merge_outgoing_sync_record(x, sync_record_now(SyncAction::Pause));
    ASSERT_TRUE(a->storage->set_outgoing_state(x, TransferState::Stopping));
    EXPECT_TRUE(wait_until([&] { return task.is_finished(); }, stop_limit))
        << "the send still waits while b notes";
    noting = false;
    (void)wait_until([&] { return notes.is_finished(); });
    EXPECT_TRUE(wait_until([&] { return outgoing(x)->status == TransferState::Paused; }));
    EXPECT_EQ(outgoing(x)->error, std::nullopt);
    EXPECT_EQ(outgoing(x)->sync_record.action, SyncAction::Pause);
    std::vector<TaskCase> sent_after;
    for (auto r = from_a.try_recv(); r.ok(); r = from_a.try_recv())
        if (is_task_msg_of(*r, task_id)) sent_after.push_back(r->send_task_msg().inner_case());
    EXPECT_EQ(sent_after, std::vector<TaskCase>{TaskMsg::kSendFail});
    peer.closed.send_replace(true);
}

}  // namespace
}  // namespace tavirin::transfer::testing
