// The answers of the two transfer request handlers, seen on the receiving device's outgoing
// broadcast.

#include <gtest/gtest.h>

#include "backend/transfer/two_devices.hpp"
#include "core/vocabulary_conv.hpp"
#include "support/heap_in_use.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer::testing {
namespace {

class Handlers : public TwoDevices {
protected:
    explicit Handlers(ReceiveLimits limits = {}) : TwoDevices(limits) {}

    // b's answer to `request`, injected as if it came from a; none when b answers nothing
    // (a probe that the same handler answers with an error, sent after it, is answered first).
    std::optional<Msg> ask_b(Msg request) {
        auto answers = b->record.outgoing.subscribe();
        const std::uint64_t id = ++next_id_;
        request.set_id(id);
        arrives(*b, request);
        Msg probe = request.has_send_task_req() ? send_task_req("..", at(1))
                                                : recv_task_req("no such file", at(1));
        probe.set_id(++next_id_);
        arrives(*b, probe);
        std::optional<Msg> found;
        EXPECT_TRUE(wait_until([&] {
            for (auto r = answers.try_recv(); r.ok(); r = answers.try_recv()) {
                if (r->id() == id && !found) found = *r;
                if (r->id() == probe.id()) return true;
            }
            return false;
        }));
        return found;
    }

    static SyncRecord at(std::int64_t millis, SyncAction action = SyncAction::Resume) {
        return SyncRecord{millis_to_utc(millis).value(), action};
    }
    static Msg send_task_req(const std::string& name, SyncRecord record,
                             TransferId task = new_transfer_id()) {
        Msg msg;
        auto* req = msg.mutable_send_task_req();
        *req->mutable_task_id() = id_to_proto(task);
        req->set_file_name(name);
        *req->mutable_sync_record() = sync_record_to_proto(record);
        return msg;
    }
    static Msg recv_task_req(const std::string& name, SyncRecord record) {
        Msg msg;
        msg.mutable_recv_task_req()->set_file_name(name);
        *msg.mutable_recv_task_req()->mutable_sync_record() = sync_record_to_proto(record);
        return msg;
    }

    std::uint64_t next_id_ = 1000;
};

TEST_F(Handlers, PeerNamesBecomeOnePlainComponent) {
    struct Case {
        std::string sent;
        std::string stored;  // empty: refused
    };
    const Case cases[] = {
        {"dir/sub/a.txt", "a.txt"},
        {"dir\\b.txt", "b.txt"},
        {"C:c.txt", "c.txt"},
        {"C:\\x\\d.txt", "d.txt"},
        {"../../e.txt", "e.txt"},
        {"..", ""},
        {"x/", ""},
        {"a:b", "b"},
        {"/", ""},
        {"ab:c", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        auto answer = ask_b(send_task_req(c.sent, at(5000)));
        ASSERT_TRUE(answer);
        if (c.stored.empty()) {
            ASSERT_TRUE(answer->has_error());
            EXPECT_EQ(error_from_proto(answer->error()),
                      TaError::user_friendly("invalid file name"));
        } else {
            EXPECT_TRUE(answer->has_send_task_rep()) << answer->DebugString();
            EXPECT_FALSE(answer->send_task_rep().has_newer_sync_record());
            EXPECT_TRUE(incoming(c.stored));
        }
    }
    EXPECT_EQ(b->storage->subscribe_incoming().get().size(), 6u);
    // No file can have a name over 255 bytes; 255 itself is fine.
    auto too_long = ask_b(send_task_req("dir/" + std::string(256, 'l'), at(5000)));
    ASSERT_TRUE(too_long && too_long->has_error());
    EXPECT_EQ(error_from_proto(too_long->error()), TaError::user_friendly("file name is too long"));
    auto longest = ask_b(send_task_req("dir/" + std::string(255, 'l'), at(5000)));
    ASSERT_TRUE(longest && longest->has_send_task_rep());
    EXPECT_TRUE(incoming(std::string(255, 'l')));
}

TEST_F(Handlers, SendTaskRequestsReconcileTheSyncRecord) {
    auto first = ask_b(send_task_req("f.txt", at(5000)));
    ASSERT_TRUE(first && first->has_send_task_rep());
    EXPECT_EQ(incoming("f.txt")->sync_record, at(5000));

    // One millisecond older: the stored record comes back and nothing changes.
    auto older = ask_b(send_task_req("f.txt", at(4999, SyncAction::Pause)));
    ASSERT_TRUE(older && older->send_task_rep().has_newer_sync_record());
    EXPECT_EQ(sync_record_from_proto(older->send_task_rep().newer_sync_record()).value(), at(5000));
    EXPECT_EQ(incoming("f.txt")->sync_record, at(5000));

    // Requests that lack what the handler needs get no answer.
    Msg no_task = send_task_req("f.txt", at(6000));
    no_task.mutable_send_task_req()->clear_task_id();
    EXPECT_FALSE(ask_b(no_task));
    Msg no_ts = send_task_req("f.txt", at(6000));
    no_ts.mutable_send_task_req()->mutable_sync_record()->clear_ts();
    EXPECT_FALSE(ask_b(no_ts));
    EXPECT_EQ(incoming("f.txt")->sync_record, at(5000));
}

TEST_F(Handlers, RecvTaskRequestsReconcileTheOutgoingRecord) {
    // b sends "out.txt" to a: the request comes from a, the record is b's outgoing one.
    OutgoingFile file;
    file.peer = a->id;
    file.name = "out.txt";
    file.sync_record = at(5000, SyncAction::Pause);
    const RecordId id = b->storage->add_outgoing(file);
    std::optional<TaError> failed = TaError::other("earlier failure");
    b->storage->swap_outgoing_error(id, failed);

    auto missing = ask_b(recv_task_req("other.txt", at(6000)));
    ASSERT_TRUE(missing && missing->has_error());
    EXPECT_EQ(error_from_proto(missing->error()), TaError::user_friendly("not found"));

    auto older = ask_b(recv_task_req("out.txt", at(4000)));
    ASSERT_TRUE(older && older->recv_task_rep().has_newer_sync_record());
    EXPECT_EQ(b->storage->outgoing_by_id(id).at(0).second.sync_record, at(5000, SyncAction::Pause));

    auto later = ask_b(recv_task_req("out.txt", at(6000)));
    ASSERT_TRUE(later && later->has_recv_task_rep());
    EXPECT_FALSE(later->recv_task_rep().has_newer_sync_record());
    auto stored = b->storage->outgoing_by_id(id).at(0).second;
    EXPECT_EQ(stored.sync_record, at(6000));
    EXPECT_EQ(stored.error, std::nullopt);
    EXPECT_EQ(stored.status, TransferState::Paused);
}

// Offers that a peer never follows up: each waits a bounded time for its size, and one device
// holds only so many open at once.
class OfferLimits : public Handlers {
protected:
    explicit OfferLimits(ReceiveLimits limits) : Handlers(limits) {}

    // The error of the RecvFail that b sent for the task, once it is seen.
    std::optional<TaError> recv_fail_of(async::Broadcast<Msg>::Receiver& seen, TransferId task) {
        std::optional<TaError> failure;
        EXPECT_TRUE(wait_until([&] {
            for (auto r = seen.try_recv(); !r.empty(); r = seen.try_recv()) {
                if (r.ok() && is_task_msg_of(*r, task) && r->send_task_msg().has_recv_fail())
                    failure = error_from_proto(r->send_task_msg().recv_fail());
            }
            return failure.has_value();
        }));
        return failure;
    }
};

class FileSizeWait : public OfferLimits {
protected:
    FileSizeWait() : OfferLimits(ReceiveLimits{.file_size_wait = std::chrono::milliseconds(20)}) {}
};

TEST_F(FileSizeWait, AnOfferWithoutItsSizeEndsAndTakesItsRecord) {
    auto seen = b->record.outgoing.subscribe();
    const TransferId task = new_transfer_id();
    auto answer = ask_b(send_task_req("never.txt", at(5000), task));
    ASSERT_TRUE(answer && answer->has_send_task_rep());
    EXPECT_EQ(recv_fail_of(seen, task), TaError::other("timed out waiting for the file size"));
    EXPECT_TRUE(wait_until([&] { return !incoming("never.txt"); }));

    // A record that got its size in an earlier attempt stays, with the failure shown.
    IncomingFile earlier;
    earlier.peer = a->id;
    earlier.name = "sized.txt";
    earlier.sync_record = at(4000);
    const RecordId id = b->storage->get_or_insert_incoming(earlier).first;
    b->storage->set_incoming_size(id, 10);
    const TransferId again = new_transfer_id();
    ASSERT_TRUE(ask_b(send_task_req("sized.txt", at(5000), again)));
    EXPECT_TRUE(recv_fail_of(seen, again));
    ASSERT_TRUE(wait_until([&] { return incoming("sized.txt")->status == TransferState::Paused; }));
    EXPECT_EQ(incoming("sized.txt")->size, 10u);
}

class FileSizeWaitWithTime : public OfferLimits {
protected:
    FileSizeWaitWithTime()
        : OfferLimits(ReceiveLimits{.file_size_wait = std::chrono::milliseconds(300)}) {}
};

// The offer's record is removed while the offer waits for its size, and another record stands
// under its id (a run never gives an id out twice, but a load may put a record under it): the
// end of the wait leaves that record alone.
TEST_F(FileSizeWaitWithTime, AnOfferThatNeverGotItsSizeRemovesOnlyItsOwnRecord) {
    auto seen = b->record.outgoing.subscribe();
    const TransferId task = new_transfer_id();
    ASSERT_TRUE(ask_b(send_task_req("old.txt", at(5000), task)));
    ASSERT_TRUE(wait_until([&] { return incoming_id("old.txt").has_value(); }));
    const RecordId old_id = *incoming_id("old.txt");
    b->storage->remove_incoming(old_id);
    IncomingFile other;
    other.peer = a->id;
    other.name = "new.txt";
    other.sync_record = at(6000);
    b->storage->restore_incoming({{old_id, other}});

    EXPECT_EQ(recv_fail_of(seen, task), TaError::other("timed out waiting for the file size"));
    // The old task removes its record right after its RecvFail.
    EXPECT_FALSE(wait_until([&] { return !incoming("new.txt"); }, std::chrono::milliseconds(200)));
}

class OpenReceiveBound : public OfferLimits {
protected:
    OpenReceiveBound()
        : OfferLimits(ReceiveLimits{.file_size_wait = std::chrono::hours(1), .max_open = 3}) {}
};

TEST_F(OpenReceiveBound, OffersPastTheBoundAreRefusedWithRecvFailUntilOneEnds) {
    auto seen = b->record.outgoing.subscribe();
    std::vector<TransferId> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(new_transfer_id());
        auto answer = ask_b(send_task_req("open" + std::to_string(i), at(5000), tasks.back()));
        ASSERT_TRUE(answer && answer->has_send_task_rep());
    }
    const TransferId past = new_transfer_id();
    auto refused = ask_b(send_task_req("past", at(5000), past));
    ASSERT_TRUE(refused && refused->has_send_task_rep());
    EXPECT_EQ(recv_fail_of(seen, past), TaError::user_friendly("too many files at once"));
    EXPECT_FALSE(incoming("past")) << "a refused offer leaves no record";
    EXPECT_EQ(b->storage->subscribe_incoming().get().size(), 3u);

    // The sender gives one up: its place is free again.
    arrives(*b, task_envelope(tasks[0], send_fail_msg(TaError::other("given up"))));
    ASSERT_TRUE(wait_until([&] { return !incoming("open0"); }));
    ASSERT_TRUE(wait_until([&] {
        (void)ask_b(send_task_req("later", at(5000)));
        return incoming("later").has_value();
    }));
}

// Receives whose sender goes quiet after its size: their buffers wait for their bytes, and
// without a byte for the wait they end as a pause that goes on by itself (Cancel, no error),
// leaving neither their record nor a file.
class QuietSenders : public OfferLimits {
protected:
    explicit QuietSenders(std::chrono::steady_clock::duration byte_wait)
        : OfferLimits(ReceiveLimits{.byte_wait = byte_wait}) {}

    // An offer from a of a 64 MiB file that gets its size and, when `transport`, its
    // transport (b dials a's acceptor), and then nothing.
    TransferId offer_quietly(const std::string& name, bool transport) {
        const TransferId task = new_transfer_id();
        auto answer = ask_b(send_task_req(name, at(5000), task));
        EXPECT_TRUE(answer && answer->has_send_task_rep());
        arrives(*b, task_envelope(task, file_size_msg(64 * MiB)));
        if (transport) arrives(*b, task_envelope(task, open_transport_msg(task)));
        return task;
    }
};

class ShortByteWait : public QuietSenders {
protected:
    ShortByteWait() : QuietSenders(std::chrono::milliseconds(300)) {}
};

TEST_F(ShortByteWait, AReceiveWithoutBytesEndsAsAPauseAndLeavesNothing) {
    for (bool transport : {false, true}) {
        SCOPED_TRACE(transport ? "its transport came" : "no transport came");
        auto seen = b->record.outgoing.subscribe();
        const std::string name = transport ? "with.bin" : "without.bin";
        const TransferId task = offer_quietly(name, transport);
        bool cancelled = false;
        bool failed = false;
        EXPECT_TRUE(wait_until(
            [&] {
                for (auto r = seen.try_recv(); !r.empty(); r = seen.try_recv()) {
                    if (!r.ok() || !is_task_msg_of(*r, task)) continue;
                    cancelled |= r->send_task_msg().has_cancel();
                    failed |= r->send_task_msg().has_recv_fail();
                }
                return cancelled || failed;
            },
            std::chrono::seconds(10)));
        EXPECT_TRUE(cancelled);
        EXPECT_FALSE(failed);
        EXPECT_TRUE(wait_until([&] { return !incoming(name); }, std::chrono::seconds(10)));
        EXPECT_FALSE(std::filesystem::exists(b->partial(name)));
    }
}

class LongByteWait : public QuietSenders {
protected:
    LongByteWait() : QuietSenders(std::chrono::hours(1)) {}
};

// Memory comes with the bytes: receives whose transport is open and that wait for their first
// byte hold far less than a chunk each.
TEST_F(LongByteWait, ReceivesWaitingForTheirFirstByteHoldNoChunk) {
    constexpr int receives = 24;
    const long long before = test_support::heap_in_use();
    for (int i = 0; i < receives; ++i) (void)offer_quietly("quiet" + std::to_string(i), true);
    auto all_waiting = [&] {
        int progress = 0;
        for (const auto& [id, record] : b->storage->subscribe_incoming().get())
            progress += record.status == TransferState::Progress;
        return progress == receives;
    };
    ASSERT_TRUE(wait_until(all_waiting, std::chrono::seconds(20)));
    // A chunk each would be there at once; give the receives a moment to take one.
    const long long limit = receives * static_cast<long long>(chunk_size) / 4;
    EXPECT_FALSE(wait_until([&] { return test_support::heap_in_use() - before > limit; },
                            std::chrono::seconds(1)))
        << (test_support::heap_in_use() - before) / 1024 << " KiB more for " << receives
        << " receives without a byte";
}

}  // namespace
}  // namespace tavirin::transfer::testing
