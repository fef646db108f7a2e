#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/core/storage_fixture.hpp"
#include "core/records_debug.hpp"
#include "core/storage_record_map.hpp"
#include "core/vocabulary_conv.hpp"

namespace tavirin::testing_storage {
namespace {

using S = TransferState;
constexpr S all_states[] = {S::Paused, S::Indeterminate, S::Starting, S::Progress, S::Stopping};

// The state guard, one row per current state, one column per requested state.
constexpr bool allowed[5][5] = {
    //  Paused Indet  Start  Progr  Stopping
    {false, true, true, true, false},    // Paused
    {true, true, true, true, true},      // Indeterminate
    {true, false, false, true, true},    // Starting
    {true, false, false, false, true},   // Progress
    {true, false, false, false, false},  // Stopping
};

TEST_F(StorageTest, StateGuardTableOnBothMaps) {
    for (S from : all_states) {
        for (S to : all_states) {
            SCOPED_TRACE(::testing::Message()
                         << transfer_state_name(from) << " -> " << transfer_state_name(to));
            const bool ok = allowed[static_cast<int>(from)][static_cast<int>(to)];
            const auto expected = ok ? std::optional<S>(from) : std::nullopt;

            storage.restore_incoming({{1, incoming_file(7, "a", from)}});
            auto in = storage.subscribe_incoming();
            EXPECT_EQ(storage.set_incoming_state(1, to), expected);
            EXPECT_EQ(took_change(in), ok);
            EXPECT_EQ(storage.incoming_by_id(1).at(0).second.status, ok ? to : from);
            EXPECT_EQ(in.get().at(0).second.status, ok ? to : from);

            storage.restore_outgoing({{1, outgoing_file(7, "a", from)}});
            auto out = storage.subscribe_outgoing();
            EXPECT_EQ(storage.set_outgoing_state(1, to), expected);
            EXPECT_EQ(took_change(out), ok);
            EXPECT_EQ(storage.outgoing_by_id(1).at(0).second.status, ok ? to : from);
        }
    }
}

TEST_F(StorageTest, StateGuardOnMissingIdPublishesNothing) {
    auto in = storage.subscribe_incoming();
    EXPECT_EQ(storage.set_incoming_state(3, S::Indeterminate), std::nullopt);
    EXPECT_EQ(storage.set_outgoing_state(3, S::Indeterminate), std::nullopt);
    EXPECT_FALSE(took_change(in));
}

TEST_F(StorageTest, SetAllStatesAppliesTheGuardPerEntryAndPublishesOnce) {
    auto out = storage.subscribe_outgoing();
    storage.set_all_outgoing_states(S::Stopping);
    EXPECT_TRUE(took_change(out)) << "an empty map still publishes";
    EXPECT_TRUE(out.get().empty());

    OutgoingList five;
    for (S state : all_states) {
        five.push_back({five.size() + 1, outgoing_file(7, std::to_string(five.size()), state)});
    }
    storage.restore_outgoing(five);
    storage.set_all_outgoing_states(S::Stopping);
    for (RecordId id = 1; id <= 5; ++id) {
        EXPECT_EQ(storage.outgoing_by_id(id).at(0).second.status,
                  id == 1 ? S::Paused : S::Stopping);
    }
    storage.set_all_outgoing_states(S::Paused);
    for (RecordId id = 1; id <= 5; ++id) {
        EXPECT_EQ(storage.outgoing_by_id(id).at(0).second.status, S::Paused);
    }

    auto in = storage.subscribe_incoming();
    storage.restore_incoming({{4, incoming_file(7, "x", S::Progress)}});
    in.mark_unchanged();
    storage.set_all_incoming_states(S::Stopping);
    EXPECT_TRUE(took_change(in));
    EXPECT_EQ(in.get().at(0).second.status, S::Stopping);
}

TEST_F(StorageTest, OnlyOneOfManyRacingTasksClaimsARecord) {
    for (int round = 0; round < 50; ++round) {
        storage.restore_incoming({{1, incoming_file(7, "a", S::Indeterminate)}});
        std::atomic<int> claimed{0};
        std::vector<std::thread> tasks;
        for (int i = 0; i < 4; ++i) {
            tasks.emplace_back([&] {
                if (storage.set_incoming_state(1, S::Starting)) ++claimed;
            });
        }
        for (auto& task : tasks) task.join();
        EXPECT_EQ(claimed.load(), 1);
    }
}

TEST_F(StorageTest, MergeBySyncRecord) {
    struct Case {
        const char* what;
        RecordId id;
        std::int64_t given_ms;
        SyncMerge::Outcome outcome;
        bool publishes;
    };
    const std::int64_t stored_ms = 1'719'735'342'317;
    const Case cases[] = {
        {"equal time: the given record wins", 1, stored_ms, SyncMerge::Outcome::Stored, true},
        {"later", 1, stored_ms + 1, SyncMerge::Outcome::Stored, true},
        {"1 ms earlier", 1, stored_ms - 1, SyncMerge::Outcome::Newer, false},
        {"missing id", 2, stored_ms, SyncMerge::Outcome::Missing, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SyncRecord stored = sync_at(stored_ms, SyncAction::Complete);
        const SyncRecord given = sync_at(c.given_ms, SyncAction::Pause);

        IncomingFile in = incoming_file(7, "a");
        in.sync_record = stored;
        storage.restore_incoming({{1, in}});
        OutgoingFile out = outgoing_file(7, "a");
        out.sync_record = stored;
        storage.restore_outgoing({{1, out}});
        auto in_rx = storage.subscribe_incoming();
        auto out_rx = storage.subscribe_outgoing();

        const SyncMerge expected{c.outcome, c.outcome == SyncMerge::Outcome::Newer
                                                ? std::optional(stored)
                                                : std::nullopt};
        EXPECT_EQ(storage.merge_incoming_sync_record(c.id, given), expected);
        EXPECT_EQ(storage.merge_outgoing_sync_record(c.id, given), expected);
        EXPECT_EQ(took_change(in_rx), c.publishes);
        EXPECT_EQ(took_change(out_rx), c.publishes);
        const SyncRecord now = c.outcome == SyncMerge::Outcome::Stored ? given : stored;
        EXPECT_EQ(storage.incoming_by_id(1).at(0).second.sync_record, now);
        EXPECT_EQ(storage.outgoing_by_id(1).at(0).second.sync_record, now);
    }
}

// A commit marks and completes only the record it began with. A stored sync record later than
// now (a peer's, or one stamped before the clock stepped back) does not keep it from Complete:
// the file was written whole, and the Complete is stamped just after what it overrides.
TEST_F(StorageTest, ACommitCompletesOnlyTheRecordItBeganWith) {
    const FileIdentity written{1, 2, 3, 4, 5};
    const IncomingFile began = incoming_file(7, "a");
    IncomingFile later = began;
    later.sync_record = sync_at(8'000'000'000'000, SyncAction::Resume);
    IncomingFile other = incoming_file(7, "a");
    other.ts = UtcTime::from_unix(began.ts.unix_seconds() + 1, 0).value();
    struct Case {
        const char* what;
        const IncomingFile& stored;  // under id 1
        bool same;
        bool complete;
    };
    const Case cases[] = {
        {"the record it began with", began, true, true},
        {"that record with a later sync record", later, true, true},
        {"another record under its id", other, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storage.remove_incoming(1);
        storage.restore_incoming({{1, c.stored}});
        auto rx = storage.subscribe_incoming();
        EXPECT_EQ(storage.complete_incoming_commit(1, began, written), c.same);
        EXPECT_EQ(took_change(rx), c.same);
        const IncomingFile now = storage.incoming_by_id(1).at(0).second;
        EXPECT_EQ(now.committed, c.same ? std::optional(written) : std::nullopt);
        EXPECT_EQ(now.sync_record.action == SyncAction::Complete, c.complete);
        if (c.complete) {
            EXPECT_GT(now.sync_record.ts, c.stored.sync_record.ts);
        }
        if (!c.same) {
            EXPECT_EQ(now, c.stored);
        }
    }
    storage.remove_incoming(1);
    EXPECT_FALSE(storage.complete_incoming_commit(1, began, written));
}

// A peer's offer or answer may carry the largest stamp the wire holds, after which no later
// stamp exists. This device's own acts still take effect over it, each in turn: the Complete
// its attempt reached (a commit, a whole file found, the receiver's confirmation) and the
// user's Pause and Resume.
TEST_F(StorageTest, OwnActsTakeEffectOverTheLargestStampAPeerCanSend) {
    ::api2::SyncRecord wire;
    wire.mutable_ts()->set_inner(8'210'266'876'799'999);
    wire.set_action(::api2::Resume);
    const SyncRecord largest = sync_record_from_proto(wire).value();
    const FileIdentity written{1, 2, 3, 4, 5};
    IncomingFile in = incoming_file(7, "a", S::Progress);
    in.sync_record = largest;
    OutgoingFile out = outgoing_file(7, "a", S::Progress);
    out.sync_record = largest;
    struct Step {
        std::function<void()> act;
        SyncAction expected;
    };
    struct Case {
        const char* what;
        bool incoming;            // which map the acts are for
        std::vector<Step> steps;  // each upon what the last left
    };
    auto user = [&](bool incoming, SyncAction action) {
        return Step{[&, incoming, action] {
                        const SyncRecord act = sync_record_now(action);
                        if (incoming)
                            (void)storage.merge_incoming_user_act(1, act);
                        else
                            (void)storage.merge_outgoing_user_act(1, act);
                    },
                    action};
    };
    const Case cases[] = {
        {"the commit's Complete",
         true,
         {{[&] { (void)storage.complete_incoming_commit(1, in, written); }, SyncAction::Complete}}},
        {"the Complete of a whole file found",
         true,
         {{[&] { (void)storage.complete_incoming_if_same(1, in); }, SyncAction::Complete}}},
        {"the Complete on the receiver's confirmation",
         false,
         {{[&] { (void)storage.complete_outgoing_if_same(1, out); }, SyncAction::Complete}}},
        {"the user's Pause, Resume and Pause of a receive",
         true,
         {user(true, SyncAction::Pause), user(true, SyncAction::Resume),
          user(true, SyncAction::Pause)}},
        {"the user's Pause, Resume and Pause of a send",
         false,
         {user(false, SyncAction::Pause), user(false, SyncAction::Resume),
          user(false, SyncAction::Pause)}},
    };
    for (const Case& c : cases) {
        storage.restore_incoming({{1, in}});
        storage.restore_outgoing({{1, out}});
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << c.what << ", act " << i + 1);
            c.steps[i].act();
            const SyncRecord now = c.incoming ? storage.incoming_by_id(1).at(0).second.sync_record
                                              : storage.outgoing_by_id(1).at(0).second.sync_record;
            EXPECT_EQ(now.action, c.steps[i].expected);
            EXPECT_EQ(now.ts, largest.ts);
        }
    }
}

// One write of an attempt: `write` with the record it began with, `written` whether it landed.
template <class R>
struct AttemptWrite {
    const char* what;
    std::function<void(const R&)> write;
    std::function<bool(const R&)> written;
};

// Each write lands on the record the attempt began with, under id 1 (in Progress); on another
// record under the id (another name) it changes nothing and publishes nothing.
template <class R, class Maps>
void expect_writes_only_on_the_record_began_with(const std::vector<AttemptWrite<R>>& writes,
                                                 R began, const Maps& maps) {
    began.status = TransferState::Progress;
    R other = began;
    other.name = "b";
    for (const AttemptWrite<R>& w : writes) {
        for (const R* stored : {&began, &other}) {
            SCOPED_TRACE(std::string(w.what) + " on " + stored->name);
            const bool same = stored == &began;
            maps.remove(1);
            maps.restore({{1, *stored}});
            auto rx = maps.subscribe();
            w.write(began);
            EXPECT_EQ(took_change(rx), same);
            const R now = maps.by_id(1).at(0).second;
            EXPECT_EQ(w.written(now), same);
            if (!same) {
                EXPECT_EQ(now, other);
            }
        }
    }
}

// Every write of a receive's attempt lands only on the record the attempt began with: on
// another record under its id it changes nothing and publishes nothing.
TEST_F(StorageTest, AnAttemptsWritesLandOnlyOnTheRecordItBeganWith) {
    using W = AttemptWrite<IncomingFile>;
    const std::vector<W> writes = {
        {"size", [&](const IncomingFile& e) { storage.set_incoming_size_if_same(1, e, 9); },
         [](const IncomingFile& r) { return r.size == 9u; }},
        {"state",
         [&](const IncomingFile& e) {
             (void)storage.set_incoming_state_if_same(1, e, TransferState::Paused);
         },
         [](const IncomingFile& r) { return r.status == TransferState::Paused; }},
        {"count",
         [&](const IncomingFile& e) { (void)storage.set_incoming_transferred_if_same(1, e, 5); },
         [](const IncomingFile& r) { return r.transferred == 5u; }},
        {"last count",
         [&](const IncomingFile& e) { storage.settle_incoming_transferred_if_same(1, e, 6); },
         [](const IncomingFile& r) { return r.transferred == 6u; }},
        {"speed", [&](const IncomingFile& e) { storage.set_incoming_speed_if_same(1, e, 2.5f); },
         [](const IncomingFile& r) { return r.mbytes_per_sec == 2.5f; }},
        {"error",
         [&](const IncomingFile& e) {
             (void)storage.set_incoming_error_if_same(1, e, TaError::other("failed"));
         },
         [](const IncomingFile& r) { return r.error == TaError::other("failed"); }},
    };
    struct Maps {
        Storage& s;
        void remove(RecordId id) const { s.remove_incoming(id); }
        void restore(IncomingList list) const { s.restore_incoming(std::move(list)); }
        auto subscribe() const { return s.subscribe_incoming(); }
        IncomingList by_id(RecordId id) const { return s.incoming_by_id(id); }
    };
    expect_writes_only_on_the_record_began_with(writes, incoming_file(7, "a"), Maps{storage});
}

// So is every write of a send's attempt, the Complete it takes from the receiver's RecvOk too.
TEST_F(StorageTest, ASendsWritesLandOnlyOnTheRecordItBeganWith) {
    using W = AttemptWrite<OutgoingFile>;
    const std::vector<W> writes = {
        {"size", [&](const OutgoingFile& e) { storage.set_outgoing_size_if_same(1, e, 9); },
         [](const OutgoingFile& r) { return r.size == 9u; }},
        {"state",
         [&](const OutgoingFile& e) {
             (void)storage.set_outgoing_state_if_same(1, e, TransferState::Paused);
         },
         [](const OutgoingFile& r) { return r.status == TransferState::Paused; }},
        {"count",
         [&](const OutgoingFile& e) { (void)storage.set_outgoing_transferred_if_same(1, e, 5); },
         [](const OutgoingFile& r) { return r.transferred == 5u; }},
        {"last count",
         [&](const OutgoingFile& e) { storage.settle_outgoing_transferred_if_same(1, e, 6); },
         [](const OutgoingFile& r) { return r.transferred == 6u; }},
        {"speed", [&](const OutgoingFile& e) { storage.set_outgoing_speed_if_same(1, e, 2.5f); },
         [](const OutgoingFile& r) { return r.mbytes_per_sec == 2.5f; }},
        {"error",
         [&](const OutgoingFile& e) {
             (void)storage.set_outgoing_error_if_same(1, e, TaError::other("failed"));
         },
         [](const OutgoingFile& r) { return r.error == TaError::other("failed"); }},
        {"complete",
         [&](const OutgoingFile& e) {
             (void)storage.merge_outgoing_sync_record_if_same(
                 1, e, sync_record_now(SyncAction::Complete));
         },
         [](const OutgoingFile& r) { return r.sync_record.action == SyncAction::Complete; }},
    };
    struct Maps {
        Storage& s;
        void remove(RecordId id) const { s.remove_outgoing(id); }
        void restore(OutgoingList list) const { s.restore_outgoing(std::move(list)); }
        auto subscribe() const { return s.subscribe_outgoing(); }
        OutgoingList by_id(RecordId id) const { return s.outgoing_by_id(id); }
    };
    expect_writes_only_on_the_record_began_with(writes, outgoing_file(7, "a"), Maps{storage});
}

// Record 1 on both maps as an attempt picked it, then `actions` upon it, each later than the last
// and each landing as the user's Pause does: its action, then a Stopping that no attempt holds.
void pick_then_act(Storage& storage, const IncomingFile& in_picked, const OutgoingFile& out_picked,
                   const std::vector<SyncAction>& actions) {
    storage.restore_incoming({{1, in_picked}});
    storage.restore_outgoing({{1, out_picked}});
    std::int64_t at = 2'000;
    for (SyncAction action : actions) {
        (void)storage.merge_incoming_sync_record(1, sync_at(at, action));
        (void)storage.set_incoming_state(1, S::Stopping);
        (void)storage.merge_outgoing_sync_record(1, sync_at(at, action));
        (void)storage.set_outgoing_state(1, S::Stopping);
        at += 1'000;
    }
}

// A resumer picks a Paused record whose last action is Resume; the task it starts claims it a
// moment later. Whatever the user did in between decides, on both maps: a Pause keeps the
// record Paused, and only a record whose last action is Resume again is taken.
TEST_F(StorageTest, AClaimTakesARecordOnlyWhileItsLastActionIsStillResume) {
    struct Case {
        const char* meanwhile;
        std::vector<SyncAction> actions;  // merged after the pick, each later than the last
        bool taken;
    };
    const Case cases[] = {
        {"nothing", {}, true},
        {"a pause", {SyncAction::Pause}, false},
        {"a pause, then a resume", {SyncAction::Pause, SyncAction::Resume}, true},
        {"the peer's complete", {SyncAction::Complete}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meanwhile);
        const IncomingFile in_picked = incoming_file(7, "a");
        const OutgoingFile out_picked = outgoing_file(7, "a");
        pick_then_act(storage, in_picked, out_picked, c.actions);
        const auto expected = c.taken ? std::optional<S>(S::Paused) : std::nullopt;
        EXPECT_EQ(storage.claim_incoming_if_same(1, in_picked, SyncAction::Resume), expected);
        EXPECT_EQ(storage.claim_outgoing_if_same(1, out_picked, SyncAction::Resume), expected);
        EXPECT_EQ(storage.incoming_by_id(1).at(0).second.status, c.taken ? S::Starting : S::Paused);
        EXPECT_EQ(storage.outgoing_by_id(1).at(0).second.status, c.taken ? S::Starting : S::Paused);
    }
    // Nor is another record that came under the id meanwhile.
    storage.restore_incoming({{1, incoming_file(7, "b")}});
    storage.restore_outgoing({{1, outgoing_file(7, "b")}});
    EXPECT_EQ(storage.claim_incoming_if_same(1, incoming_file(7, "a"), SyncAction::Resume),
              std::nullopt);
    EXPECT_EQ(storage.claim_outgoing_if_same(1, outgoing_file(7, "a"), SyncAction::Resume),
              std::nullopt);
}

// The same rule for the hold of a resume that waits (Indeterminate), and for the claim of a
// receive that a peer of the gRPC peer service began: its offer carries no action, so the act
// the receive found counts, time and all, and a Pause on a record whose last action was a Pause
// already still wins; a Resume since does not stop it.
TEST_F(StorageTest, AResumesHoldAndAPeersReceiveYieldToAPauseSince) {
    struct Case {
        const char* meanwhile;
        SyncAction picked;                // the last action as the attempt found it
        std::vector<SyncAction> actions;  // merged after the pick, each later than the last
        bool held;                        // by a resume's hold, begun for Resume
        bool received;                    // by a peer's receive
    };
    const Case cases[] = {
        {"nothing", SyncAction::Resume, {}, true, true},
        {"a pause", SyncAction::Resume, {SyncAction::Pause}, false, false},
        {"a pause, then a resume",
         SyncAction::Resume,
         {SyncAction::Pause, SyncAction::Resume},
         true,
         true},
        {"the peer's complete", SyncAction::Resume, {SyncAction::Complete}, false, false},
        {"nothing, on a paused record", SyncAction::Pause, {}, false, true},
        {"a pause, on a paused record", SyncAction::Pause, {SyncAction::Pause}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meanwhile);
        IncomingFile in_picked = incoming_file(7, "a");
        OutgoingFile out_picked = outgoing_file(7, "a");
        in_picked.sync_record.action = out_picked.sync_record.action = c.picked;
        pick_then_act(storage, in_picked, out_picked, c.actions);
        EXPECT_EQ(storage.hold_incoming_if(1, SyncAction::Resume).has_value(), c.held);
        EXPECT_EQ(storage.hold_outgoing_if(1, SyncAction::Resume).has_value(), c.held);
        EXPECT_EQ(storage.outgoing_by_id(1).at(0).second.status,
                  c.held ? S::Indeterminate : S::Paused);
        pick_then_act(storage, in_picked, out_picked, c.actions);
        EXPECT_EQ(storage.claim_incoming_unless_paused_since(1, in_picked, in_picked.sync_record),
                  c.received ? std::optional<S>(S::Paused) : std::nullopt);
        EXPECT_EQ(storage.incoming_by_id(1).at(0).second.status,
                  c.received ? S::Starting : S::Paused);
    }
}

TEST(RecordIds, LargestPlusOne) {
    constexpr RecordId max = std::numeric_limits<RecordId>::max();
    struct Case {
        std::vector<RecordId> ids;
        RecordId next;
        RecordId floor = 1;  // the lowest id not given out yet
    };
    const Case cases[] = {
        {{}, 1},          {{1}, 2},      {{1, 2, 5}, 6}, {{1, 2, 7}, 8},
        {{1, 2}, 3},      {{2, 3}, 4},   {{5}, 6},       {{max}, 1},
        {{1, 2, max}, 3}, {{0}, 1},      {{}, 9, 9},     {{1, 2}, 9, 9},
        {{1, 12}, 13, 9}, {{max}, 1, 9}, {{}, max, max}, {{1}, 2, 0},
    };
    for (const Case& c : cases) {
        std::unordered_map<RecordId, int> map;
        for (RecordId id : c.ids) map.emplace(id, 0);
        EXPECT_EQ(storage::next_record_id(map, c.floor), c.next)
            << ::testing::PrintToString(c.ids) << " floor " << c.floor;
    }
}

// An id is never given to a second record while the program runs: not after the largest went,
// nor after a loaded record went.
TEST_F(StorageTest, IdsOnlyGrowDuringARunAndMapsNumberApart) {
    EXPECT_EQ(storage.get_or_insert_incoming(incoming_file(7, "a")).first, 1u);
    EXPECT_EQ(storage.get_or_insert_incoming(incoming_file(7, "b")).first, 2u);
    storage.restore_incoming({{7, incoming_file(7, "c")}});
    EXPECT_EQ(storage.get_or_insert_incoming(incoming_file(7, "d")).first, 8u);
    storage.remove_incoming(8);
    storage.remove_incoming(7);
    EXPECT_EQ(storage.get_or_insert_incoming(incoming_file(7, "e")).first, 9u);
    storage.restore_incoming({{20, incoming_file(7, "f")}});
    storage.remove_incoming(20);
    EXPECT_EQ(storage.get_or_insert_incoming(incoming_file(7, "g")).first, 21u);
    storage.remove_text(storage.add_text(text_message(7, "gone")));

    EXPECT_EQ(storage.add_outgoing(outgoing_file(7, "a")), 1u);
    EXPECT_EQ(storage.add_text(text_message(7, "hi")), 2u);
    EXPECT_EQ(storage.add_text(text_message(7, "hi")), 3u);
}

TEST_F(StorageTest, IncomingRecordIsReusedByPeerAndName) {
    IncomingFile first = incoming_file(7, "a.txt");
    first.size = 10;
    const auto [id, stored] = storage.get_or_insert_incoming(first);
    auto rx = storage.subscribe_incoming();

    IncomingFile second = incoming_file(7, "a.txt");
    second.size = 99;
    const auto [again, found] = storage.get_or_insert_incoming(second);
    EXPECT_EQ(again, id);
    EXPECT_EQ(found, first) << "the stored record comes back, not the given one";
    EXPECT_FALSE(took_change(rx));

    EXPECT_NE(storage.get_or_insert_incoming(incoming_file(8, "a.txt")).first, id);
    EXPECT_NE(storage.get_or_insert_incoming(incoming_file(7, "A.txt")).first, id);
    EXPECT_TRUE(took_change(rx));
}

TEST_F(StorageTest, OutgoingRecordIsReusedByPeerAndNameWithTheNewUri) {
    OutgoingFile first = outgoing_file(7, "a.txt");
    first.size = 10;
    first.transferred = 4;
    const RecordId id = storage.add_outgoing(first);
    auto rx = storage.subscribe_outgoing();

    OutgoingFile second = outgoing_file(7, "a.txt");
    second.size = 99;
    second.uri = Uri::from_path("/elsewhere/a.txt");
    EXPECT_EQ(storage.add_outgoing(second), id);
    EXPECT_FALSE(took_change(rx));

    OutgoingFile expected = first;
    expected.uri = second.uri;
    EXPECT_EQ(storage.outgoing_by_id(id), (OutgoingList{{id, expected}}));
    EXPECT_EQ(storage.outgoing_by_peer_and_name(7, "a.txt"), (OutgoingList{{id, expected}}));
    EXPECT_TRUE(storage.outgoing_by_peer_and_name(7, "a.tx").empty());
    EXPECT_TRUE(storage.outgoing_by_peer_and_name(8, "a.txt").empty());
}

// A row never counts more bytes than its file has, nor the bytes of another file: the drop of a
// name whose file was delivered begins from nothing, and an attempt that opens a file shorter
// than the count (another file, or one that shrank) counts nothing of it yet. A paused send of
// the name goes on with its count, wherever the file now is.
TEST_F(StorageTest, AnOutgoingRowCountsOnlyItsOwnFilesBytes) {
    struct Case {
        const char* name;
        SyncAction last;     // of the record under the name
        const char* path;    // of the file dropped under it
        std::uint64_t size;  // the size its attempt then finds
        std::optional<std::uint64_t> size_dropped;
        std::uint64_t counted_dropped;
        std::uint64_t counted_opened;
    };
    const Case cases[] = {
        {"delivered, another smaller file", SyncAction::Complete, "/b/a.txt", 3'000, {}, 0, 0},
        {"delivered, another larger file", SyncAction::Complete, "/b/a.txt", 9'000, {}, 0, 0},
        {"delivered, the same path", SyncAction::Complete, "/a/a.txt", 6'000, {}, 0, 0},
        {"paused, moved", SyncAction::Pause, "/b/a.txt", 6'000, 6'000, 4'000, 4'000},
        {"paused, shrunk below the count", SyncAction::Pause, "/a/a.txt", 3'000, 6'000, 4'000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingFile first = outgoing_file(7, "a.txt");
        first.uri = Uri::from_path("/a/a.txt");
        first.size = 6'000;
        first.transferred = c.last == SyncAction::Complete ? 6'000 : 4'000;
        first.sync_record = SyncRecord{*UtcTime::from_unix(9, 0), c.last};
        storage.restore_outgoing({{1, first}});

        OutgoingFile dropped = outgoing_file(7, "a.txt");
        dropped.uri = Uri::from_path(c.path);
        auto added = storage.add_outgoing_unless_running(dropped);
        ASSERT_TRUE(added.ok());
        ASSERT_EQ(added->id, 1u);
        OutgoingFile now = storage.outgoing_by_id(1).at(0).second;
        EXPECT_EQ(now.size, c.size_dropped);
        EXPECT_EQ(now.transferred, c.counted_dropped);
        EXPECT_EQ(now.uri, dropped.uri);

        storage.set_outgoing_size(1, c.size);
        now = storage.outgoing_by_id(1).at(0).second;
        EXPECT_EQ(now.size, c.size);
        EXPECT_EQ(now.transferred, c.counted_opened);
        EXPECT_LE(now.transferred, c.size);
    }
}

TEST_F(StorageTest, RestoreKeepsDuplicatesByNameAndLaterPairsWin) {
    storage.restore_outgoing(
        {{3, outgoing_file(7, "a")}, {5, outgoing_file(7, "a")}, {3, outgoing_file(7, "b")}});
    EXPECT_EQ(storage.outgoing_by_peer_and_name(7, "a").size(), 1u);
    EXPECT_EQ(storage.outgoing_by_id(3).at(0).second.name, "b");
    EXPECT_EQ(storage.add_outgoing(outgoing_file(7, "c")), 6u);
}

TEST_F(StorageTest, FieldSettersPublishAsTheyShould) {
    const IncomingFile a = incoming_file(7, "a", S::Starting);
    storage.restore_incoming({{1, a}});
    storage.restore_outgoing({{1, outgoing_file(7, "a")}});
    auto in = storage.subscribe_incoming();
    auto out = storage.subscribe_outgoing();

    EXPECT_FALSE(storage.set_incoming_transferred_if_same(1, a, 5)) << "only in Progress";
    EXPECT_FALSE(took_change(in));
    ASSERT_TRUE(storage.set_incoming_state(1, S::Progress));
    in.mark_unchanged();
    EXPECT_TRUE(storage.set_incoming_transferred_if_same(1, a, 5));
    EXPECT_TRUE(took_change(in));
    EXPECT_EQ(in.get().at(0).second.transferred, 5u);
    EXPECT_FALSE(storage.set_incoming_transferred_if_same(2, a, 5));

    storage.set_outgoing_size(9, 1);
    EXPECT_TRUE(took_change(out)) << "the size setter publishes also for a missing id";
    storage.set_outgoing_size(1, 42);
    EXPECT_TRUE(took_change(out));
    EXPECT_EQ(out.get().at(0).second.size, 42u);

    storage.set_outgoing_speed(9, 1.5f);
    EXPECT_FALSE(took_change(out));
    storage.set_outgoing_speed(1, 1.5f);
    EXPECT_TRUE(took_change(out));
    EXPECT_EQ(out.get().at(0).second.mbytes_per_sec, 1.5f);

    const TaError full = TaError::other("disk full");
    EXPECT_EQ(storage.swap_incoming_error(9, full), full) << "a missing id hands the value back";
    EXPECT_FALSE(took_change(in));
    EXPECT_EQ(storage.swap_incoming_error(1, full), std::nullopt);
    EXPECT_TRUE(took_change(in));
    EXPECT_EQ(in.get().at(0).second.error, full);
    EXPECT_EQ(storage.swap_incoming_error(1, std::nullopt), full);
    EXPECT_EQ(storage.swap_outgoing_error(1, full), std::nullopt);
    EXPECT_TRUE(took_change(out));

    storage.remove_outgoing(9);
    EXPECT_FALSE(took_change(out));
    storage.remove_outgoing(1);
    EXPECT_TRUE(took_change(out));
    EXPECT_TRUE(storage.outgoing_by_id(1).empty());
}

// A write that leaves the record as it was publishes nothing: every subscriber would only copy
// and compare the whole list again. Each row writes a field's current value on both maps.
TEST_F(StorageTest, WritesThatChangeNothingPublishNothing) {
    const TaError full = TaError::other("disk full");
    const SyncRecord resume{*UtcTime::from_unix(5, 0), SyncAction::Resume};
    auto start = [&](auto file) {
        file.status = S::Progress;
        file.size = 42;
        file.transferred = 7;
        file.mbytes_per_sec = 1.5f;
        file.error = full;
        file.sync_record = resume;
        return file;
    };
    const IncomingFile in_record = start(incoming_file(7, "a"));
    const OutgoingFile out_record = start(outgoing_file(7, "a"));
    struct Row {
        const char* what;
        std::function<void(Storage&)> incoming;
        std::function<void(Storage&)> outgoing;
    };
    const std::vector<Row> rows = {
        {"size", [](Storage& s) { s.set_incoming_size(1, 42); },
         [](Storage& s) { s.set_outgoing_size(1, 42); }},
        {"transferred",
         [&](Storage& s) { EXPECT_TRUE(s.set_incoming_transferred_if_same(1, in_record, 7)); },
         [](Storage& s) { EXPECT_TRUE(s.set_outgoing_transferred(1, 7)); }},
        {"speed", [&](Storage& s) { s.set_incoming_speed_if_same(1, in_record, 1.5f); },
         [](Storage& s) { s.set_outgoing_speed(1, 1.5f); }},
        {"error", [&](Storage& s) { EXPECT_EQ(s.swap_incoming_error(1, full), full); },
         [&](Storage& s) { EXPECT_EQ(s.swap_outgoing_error(1, full), full); }},
        {"sync record",
         [&](Storage& s) {
             EXPECT_EQ(s.merge_incoming_sync_record(1, resume).outcome, SyncMerge::Outcome::Stored);
         },
         [&](Storage& s) {
             EXPECT_EQ(s.merge_outgoing_sync_record(1, resume).outcome, SyncMerge::Outcome::Stored);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        storage.restore_incoming({{1, in_record}});
        storage.restore_outgoing({{1, out_record}});
        auto in = storage.subscribe_incoming();
        auto out = storage.subscribe_outgoing();
        row.incoming(storage);
        row.outgoing(storage);
        EXPECT_FALSE(took_change(in));
        EXPECT_FALSE(took_change(out));
        EXPECT_EQ(storage.incoming_by_id(1).at(0).second, in_record);
        EXPECT_EQ(storage.outgoing_by_id(1).at(0).second, out_record);
    }
    // No speed and no error stay none without a publication either (a task's end writes both).
    storage.restore_outgoing({{1, outgoing_file(7, "a")}});
    auto out = storage.subscribe_outgoing();
    storage.set_outgoing_speed(1, std::nullopt);
    EXPECT_EQ(storage.swap_outgoing_error(1, std::nullopt), std::nullopt);
    EXPECT_FALSE(took_change(out));
}

// A change to one record's fields rewrites only that entry of the published list; what the
// followers see must still be the whole map in its order, also after records came and went
// and after a change that was not published (a file sent again from another place).
TEST_F(StorageTest, ThePublishedListIsTheMapAfterEveryChange) {
    OutgoingList start;
    for (RecordId id = 1; id <= 40; ++id)
        start.emplace_back(id, outgoing_file(7, std::to_string(id)));
    storage.restore_outgoing(start);
    auto out = storage.subscribe_outgoing();
    auto the_map = [&] {
        // A publication of the whole map, as a restore of nothing makes it.
        auto whole = storage.subscribe_outgoing();
        storage.restore_outgoing({});
        return whole.get();
    };

    storage.set_outgoing_size(3, 30);
    ASSERT_TRUE(storage.set_outgoing_state(5, S::Starting));
    storage.remove_outgoing(6);
    EXPECT_EQ(storage.add_outgoing(outgoing_file(8, "new")), 41u);
    (void)storage.swap_outgoing_error(41, TaError::other("gone"));
    (void)storage.merge_outgoing_sync_record(
        2, SyncRecord{*UtcTime::from_unix(9, 0), SyncAction::Complete});
    EXPECT_EQ(out.get(), the_map());

    // The new place is kept without a publication; the next one, for any record, carries it.
    OutgoingFile moved = outgoing_file(7, "9");
    moved.uri = Uri::from_path("/elsewhere/9");
    EXPECT_EQ(storage.add_outgoing(moved), 9u);
    out.mark_unchanged();
    storage.set_outgoing_speed(10, 2.5f);
    EXPECT_TRUE(took_change(out));
    const OutgoingList seen = out.get();
    const auto nine =
        std::find_if(seen.begin(), seen.end(), [](const auto& e) { return e.first == 9; });
    ASSERT_NE(nine, seen.end());
    EXPECT_EQ(nine->second.uri, moved.uri);
    EXPECT_EQ(seen, the_map());
}

// The published list is written over in place; once most of its records went, the storage
// they took goes back rather than staying with the list for good.
TEST_F(StorageTest, AListThatShrankGivesItsStorageBack) {
    OutgoingList many;
    std::vector<RecordId> ids;
    for (RecordId id = 1; id <= 1000; ++id) {
        many.emplace_back(id, outgoing_file(7, std::to_string(id)));
        if (id > 1) ids.push_back(id);
    }
    storage.restore_outgoing(many);
    auto out = storage.subscribe_outgoing();
    EXPECT_EQ(storage.remove_outgoing_if(ids, [](RecordId, const OutgoingFile&) { return true; }),
              999u);
    EXPECT_EQ(out.borrow()->size(), 1u);
    EXPECT_LT(out.borrow()->capacity(), 500u);
}

// A stopping task's last count is taken while a task still holds the record (Progress, or
// Stopping after a pause), never once it is free again and another task may own it.
TEST_F(StorageTest, ASettledCountIsTakenOnlyWhileATaskHoldsTheRecord) {
    for (S state : all_states) {
        SCOPED_TRACE(transfer_state_name(state));
        const bool held = state == S::Progress || state == S::Stopping;
        const IncomingFile record = incoming_file(7, "a", state);
        storage.restore_incoming({{1, record}});
        storage.restore_outgoing({{1, outgoing_file(7, "a", state)}});
        auto in = storage.subscribe_incoming();
        auto out = storage.subscribe_outgoing();
        storage.settle_incoming_transferred_if_same(1, record, 9);
        storage.settle_outgoing_transferred(1, 9);
        EXPECT_EQ(took_change(in), held);
        EXPECT_EQ(took_change(out), held);
        EXPECT_EQ(storage.incoming_by_id(1).at(0).second.transferred, held ? 9u : 0u);
        EXPECT_EQ(storage.outgoing_by_id(1).at(0).second.transferred, held ? 9u : 0u);
        // The same count again publishes nothing.
        storage.settle_incoming_transferred_if_same(1, record, 9);
        EXPECT_FALSE(took_change(in));
    }
    auto in = storage.subscribe_incoming();
    storage.settle_incoming_transferred_if_same(5, incoming_file(7, "a"), 9);
    EXPECT_FALSE(took_change(in)) << "a missing id";
}

// Which file a send's attempt opened is known only while the attempt holds the record: a drop
// of another file saved under the path is refused then. Once the record is Paused again, however
// it got there, the next attempt opens whatever the path names, and a drop of that file is its.
TEST_F(StorageTest, TheFileARunningSendOpenedGoesWithItsAttempt) {
    const FileIdentity opened{.device = 1, .inode = 10};
    const FileIdentity saved_since{.device = 1, .inode = 11};
    const TaError refused = TaError::user_friendly(std::string(running_send_text));
    const OutgoingFile record = outgoing_file(7, "a");
    struct Case {
        const char* name;
        std::function<void()> pause;
    };
    const Case cases[] = {
        {"its attempt ends", [&] { (void)storage.set_outgoing_state(1, S::Paused); }},
        {"a resume that waited puts Paused back",
         [&] {
             (void)storage.set_outgoing_state(1, S::Stopping);
             (void)storage.restore_outgoing_state(1, S::Paused);
         }},
        {"every transfer is paused", [&] { storage.set_all_outgoing_states(S::Paused); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage.restore_outgoing({{1, record}});
        storage.set_outgoing_sending_if_same(1, record, opened);
        EXPECT_EQ(storage.outgoing_by_id(1).at(0).second.sending, std::nullopt) << "no attempt";
        ASSERT_TRUE(storage.set_outgoing_state(1, S::Starting));
        storage.set_outgoing_sending_if_same(1, record, opened);

        auto other = storage.add_outgoing_unless_running(record, saved_since);
        ASSERT_FALSE(other.ok());
        EXPECT_EQ(other.error(), refused);
        auto same = storage.add_outgoing_unless_running(record, opened);
        ASSERT_TRUE(same.ok());
        EXPECT_TRUE(same->being_sent);
        EXPECT_EQ(same->id, 1u);

        c.pause();
        EXPECT_EQ(storage.outgoing_by_id(1).at(0).second.sending, std::nullopt);
        // The next attempt has claimed the record and not opened the file yet.
        ASSERT_TRUE(storage.set_outgoing_state(1, S::Starting));
        auto next = storage.add_outgoing_unless_running(record, saved_since);
        ASSERT_TRUE(next.ok()) << next.error();
        EXPECT_TRUE(next->being_sent);
    }
}

TEST_F(StorageTest, RestoredRecordCanBeClaimedAtOnce) {
    storage.restore_incoming({{4, incoming_file(7, "a")}});
    EXPECT_EQ(storage.set_incoming_state(4, S::Starting), S::Paused);
}

}  // namespace
}  // namespace tavirin::testing_storage
