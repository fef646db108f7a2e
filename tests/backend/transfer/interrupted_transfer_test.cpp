// Transfers that stop before the end and go on later: pause on either side, cancel, a lost
// connection; and partial files that cannot be resumed.

#include <gtest/gtest.h>

#include <atomic>

#include "api2/message_id.hpp"
#include "async/select.hpp"
#include "backend/core/other_file.hpp"
#include "backend/transfer/pool_file.hpp"
#include "backend/transfer/scripted_sender.hpp"
#include "backend/transfer/two_devices.hpp"
#include "core/vocabulary_conv.hpp"
#include "transfer/limits.hpp"
#include "transfer/task_message.hpp"
#include "transfer/transport.hpp"

namespace tavirin::transfer::testing {
namespace {

class Interrupted : public TwoDevices {
protected:
    // The store takes progress at most once a second: a stop is noticed only at a report that
    // comes more than a second after the task started.
    static void let_a_second_pass(std::chrono::steady_clock::time_point since) {
        ASSERT_TRUE(wait_until([&] {
            return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(1500);
        }));
    }

    void pause_sender(RecordId id) {
        (void)a->storage->merge_outgoing_sync_record(id, sync_record_now(SyncAction::Pause));
        ASSERT_TRUE(a->storage->set_outgoing_state(id, TransferState::Stopping));
    }
    void pause_receiver(const std::string& name) {
        const RecordId id = *incoming_id(name);
        (void)b->storage->merge_incoming_sync_record(id, sync_record_now(SyncAction::Pause));
        ASSERT_TRUE(b->storage->set_incoming_state(id, TransferState::Stopping));
    }

    // What an earlier attempt of a's transfer of `name` (`size` bytes) left at b: its first
    // `partial` bytes of the pattern `seed` under the partial name, and b's record of the
    // transfer, Paused with their count.
    void left_by_an_earlier_attempt(const std::string& name, std::uint64_t size,
                                    std::uint64_t partial, std::uint64_t seed) {
        write_pattern(b->partial(name), partial, seed);
        IncomingFile record;
        record.peer = a->id;
        record.name = name;
        record.size = size;
        record.transferred = partial;
        record.ts = UtcTime::now();
        (void)b->storage->get_or_insert_incoming(std::move(record));
    }

    // The offer of "second.bin" (`src`) right after the removal of b's record `removed`: its
    // bytes wait at the sender, and another record stands under the removed one's id (a run
    // never gives an id out twice, but a load may put a record under it; stand_in). The
    // sender's id.
    RecordId offer_taking_the_id(RecordId removed, const std::filesystem::path& src) {
        a->os->gate().allow(0);
        const RecordId second = add_outgoing("second.bin", src);
        start_send(second);
        EXPECT_TRUE(wait_until([&] {
            auto in = incoming("second.bin");
            return in && in->status == TransferState::Progress;
        }));
        stand_in.peer = a->id;
        stand_in.name = "stand-in.bin";
        stand_in.transferred = 3;
        b->storage->restore_incoming({{removed, stand_in}});
        return second;
    }
    IncomingFile stand_in;

    // Sends `id` (file `name`) and sees it refused "already exists" on both sides before b sent
    // any FilePos.
    void expect_refused_before_any_byte(RecordId id, const std::string& name) {
        auto tap = b->record.outgoing.subscribe();
        start_send(id);
        ASSERT_TRUE(wait_until(
            [&] { return settled(id, name) && (outgoing(id)->error || completed(id, name)); }));
        EXPECT_EQ(outgoing(id)->error, TaError::user_friendly("already exists"));
        EXPECT_EQ(incoming(name)->error, TaError::user_friendly("already exists"));
        EXPECT_NE(outgoing(id)->sync_record.action, SyncAction::Complete);
        EXPECT_EQ(positions(tap), std::vector<std::uint64_t>{});
    }

    // The FilePos values that b has sent since `tap` subscribed.
    static std::vector<std::uint64_t> positions(async::Broadcast<Msg>::Receiver& tap) {
        std::vector<std::uint64_t> found;
        for (auto r = tap.try_recv(); r.ok(); r = tap.try_recv())
            if (r->has_send_task_msg() && r->send_task_msg().has_file_pos())
                found.push_back(r->send_task_msg().file_pos());
        return found;
    }

    // Resumes the record and checks that the file completes from `partial` bytes on.
    void resume_and_complete(RecordId id, const std::string& name, const std::filesystem::path& src,
                             std::uint64_t partial) {
        auto tap = b->record.outgoing.subscribe();
        a->os->gate().open();
        add_outgoing(name, src);
        start_send(id);
        ASSERT_TRUE(wait_until([&] { return completed(id, name); }));
        EXPECT_EQ(positions(tap), std::vector<std::uint64_t>{partial});
        EXPECT_EQ(hash_of(b->downloads() / name), hash_of(src));
        EXPECT_FALSE(std::filesystem::exists(b->partial(name)));
        EXPECT_EQ(outgoing(id)->error, std::nullopt);
        EXPECT_EQ(incoming(name)->error, std::nullopt);
    }

    // Left off in order: both records Paused without error and not complete, the partial file
    // holding what arrived, the receiver's record showing exactly that and the sender's record
    // what it counted as sent (a chunk counts once the read of the next one is in as well, so
    // the sender may be one chunk short).
    void expect_left_off(RecordId id, const std::string& name, std::uint64_t at_least) {
        ASSERT_TRUE(wait_until([&] { return settled(id, name); }));
        auto out = *outgoing(id);
        auto in = *incoming(name);
        EXPECT_EQ(out.error, std::nullopt);
        EXPECT_EQ(in.error, std::nullopt);
        EXPECT_NE(out.sync_record.action, SyncAction::Complete);
        EXPECT_NE(in.sync_record.action, SyncAction::Complete);
        EXPECT_FALSE(std::filesystem::exists(b->downloads() / name));
        const std::uint64_t partial = file_len(b->partial(name));
        EXPECT_GE(partial, at_least);
        EXPECT_LT(partial, *in.size);
        EXPECT_EQ(in.transferred, partial);
        EXPECT_LE(in.transferred, out.transferred + chunk_size);
        EXPECT_LE(out.transferred, *in.size);
    }
};

TEST_F(Interrupted, PauseOnTheSenderStopsBothAndResumeContinues) {
    const auto src = source("p.bin", 24 * MiB + 5);
    const RecordId id = add_outgoing("p.bin", src);
    a->os->gate().allow(3 * MiB);
    const auto started = std::chrono::steady_clock::now();
    start_send(id);
    ASSERT_TRUE(wait_until([&] { return file_len(b->partial("p.bin")) >= 3 * MiB; }));
    pause_sender(id);
    let_a_second_pass(started);
    a->os->gate().open();
    expect_left_off(id, "p.bin", 3 * MiB);
    // The receiver took everything the sender sent before it closed: both show one count.
    EXPECT_EQ(outgoing(id)->transferred, incoming("p.bin")->transferred);
    resume_and_complete(id, "p.bin", src, file_len(b->partial("p.bin")));
}

TEST_F(Interrupted, PauseOnTheReceiverStopsBothAndResumeContinues) {
    const auto src = source("r.bin", 24 * MiB + 5);
    const RecordId id = add_outgoing("r.bin", src);
    a->os->gate().allow(3 * MiB);
    const auto started = std::chrono::steady_clock::now();
    start_send(id);
    ASSERT_TRUE(wait_until([&] { return file_len(b->partial("r.bin")) >= 3 * MiB; }));
    pause_receiver("r.bin");
    let_a_second_pass(started);
    a->os->gate().allow(6 * MiB);
    expect_left_off(id, "r.bin", 3 * MiB);
    resume_and_complete(id, "r.bin", src, file_len(b->partial("r.bin")));
}

TEST_F(Interrupted, ReceiverPauseIsSeenWhileTheSenderIsSilentInAChunk) {
    const auto src = source("m.bin", 4 * MiB);
    const RecordId id = add_outgoing("m.bin", src);
    // The sender sends half a chunk and then holds: no chunk completes, no report is due.
    a->os->gate().allow(MiB / 2);
    start_send(id);
    ASSERT_TRUE(wait_until([&] {
        auto in = incoming("m.bin");
        return in && in->status == TransferState::Progress;
    }));
    pause_receiver("m.bin");
    // Both sides settle with the gate still closed: the receiver did not wait for the chunk.
    expect_left_off(id, "m.bin", 0);
    resume_and_complete(id, "m.bin", src, file_len(b->partial("m.bin")));
}

TEST_F(Interrupted, ReceiverCancelEndsTheSenderWithoutError) {
    const auto src = source("c.bin", 24 * MiB);
    const RecordId id = add_outgoing("c.bin", src);
    a->os->gate().allow(2 * MiB);
    const auto started = std::chrono::steady_clock::now();
    start_send(id);
    ASSERT_TRUE(wait_until([&] { return file_len(b->partial("c.bin")) >= 2 * MiB; }));
    b->storage->remove_incoming(*incoming_id("c.bin"));
    let_a_second_pass(started);
    a->os->gate().allow(4 * MiB);
    ASSERT_TRUE(wait_until([&] { return outgoing(id)->status == TransferState::Paused; }));
    EXPECT_EQ(outgoing(id)->error, std::nullopt);
    EXPECT_NE(outgoing(id)->sync_record.action, SyncAction::Complete);
    EXPECT_FALSE(incoming("c.bin"));
    EXPECT_FALSE(std::filesystem::exists(b->downloads() / "c.bin"));
}

TEST_F(Interrupted, ConnectionLostInAChunkLeavesAPartialToResumeFrom) {
    const auto src = source("l.bin", 12 * MiB + 77);
    const RecordId id = add_outgoing("l.bin", src);
    // The sender holds in the middle of the fourth chunk.
    a->os->gate().allow(3 * MiB + MiB / 2);
    start_send(id);
    ASSERT_TRUE(wait_until([&] { return file_len(b->partial("l.bin")) >= 3 * MiB; }));
    disconnect();
    expect_left_off(id, "l.bin", 3 * MiB);
    connect();
    resume_and_complete(id, "l.bin", src, file_len(b->partial("l.bin")));
}

// The exchange ends while the receiver gives the file its own name (the connection goes, or
// the sender's SendFail wins): the rename still happens, the receiver records the transfer
// Complete and no error, and when the sender's resumer takes the transfer up again the
// receiver's newer Complete ends it Complete on that side too, with the file left as it was.
// When the sender's user resumed it anew meanwhile, that Resume is newer: the receiver then
// compares the file its own commit wrote (its length is the FilePos) and ends it Complete. So it
// does when the sender comes back only after the receiver's finished record went: the file its
// commit wrote for that sender is known to it for the whole run.
TEST_F(Interrupted, AnExchangeEndedDuringTheRenameStillCompletesOnBothSides) {
    struct Case {
        const char* name;
        bool send_fail;  // else the connection goes
        bool resumed;    // the sender's record takes a Resume newer than the receiver's Complete
        bool gone;       // the receiver's record went (as finished ones do) before the sender came
    };
    const Case cases[] = {{"lost.bin", false, false, false},
                          {"failed.bin", true, false, false},
                          {"resumed.bin", false, true, false},
                          {"gone.bin", false, false, true}};
    b->os->hold_renames();
    int renames = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto src = source(c.name, 2 * MiB + 9);
        const RecordId id = add_outgoing(c.name, src);
        auto requests = b->record.tap();
        start_send(id);
        ASSERT_TRUE(wait_until([&] { return b->os->renames().entered() == renames + 1; }));
        ++renames;
        if (c.send_fail) {
            std::optional<TransferId> task_id;
            for (auto r = requests.try_recv(); r.ok() && !task_id; r = requests.try_recv())
                if (r->has_send_task_req()) task_id = id_from_proto(r->send_task_req().task_id());
            ASSERT_TRUE(task_id);
            arrives(*b,
                    task_envelope(*task_id, send_fail_msg(TaError::other("the sender gave up"))));
        } else {
            disconnect();
            ASSERT_TRUE(wait_until([&] { return outgoing(id)->status == TransferState::Paused; }));
        }
        b->os->renames().release_oldest();
        const auto final_file = b->downloads() / c.name;
        ASSERT_TRUE(wait_until([&] {
            auto in = incoming(c.name);
            return std::filesystem::exists(final_file) && in && in->status == TransferState::Paused;
        }));
        EXPECT_EQ(incoming(c.name)->sync_record.action, SyncAction::Complete);
        EXPECT_EQ(incoming(c.name)->error, std::nullopt);
        const auto written = std::filesystem::last_write_time(final_file);
        if (c.send_fail) {
            // Nothing answers the sender's Hash now: it waits until the connection goes.
            disconnect();
            ASSERT_TRUE(wait_until([&] { return outgoing(id)->status == TransferState::Paused; }));
        }

        if (c.gone) b->storage->remove_incoming(*incoming_id(c.name));

        // As the resumer: the record as it stands.
        connect();
        if (c.resumed) (void)add_outgoing(c.name, src);
        auto tap = b->record.outgoing.subscribe();
        start_send(id);
        ASSERT_TRUE(wait_until(
            [&] { return settled(id, c.name) && (outgoing(id)->error || completed(id, c.name)); }));
        EXPECT_TRUE(completed(id, c.name));
        EXPECT_EQ(positions(tap), c.resumed || c.gone ? std::vector<std::uint64_t>{2 * MiB + 9}
                                                      : std::vector<std::uint64_t>{});
        EXPECT_EQ(outgoing(id)->error, std::nullopt);
        EXPECT_EQ(incoming(c.name)->error, std::nullopt);
        EXPECT_EQ(hash_of(final_file), hash_of(src));
        EXPECT_EQ(std::filesystem::last_write_time(final_file), written);
        EXPECT_FALSE(std::filesystem::exists(b->partial(c.name)));
    }
}

// A file of the transfer's name and size is already in the downloads folder when an attempt
// starts: the receiver refuses it "already exists" before any byte flows, without a FilePos and
// without opening it, whatever it holds; also when the name is a link to such a file outside
// the folder, and when the record says Complete but no commit of this run wrote the file (a
// record loaded from the user data, or a Complete a peer sent). Only a file that the
// transfer's own commit wrote is compared (the rename race above).
TEST_F(Interrupted, AFileOfTheNameAndSizeIsRefusedAndNeverOpened) {
    struct Case {
        const char* name;
        std::uint64_t seed;    // of the file already there; the source's is 7
        bool complete_record;  // the receiver holds a Complete record, older than the sender's
                               // Resume
        bool link;             // the name links to the file, which lies outside the folder
    };
    const Case cases[] = {
        {"same.bin", 7, false, false},
        {"complete.bin", 7, true, false},
        {"other.bin", 8, false, false},
        {"link.bin", 7, false, true},
    };
    std::atomic<int> opened{0};
    b->os->wrap_files_for_read([&opened](std::unique_ptr<OsFile> file) {
        ++opened;
        return file;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto src = source(c.name, 2 * MiB + 3);
        const auto there = c.link ? b->os->root() / c.name : b->downloads() / c.name;
        write_pattern(there, 2 * MiB + 3, c.seed);
        if (c.link) std::filesystem::create_symlink(there, b->downloads() / c.name);
        write_pattern(b->partial(c.name), MiB, 7);
        const auto written = std::filesystem::last_write_time(there);
        const auto before = hash_of(there);
        if (c.complete_record) {
            IncomingFile done;
            done.peer = a->id;
            done.name = c.name;
            done.size = 2 * MiB + 3;
            done.sync_record = sync_record_now(SyncAction::Complete);
            done.ts = UtcTime::now();
            (void)b->storage->get_or_insert_incoming(done);
        }
        const RecordId id = add_outgoing(c.name, src);
        ASSERT_NO_FATAL_FAILURE(expect_refused_before_any_byte(id, c.name));
        EXPECT_EQ(hash_of(there), before);
        EXPECT_EQ(std::filesystem::last_write_time(there), written);
        EXPECT_EQ(std::filesystem::is_symlink(b->downloads() / c.name), c.link);
        EXPECT_FALSE(std::filesystem::exists(b->partial(c.name)));
    }
    EXPECT_EQ(opened, 0);
}

// The transfer's own commit wrote the file, and then the user put another file of the same
// length under its name (written over, replaced, or another downloads folder chosen that holds
// one). The sender's next attempt, a Resume newer than the receiver's Complete whose hash is the
// right guess of the user's bytes, is refused "already exists" before any byte flows: no
// FilePos, and nothing of that file is read.
TEST_F(Interrupted, AFileItsCommitDidNotWriteIsRefusedUnread) {
    std::atomic<int> reads{0};
    b->os->wrap_files_for_read([&reads](std::unique_ptr<OsFile> file) {
        return test_support::hold_reads(std::move(file), test_support::CountReads{&reads});
    });
    const std::uint64_t size = 2 * MiB + 3;
    write_pattern(a->os->root() / "users-bytes", size, 8);
    const std::string users_bytes = test_support::read_file(a->os->root() / "users-bytes");
    for (const auto& c : fakes::other_file_cases) {
        SCOPED_TRACE(c.name);
        b->os->set_downloads(nullptr);
        const auto src = source(c.name, size);
        const RecordId id = add_outgoing(c.name, src);
        start_send(id);
        ASSERT_TRUE(wait_until([&] { return completed(id, c.name); }));
        const auto there = fakes::put_other_file(*b->os, c.name, users_bytes, c.how);
        ASSERT_FALSE(there.empty());
        const auto written = std::filesystem::last_write_time(there);
        write_pattern(src, size, 8);

        (void)add_outgoing(c.name, src);
        ASSERT_NO_FATAL_FAILURE(expect_refused_before_any_byte(id, c.name));
        EXPECT_EQ(hash_of(there), hash_of(src));
        EXPECT_EQ(std::filesystem::last_write_time(there), written);
    }
    EXPECT_EQ(reads, 0);
}

// The user removes a record while its attempt waits for the sender's transport, and the next
// offer takes its id. The removed record's attempt then ends with the sender's SendFail: it
// writes nothing on the new record (neither its count, its state nor its error), and the new
// transfer goes on to its end with its own count alone.
TEST_F(Interrupted, AnEndingAttemptWritesOnlyToTheRecordItBeganWith) {
    left_by_an_earlier_attempt("first.bin", MiB, 12'345, 7);
    ScriptedSender first(link(*a, *b));
    auto begin = [&]() -> asio::awaitable<std::optional<TaskMsg>> {
        const bool offered = co_await first.offer("first.bin");
        if (!offered) co_return std::nullopt;
        first.send(file_size_msg(MiB));
        co_return co_await first.next();
    };
    auto began = async::block_on(rt(), async::with_timeout(std::chrono::seconds(60), begin()));
    ASSERT_TRUE(began.ok() && began->has_value());
    const std::optional<TaskMsg> pos = **began;
    ASSERT_TRUE(pos && pos->has_file_pos()) << debug_read(pos);
    EXPECT_EQ(pos->file_pos(), 12'345u);
    const RecordId removed = *incoming_id("first.bin");
    b->storage->remove_incoming(removed);
    const auto src = source("second.bin", 3 * MiB);
    const RecordId second = offer_taking_the_id(removed, src);
    ASSERT_FALSE(HasFailure());

    first.send(send_fail_msg(TaError::other("the sender gave up")));
    // The first attempt lets go of its partial file as it ends.
    ASSERT_TRUE(
        wait_until([&] { return b->storage->partial_receives().claim("first.bin").has_value(); }));
    a->os->gate().open();
    ASSERT_TRUE(wait_until([&] {
        return settled(second, "second.bin") &&
               (outgoing(second)->error || incoming("second.bin")->error ||
                completed(second, "second.bin"));
    }));
    EXPECT_TRUE(completed(second, "second.bin"));
    EXPECT_EQ(incoming("second.bin")->error, std::nullopt);
    EXPECT_EQ(outgoing(second)->error, std::nullopt);
    EXPECT_EQ(incoming("second.bin")->transferred, 3 * MiB);
    EXPECT_EQ(file_len(b->partial("first.bin")), 12'345u);
    EXPECT_EQ(b->storage->incoming_by_id(removed), (IncomingList{{removed, stand_in}}));
}

// The user removes a record while its file takes its name, and the next offer gets the
// record's id: the late commit completes no other record, and the new transfer goes on to its
// end.
TEST_F(Interrupted, ARemovedRecordsCommitCompletesNoOtherRecord) {
    b->os->hold_renames();
    const auto first_src = source("first.bin", 2 * MiB + 1);
    const RecordId first = add_outgoing("first.bin", first_src);
    start_send(first);
    ASSERT_TRUE(wait_until([&] { return b->os->renames().entered() == 1; }));
    const RecordId removed = *incoming_id("first.bin");
    b->storage->remove_incoming(removed);
    const auto second_src = source("second.bin", 3 * MiB);
    const RecordId second = offer_taking_the_id(removed, second_src);
    ASSERT_FALSE(HasFailure());

    b->os->renames().open();
    // The first file's RecvOk comes after its commit ended.
    ASSERT_TRUE(
        wait_until([&] { return outgoing(first)->sync_record.action == SyncAction::Complete; }));
    EXPECT_TRUE(std::filesystem::exists(b->downloads() / "first.bin"));
    EXPECT_FALSE(incoming("first.bin"));
    EXPECT_NE(incoming("second.bin")->sync_record.action, SyncAction::Complete);

    a->os->gate().open();
    // The first attempt's own end writes nothing on the new record: its transfer goes on.
    ASSERT_TRUE(wait_until([&] {
        return settled(second, "second.bin") &&
               (outgoing(second)->error || completed(second, "second.bin"));
    }));
    EXPECT_TRUE(completed(second, "second.bin"));
    EXPECT_EQ(outgoing(second)->error, std::nullopt);
    EXPECT_EQ(hash_of(b->downloads() / "second.bin"), hash_of(second_src));
    EXPECT_EQ(incoming("second.bin")->transferred, 3 * MiB);
    EXPECT_EQ(b->storage->incoming_by_id(removed), (IncomingList{{removed, stand_in}}));
}

TEST_F(Interrupted, PartialLongerThanTheSourceStartsAgainFromZero) {
    // What is left of an earlier, longer version of the file.
    left_by_an_earlier_attempt("s.bin", 6 * MiB, 5 * MiB, 99);
    const auto src = source("s.bin", 2 * MiB + 3);
    const RecordId id = add_outgoing("s.bin", src);
    auto tap = b->record.outgoing.subscribe();
    start_send(id);
    ASSERT_TRUE(wait_until([&] { return completed(id, "s.bin"); }));
    EXPECT_EQ(positions(tap), std::vector<std::uint64_t>{0});
    EXPECT_EQ(hash_of(b->downloads() / "s.bin"), hash_of(src));
}

TEST_F(Interrupted, HashMismatchRemovesThePartialAndTheNextAttemptSucceeds) {
    // A partial file whose bytes are not the source's.
    left_by_an_earlier_attempt("h.bin", 3 * MiB, MiB, 99);
    const auto src = source("h.bin", 3 * MiB);
    const RecordId id = add_outgoing("h.bin", src);
    start_send(id);
    ASSERT_TRUE(wait_until([&] { return settled(id, "h.bin") && outgoing(id)->error; }));
    const TaError mismatch = TaError::user_friendly("hashes didn't match");
    EXPECT_EQ(incoming("h.bin")->error, mismatch);
    EXPECT_EQ(outgoing(id)->error, mismatch);
    EXPECT_FALSE(std::filesystem::exists(b->partial("h.bin")));
    EXPECT_FALSE(std::filesystem::exists(b->downloads() / "h.bin"));
    resume_and_complete(id, "h.bin", src, 0);
}

TEST_F(Interrupted, NameClashNeverOverwrites) {
    // A fresh transfer whose name is taken ends before any partial file is made.
    {
        std::ofstream(b->downloads() / "taken.txt") << "mine";
        const auto src = source("taken.txt", 1000);
        const RecordId id = add_outgoing("taken.txt", src);
        start_send(id);
        ASSERT_TRUE(wait_until([&] { return settled(id, "taken.txt") && outgoing(id)->error; }));
        EXPECT_EQ(outgoing(id)->error, TaError::user_friendly("already exists"));
        EXPECT_EQ(incoming("taken.txt")->error, TaError::user_friendly("already exists"));
        EXPECT_FALSE(std::filesystem::exists(b->partial("taken.txt")));
        EXPECT_EQ(file_len(b->downloads() / "taken.txt"), 4u);
    }
    // A resumed transfer whose name was taken meanwhile is refused the same way before a byte
    // flows, and the partial file of its earlier attempt, which could never be committed, goes.
    {
        IncomingFile known;
        known.peer = a->id;
        known.name = "late.txt";
        known.ts = UtcTime::now();
        auto [in_id, copy] = b->storage->get_or_insert_incoming(known);
        b->storage->set_incoming_size(in_id, 3 * MiB);
        std::ofstream(b->downloads() / "late.txt") << "mine";
        write_pattern(b->partial("late.txt"), MiB, 7);
        const auto src = source("late.txt", 3 * MiB);
        const RecordId id = add_outgoing("late.txt", src);
        auto tap = b->record.outgoing.subscribe();
        start_send(id);
        ASSERT_TRUE(wait_until([&] { return settled(id, "late.txt") && outgoing(id)->error; }));
        EXPECT_EQ(outgoing(id)->error, TaError::user_friendly("already exists"));
        EXPECT_EQ(incoming("late.txt")->error, TaError::user_friendly("already exists"));
        EXPECT_EQ(positions(tap), std::vector<std::uint64_t>{});
        EXPECT_EQ(file_len(b->downloads() / "late.txt"), 4u);
        EXPECT_FALSE(std::filesystem::exists(b->partial("late.txt")));
    }
}

// A peer's file named as the partial file of another name would be taken up by that name's next
// receive, cut and renamed away: such a name is refused before anything is stored, in both
// forms, and the other name's file then arrives beside nothing of it.
TEST_F(Interrupted, ANameOfAPartialFilesFormIsRefused) {
    for (const std::string& other : {std::string("foo.txt"), std::string(240, 'n') + ".bin"}) {
        const std::string name = partial_file_name(other);
        SCOPED_TRACE(name);
        const RecordId id = add_outgoing(name, source(name, 1000, 8));
        start_send(id);
        ASSERT_TRUE(wait_until([&] {
            auto out = outgoing(id);
            return out && out->status == TransferState::Paused &&
                   (out->error || out->sync_record.action == SyncAction::Complete);
        }));
        EXPECT_EQ(outgoing(id)->error, TaError::user_friendly("invalid file name"));
        EXPECT_FALSE(incoming(name));
        EXPECT_FALSE(std::filesystem::exists(b->downloads() / name));

        const auto src = source(other, 1000);
        const RecordId next = add_outgoing(other, src);
        start_send(next);
        ASSERT_TRUE(wait_until([&] { return completed(next, other); }));
        EXPECT_EQ(hash_of(b->downloads() / other), hash_of(src));
    }
}

// A source that grew after its size went out: the sender stops before its first byte past the
// announced size and counts none of them, the receiver keeps only what fits, and both records
// carry the sender's refusal, whichever side's message or close the other sees first.
TEST_F(Interrupted, NothingPastTheAnnouncedSize) {
    const auto src = source("grow.bin", 2 * MiB + 5);
    const RecordId id = add_outgoing("grow.bin", src);
    a->os->gate().allow(0);
    start_send(id);
    ASSERT_TRUE(wait_until([&] {
        auto in = incoming("grow.bin");
        return in && in->status == TransferState::Progress;
    }));
    write_pattern(a->os->root() / "files" / "more.bin", 3 * MiB, 3);
    {
        std::ofstream out(src, std::ios::binary | std::ios::app);
        std::ifstream more(a->os->root() / "files" / "more.bin", std::ios::binary);
        out << more.rdbuf();
    }
    a->os->gate().open();
    ASSERT_TRUE(wait_until([&] { return settled(id, "grow.bin") && outgoing(id)->error; }));
    const TaError refused = TaError::other("more bytes than announced");
    EXPECT_EQ(incoming("grow.bin")->error, refused);
    EXPECT_EQ(outgoing(id)->error, refused);
    EXPECT_EQ(incoming("grow.bin")->size, 2 * MiB + 5);
    EXPECT_LE(incoming("grow.bin")->transferred, 2 * MiB + 5);
    EXPECT_LE(outgoing(id)->transferred, 2 * MiB + 5);
    EXPECT_LE(file_len(b->partial("grow.bin")), 2 * MiB + 5);
    EXPECT_FALSE(std::filesystem::exists(b->downloads() / "grow.bin"));
    EXPECT_NE(incoming("grow.bin")->sync_record.action, SyncAction::Complete);
}

// A sender that goes on past the size it announced (this system's own stops there): the
// receiver ends the receive at the first chunk that would pass the size, keeps only what fits,
// commits nothing and answers with RecvFail.
TEST_F(Interrupted, TheReceiverTakesNothingPastTheAnnouncedSize) {
    const std::uint64_t announced = 2 * MiB + 5;
    const TransferId task_id = new_transfer_id();
    auto peer = link(*a, *b);
    auto send_too_much = [&]() -> asio::awaitable<std::optional<TaskMsg>> {
        auto replies = peer->subscribe([](const Msg&) { return true; });
        auto next_of_task = [&]() -> asio::awaitable<std::optional<TaskMsg>> {
            for (;;) {
                auto msg = co_await replies.recv();
                if (!msg) co_return std::nullopt;
                if (is_task_msg_of(*msg, task_id)) co_return msg->send_task_msg();
            }
        };
        ::api2::Msg request;
        request.set_id(api2::next_message_id());
        auto* req = request.mutable_send_task_req();
        *req->mutable_task_id() = id_to_proto(task_id);
        req->set_file_name("grow.bin");
        *req->mutable_sync_record() = sync_record_to_proto(sync_record_now(SyncAction::Resume));
        peer->publish(request);
        // The receiving task listens once the answer is out.
        for (;;) {
            auto reply = co_await replies.recv();
            if (!reply) co_return std::nullopt;
            if (reply->id() == request.id() && reply->has_send_task_rep()) break;
        }
        peer->publish(task_envelope(task_id, file_size_msg(announced)));
        auto pos = co_await next_of_task();
        if (!pos || !pos->has_file_pos() || pos->file_pos() != 0) co_return pos;
        auto dialled = co_await dial(b->address, peer_port, nullptr);
        if (!dialled) co_return std::nullopt;
        const TransferId transport_id = new_transfer_id();
        if (!co_await greet_transport(*dialled, a->id, transport_id)) co_return std::nullopt;
        peer->publish(task_envelope(task_id, use_transport_msg(transport_id)));
        {
            // Five chunks, as many as the socket takes before the receiver lets go of it.
            Stream transport = std::move(*dialled);
            const std::vector<std::byte> chunk(chunk_size, std::byte{7});
            for (int i = 0; i < 5; ++i)
                if (co_await transport.writer.write_all(asio::buffer(chunk))) break;
        }
        // A receiver that took it all would answer this with RecvOk.
        peer->publish(task_envelope(task_id, send_ok_msg()));
        co_return co_await next_of_task();
    };
    // Bounded: a receiver that waits for more must fail the test, not hang it.
    auto ran =
        async::block_on(rt(), async::with_timeout(std::chrono::seconds(60), send_too_much()));
    ASSERT_TRUE(ran.ok() && ran->has_value());
    const std::optional<TaskMsg> answer = **ran;
    ASSERT_TRUE(answer && answer->has_recv_fail()) << debug_read(answer);
    const TaError refused = TaError::other("more bytes than announced");
    EXPECT_EQ(error_from_proto(answer->recv_fail()), refused);
    ASSERT_TRUE(wait_until([&] {
        auto in = incoming("grow.bin");
        return in && in->status == TransferState::Paused && in->error;
    }));
    EXPECT_EQ(incoming("grow.bin")->error, refused);
    EXPECT_EQ(incoming("grow.bin")->size, announced);
    EXPECT_LE(incoming("grow.bin")->transferred, announced);
    EXPECT_LE(file_len(b->partial("grow.bin")), announced);
    EXPECT_FALSE(std::filesystem::exists(b->downloads() / "grow.bin"));
    EXPECT_NE(incoming("grow.bin")->sync_record.action, SyncAction::Complete);
}

// Names up to the file system's 255 bytes arrive, also where the plain partial name would be
// too long, and a later attempt resumes from the partial file of an earlier one.
TEST_F(Interrupted, NamesUpToTheLimitArriveAndResume) {
    for (std::size_t length : {218u, 219u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".bin";
        const auto src = source(name, 3 * MiB + 1);
        left_by_an_earlier_attempt(name, 3 * MiB + 1, MiB, 7);
        const RecordId id = add_outgoing(name, src);
        resume_and_complete(id, name, src, MiB);
    }
}

// The receiver's file calls run as jobs on the blocking pool, and the test holds one of them.
class InterruptedInAJob : public Interrupted {
protected:
    InterruptedInAJob() {
        b->os->wrap_files_in_downloads([hold = hold](std::unique_ptr<OsFile> inner) {
            return std::unique_ptr<OsFile>(std::make_unique<PoolOsFile>(std::move(inner), hold));
        });
    }
    // A job still held would keep the pool from ending.
    ~InterruptedInAJob() override { hold->release(); }

    std::shared_ptr<JobHold> hold = std::make_shared<JobHold>();
};

TEST_F(InterruptedInAJob, PauseWhileTheReceiverHashesItsPartialEndsAsAPause) {
    const auto src = source("q.bin", 5 * MiB + 3);
    // What an earlier attempt left: the first 3 MiB, hashed in three blocks.
    left_by_an_earlier_attempt("q.bin", 5 * MiB + 3, 3 * MiB, 7);
    const RecordId id = add_outgoing("q.bin", src);
    hold->hold(JobHold::Kind::read, 2);
    start_send(id);
    ASSERT_TRUE(wait_until([&] { return hold->holding(); }));
    pause_receiver("q.bin");
    hold->release();
    expect_left_off(id, "q.bin", 3 * MiB);
    EXPECT_EQ(file_len(b->partial("q.bin")), 3 * MiB);
    resume_and_complete(id, "q.bin", src, 3 * MiB);
}

TEST_F(InterruptedInAJob, AWriteLeftRunningLandsBeforeEitherSideLetsGo) {
    const auto src = source("w.bin", 4 * MiB + 5);
    const RecordId id = add_outgoing("w.bin", src);
    // The chunk at 1 MiB is on the pool when the pause ends the receive.
    hold->hold(JobHold::Kind::write, 2);
    start_send(id);
    ASSERT_TRUE(wait_until([&] { return hold->holding(); }));
    pause_receiver("w.bin");
    ASSERT_TRUE(wait_until([&] { return settled(id, "w.bin"); }));
    EXPECT_FALSE(hold->holding());
    EXPECT_EQ(file_len(b->partial("w.bin")), 2 * MiB);
    EXPECT_TRUE(b->storage->partial_receives().claim("w.bin").has_value());
    // The next attempt measures the file with that chunk in it.
    resume_and_complete(id, "w.bin", src, 2 * MiB);
}

TEST_F(InterruptedInAJob, BytesBeyondTheStartDoNotMoveTheNewOnes) {
    const auto src = source("b.bin", 4 * MiB + 5);
    left_by_an_earlier_attempt("b.bin", 4 * MiB + 5, 2 * MiB, 7);
    const RecordId id = add_outgoing("b.bin", src);
    // Bytes that land after the receiver measured its partial file and before it hashes it.
    const auto partial = b->partial("b.bin");
    hold->act(JobHold::Kind::read, 1, [partial] {
        std::ofstream(partial, std::ios::binary | std::ios::app) << std::string(300'000, 'x');
    });
    resume_and_complete(id, "b.bin", src, 2 * MiB);
}

}  // namespace
}  // namespace tavirin::transfer::testing
