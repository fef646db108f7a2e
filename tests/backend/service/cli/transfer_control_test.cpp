// Pause, resume and remove of one transfer, both directions, over api2 devices and a stub peer
// of the gRPC peer service.

#include "service/cli/transfer_control.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>

#include "action_fixture.hpp"
#include "async/task.hpp"
#include "core/partial_file.hpp"
#include "core/partial_owner.hpp"
#include "core/time.hpp"
#include "core/vocabulary_conv.hpp"
#include "support/holding_line.hpp"

namespace tavirin::service::cli {
namespace {

using testing::ActionTest;
using testing::wait_until;
namespace fs = std::filesystem;
using S = TransferState;

// Puts records into storage in a chosen state, runs a pause, resume or remove on them, and checks
// the answer together with what is left of the record and its files. Most of this goes through
// gRPC by way of call() and resume(), with seen() reading the record back. Tests about timing stop
// the stub peer's answer at a gate, so that a cancel or a second resume comes at a known point.
// Others use IndeterminateClaim, the partial file functions or a removal coroutine directly, to
// reach states that a client call cannot hold still.
const TaError not_found = TaError::user_friendly("not found");

// A control call running in the background.
struct PendingResume {
    // gRPC uses the context, request and reply until the call has ended, so this object has to
    // live until result() returns a value.
    grpc::ClientContext context;
    ::cli::ResumeFileReq request;
    ::cli::ResumeFileRep reply;
    std::mutex mutex;
    // Empty until the call has ended. It is written by gRPC's callback on another thread and
    // polled by the test, hence the mutex.
    std::optional<grpc::Status> status;
    std::optional<grpc::Status> result() {
        std::lock_guard lock(mutex);
        return status;
    }
};

class TransferControlTest : public ActionTest {
protected:
    enum class Way { Outgoing, Incoming };

    // A test that leaves early through an ASSERT may still have a handler waiting at the gate.
    // Opening it here lets that handler finish before the gate is destroyed and the base class
    // cleans up.
    ~TransferControlTest() override { gate.open(); }

    // Creates a record and brings it to the given state. It also leaves an old error on it, so
    // that a test can see whether an action clears that error.
    RecordId add_record(Way way, DeviceId peer_id, S state, std::string name = "clip.mp4") {
        RecordId id = 0;
        if (way == Way::Outgoing) {
            OutgoingFile record;
            record.peer = peer_id;
            record.name = name;
            record.uri = Uri::from_path((os->root() / name).string());
            id = storage->add_outgoing(std::move(record));
            // A new record is Paused, and the other states are reached by way of Indeterminate.
            // The results are ignored: for Indeterminate itself the second step only repeats the
            // first.
            if (state != S::Paused) (void)storage->set_outgoing_state(id, S::Indeterminate);
            if (state != S::Paused) (void)storage->set_outgoing_state(id, state);
            (void)storage->swap_outgoing_error(id, TaError::other("earlier failure"));
        } else {
            IncomingFile record;
            record.peer = peer_id;
            record.name = name;
            id = storage->get_or_insert_incoming(std::move(record)).first;
            if (state != S::Paused) (void)storage->set_incoming_state(id, S::Indeterminate);
            if (state != S::Paused) (void)storage->set_incoming_state(id, state);
            (void)storage->swap_incoming_error(id, TaError::other("earlier failure"));
        }
        return id;
    }
    struct Seen {
        S state;
        std::optional<TaError> error;
        SyncRecord sync;
    };
    // Gives a copy of the fields the tests compare, or nothing once the record is gone, which is
    // how the removal tests check their result.
    std::optional<Seen> seen(Way way, RecordId id) {
        if (way == Way::Outgoing) {
            auto found = storage->outgoing_by_id(id);
            if (found.empty()) return std::nullopt;
            const auto& r = found[0].second;
            return Seen{r.status, r.error, r.sync_record};
        }
        auto found = storage->incoming_by_id(id);
        if (found.empty()) return std::nullopt;
        const auto& r = found[0].second;
        return Seen{r.status, r.error, r.sync_record};
    }

    // Takes the method by name, so one loop can run the same check over both directions. The
    // deadline makes a call that never ends fail instead of blocking the test.
    grpc::Status call(const char* method, RecordId id) {
        grpc::ClientContext context;
        context.set_deadline(testing::soon());
        const std::string path = std::string("/cli.Cli/") + method;
        ::cli::ResumeFileReq request;  // the three requests are one uint64 id = 1
        request.set_id(id);
        std::string bytes;
        request.SerializeToString(&bytes);
        return testing::raw_unary(*generic, path, bytes).status;
    }
    grpc::Status resume(Way way, RecordId id) {
        return call(way == Way::Outgoing ? "ResumeOutgoingFile" : "ResumeIncomingFile", id);
    }

    std::unique_ptr<PendingResume> start_resume_incoming(RecordId id) {
        auto pending = std::make_unique<PendingResume>();
        pending->request.set_id(id);
        // The callback keeps this plain pointer. It stays valid when the unique_ptr is returned to
        // the caller, because only the ownership moves and not the object.
        PendingResume* p = pending.get();
        stub->async()->ResumeIncomingFile(&p->context, &p->request, &p->reply,
                                          [p](grpc::Status status) {
                                              std::lock_guard lock(p->mutex);
                                              p->status = std::move(status);
                                          });
        return pending;
    }

    // For records that exist: the result of seen() is used without a check.
    S incoming_state(RecordId id) { return seen(Way::Incoming, id)->state; }

    // A resume's hold, taken as a resume takes it: after its Resume is merged.
    std::optional<IndeterminateClaim> hold(Way way, RecordId id) {
        // The claim gives the state back when it is destroyed, so a test decides the end of the
        // hold through a scope or reset(). It is empty if the hold was not granted, which is why
        // callers check it first.
        if (way == Way::Outgoing) {
            (void)storage->merge_outgoing_sync_record(id, sync_record_now(SyncAction::Resume));
            return IndeterminateClaim::outgoing(storage, id);
        }
        (void)storage->merge_incoming_sync_record(id, sync_record_now(SyncAction::Resume));
        return IndeterminateClaim::incoming(storage, id);
    }

    // Holds the stub peer's ResumeOutgoingFile answers until opened.
    test_support::HoldingLine gate;
};

TEST_F(TransferControlTest, PauseWritesTheDecisionAndAsksARunningTransferToStop) {
    struct Case {
        S before;
        S after;
    };
    // A Paused record has nothing running and stays as it is; the others are asked to stop. A
    // record that is already Stopping keeps its state but still gets the new Pause decision.
    const Case cases[] = {
        {S::Paused, S::Paused},     {S::Indeterminate, S::Stopping}, {S::Starting, S::Stopping},
        {S::Progress, S::Stopping}, {S::Stopping, S::Stopping},
    };
    for (Way way : {Way::Outgoing, Way::Incoming}) {
        const char* method = way == Way::Outgoing ? "PauseOutgoingFile" : "PauseIncomingFile";
        // Pausing an unknown id is no error, unlike resuming one, which answers "not found".
        EXPECT_TRUE(call(method, 999).ok()) << "an id without a record";
        for (const auto& c : cases) {
            const RecordId id = add_record(way, 42, c.before, "f" + std::to_string(int(c.before)));
            // Cut to whole milliseconds so that it can be compared with a stamp cut in the same
            // way. Otherwise a reading of 12.3456 s would come out later than a stamp of 12.345 s
            // taken after it.
            const auto before = UtcTime::now().truncated_to_millis();
            EXPECT_TRUE(call(method, id).ok()) << method;
            const auto after = seen(way, id);
            EXPECT_EQ(after->state, c.after) << method << " from " << int(c.before);
            EXPECT_EQ(after->sync.action, SyncAction::Pause);
            EXPECT_GE(after->sync.ts, before);
        }
    }
}

TEST_F(TransferControlTest, ResumeAnswersByWhereTheTransfersDeviceIs) {
    enum class Device { None, Api2Connected, Api2Waiting, Peer };
    struct Case {
        const char* name;
        Way way;
        Device device;
        S state;
        std::optional<TaError> error;
        S after;
    };
    const TaError not_connected = TaError::user_friendly("not connected");
    const TaError will_continue = TaError::user_friendly("sending will continue when connected");
    // The "already running" rows have no device at all and still do not answer "not connected", so
    // the record's state is judged before its device is looked up. The two directions use
    // different texts for it.
    const Case cases[] = {
        {"api2 connected", Way::Outgoing, Device::Api2Connected, S::Paused, std::nullopt,
         S::Paused},
        {"api2 connected", Way::Incoming, Device::Api2Connected, S::Paused, std::nullopt,
         S::Paused},
        {"api2 waiting", Way::Outgoing, Device::Api2Waiting, S::Paused, will_continue, S::Paused},
        {"api2 waiting", Way::Incoming, Device::Api2Waiting, S::Paused, will_continue, S::Paused},
        {"already running", Way::Outgoing, Device::None, S::Progress,
         TaError::other("already resumed"), S::Progress},
        {"already running", Way::Incoming, Device::None, S::Progress,
         TaError::other("not found or not allowed"), S::Progress},
        {"nobody", Way::Outgoing, Device::None, S::Paused, not_connected, S::Paused},
        {"nobody", Way::Incoming, Device::None, S::Indeterminate, not_connected, S::Indeterminate},
        // The stub serves no file stream: the sending fails, the record ends Paused.
        {"peer", Way::Outgoing, Device::Peer, S::Paused, std::nullopt, S::Paused},
        {"peer", Way::Incoming, Device::Peer, S::Paused, std::nullopt, S::Paused},
    };
    // The outgoing records point to this file, so the sending to the stub peer has something to
    // open.
    std::ofstream(os->root() / "clip.mp4") << "data";
    DeviceId device = 100;
    for (const auto& c : cases) {
        const bool out = c.way == Way::Outgoing;
        SCOPED_TRACE(std::string(c.name) + (out ? ", outgoing" : ", incoming"));
        // A new device for each case, so that a connection made for one does not count for the
        // next.
        ++device;
        if (c.device == Device::Api2Connected) connect_api2(device);
        if (c.device == Device::Api2Waiting) know_api2(device);
        if (c.device == Device::Peer) add_peer(device);
        const RecordId id = add_record(c.way, device, c.state);
        const auto status = resume(c.way, id);
        // For this row only the failure is checked, not its text, and the error in the table is
        // not used.
        if (c.device == Device::Peer && out) {
            EXPECT_FALSE(status.ok());
        } else {
            EXPECT_EQ(error_of(status), c.error);
        }
        const auto after = seen(c.way, id);
        EXPECT_EQ(after->state, c.after);
        // This holds for the refused rows too. The wish to resume is stored and the old error
        // cleared even when nothing can start now, as "sending will continue when connected" needs
        // the decision to be on record.
        EXPECT_EQ(after->sync.action, SyncAction::Resume);
        EXPECT_EQ(after->error, std::nullopt);
    }
    for (Way way : {Way::Outgoing, Way::Incoming}) EXPECT_EQ(error_of(resume(way, 999)), not_found);
}

// The wall clock stepped back since the stored Pause was stamped (or the peer's clock runs
// ahead): each act of the user still takes effect, and each is stamped later than the one it
// overrides, so that the peer takes it too.
TEST_F(TransferControlTest, ActsTakeEffectOverAPauseStampedInTheFuture) {
    const DeviceId device = 77;
    connect_api2(device);
    // One hour ahead, in milliseconds. A Resume stamped with the plain current time would be older
    // than this Pause and would lose to it when the records are merged.
    const auto ahead = UtcTime::now().truncated_to_millis().unix_millis() + 3'600'000;
    const SyncRecord future_pause{millis_to_utc(ahead).value(), SyncAction::Pause};
    for (Way way : {Way::Outgoing, Way::Incoming}) {
        const bool out = way == Way::Outgoing;
        SCOPED_TRACE(out ? "outgoing" : "incoming");
        const RecordId id = add_record(way, device, S::Paused, out ? "out.bin" : "in.bin");
        if (out) {
            (void)storage->merge_outgoing_sync_record(id, future_pause);
        } else {
            (void)storage->merge_incoming_sync_record(id, future_pause);
        }
        SyncRecord last = seen(way, id)->sync;
        // Three acts in a row, because each has to be later than the one before and not just later
        // than the first Pause. If the Pause starts at 13:00 while the clock says 12:00, all three
        // stamps must lie after 13:00 and rise.
        for (SyncAction act : {SyncAction::Resume, SyncAction::Pause, SyncAction::Resume}) {
            if (act == SyncAction::Resume) {
                EXPECT_TRUE(resume(way, id).ok());
            } else {
                EXPECT_TRUE(call(out ? "PauseOutgoingFile" : "PauseIncomingFile", id).ok());
            }
            const SyncRecord now = seen(way, id)->sync;
            EXPECT_EQ(now.action, act);
            EXPECT_GT(now.ts, last.ts);
            last = now;
        }
    }
}

// The peer's answer goes back as it came; the record keeps only a "not found", which says that
// the sender removed the file.
TEST_F(TransferControlTest, ResumeIncomingPassesThePeersAnswerOnUnchanged) {
    add_peer(42);
    std::vector<std::string> asked;
    // The peer's handler runs on a server thread, so the list of names is locked there and again
    // where the test reads it.
    std::mutex mutex;
    grpc::Status answer;
    peer.on_resume = [&](const ::api::ResumeFileReq& request) {
        std::lock_guard lock(mutex);
        asked.push_back(request.name());
        return answer;
    };
    struct Case {
        const char* what;
        grpc::Status answer;
        std::optional<TaError> kept;
    };
    // What is kept depends on the error carried inside the status, not on the gRPC code: a bare
    // NOT_FOUND with plain text leaves no error on the record, while the service's own "not found"
    // does.
    const Case cases[] = {
        {"ok", grpc::Status::OK, std::nullopt},
        {"another error", status_from_error(TaError::user_friendly("no such file here")),
         std::nullopt},
        {"a plain status", grpc::Status(grpc::StatusCode::NOT_FOUND, "plain text"), std::nullopt},
        {"not found", status_from_error(not_found),
         TaError::user_friendly("the sender removed this file")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer = c.answer;
        const RecordId id = add_record(Way::Incoming, 42, S::Paused);
        const auto status = resume(Way::Incoming, id);
        EXPECT_EQ(status.error_code(), c.answer.error_code());
        EXPECT_EQ(status.error_message(), c.answer.error_message());
        // Paused even after an OK, because the stub peer starts no sending. The hold ends with
        // nobody having taken the record, and the old state comes back.
        EXPECT_EQ(incoming_state(id), S::Paused);
        EXPECT_EQ(seen(Way::Incoming, id)->error, c.kept);
    }
    std::lock_guard lock(mutex);
    // One name per case, so each resume asked the peer exactly once and did not try again after an
    // error.
    EXPECT_EQ(asked, std::vector<std::string>(std::size(cases), "clip.mp4"));
}

TEST_F(TransferControlTest, ResumeIncomingFromAPeerThatCannotBeReachedRestoresTheState) {
    // Nobody listens on 127.0.0.3; 127.0.0.2 takes the connection and never speaks.
    asio::io_context context;
    // Listens on the stub peer's port at another loopback address. Nothing here accepts the
    // connection, but the kernel completes it from the listen queue, so the client gets connected
    // and then waits for an answer that never comes.
    asio::ip::tcp::acceptor silent(context, {asio::ip::make_address("127.0.0.2"), peer.port()});
    struct Case {
        DeviceId device;
        const char* ip;
        TaError error;
    };
    // The two ways to fail have different texts: a refused connection is reported as such, and a
    // silent one runs into the timeout.
    const Case cases[] = {
        {51, "127.0.0.3", TaError::user_friendly("failed to connect")},
        {52, "127.0.0.2", TaError::user_friendly("timeout")},
    };
    for (const auto& c : cases) {
        add_peer(c.device, c.ip);
        const RecordId id = add_record(Way::Incoming, c.device, S::Paused);
        EXPECT_EQ(error_of(resume(Way::Incoming, id)), c.error) << c.ip;
        EXPECT_EQ(incoming_state(id), S::Paused) << c.ip;
    }
}

TEST_F(TransferControlTest, ACancelledResumePutsTheStateBack) {
    add_peer(42);
    peer.on_resume = [&](const ::api::ResumeFileReq&) {
        gate.hold();
        return grpc::Status::OK;
    };
    const RecordId id = add_record(Way::Incoming, 42, S::Paused);
    auto pending = start_resume_incoming(id);
    // Once the handler has entered the gate, the resume is known to be waiting for the peer. Only
    // then is it certain that the record is held as Indeterminate.
    ASSERT_TRUE(wait_until([&] { return gate.entered() == 1; }));
    EXPECT_EQ(incoming_state(id), S::Indeterminate);
    pending->context.TryCancel();
    // The gate is still closed here, so the state can only come back because of the cancel and not
    // because the peer answered.
    EXPECT_TRUE(wait_until([&] { return incoming_state(id) == S::Paused; }));
    // The callback writes into pending, which is destroyed at the end of the test, so the call
    // must have ended before that.
    ASSERT_TRUE(wait_until([&] { return pending->result().has_value(); }));
    gate.open();
}

TEST_F(TransferControlTest, AResumeThatEndsLeavesATransferThatASecondOneStarted) {
    add_peer(42);
    peer.on_resume = [&](const ::api::ResumeFileReq&) {
        gate.hold();
        return grpc::Status::OK;
    };
    const RecordId id = add_record(Way::Incoming, 42, S::Paused);
    // Both are let through: the guard accepts Indeterminate from Indeterminate.
    auto first = start_resume_incoming(id);
    auto second = start_resume_incoming(id);
    // Both resumes have to be waiting at the peer before the record moves on, or the second one
    // might find it running and be refused.
    ASSERT_TRUE(wait_until([&] { return gate.entered() == 2; }));
    // The receiver that the peer's sending started takes the record.
    ASSERT_EQ(storage->set_incoming_state(id, S::Starting), S::Indeterminate);
    ASSERT_EQ(storage->set_incoming_state(id, S::Progress), S::Starting);
    // The first resume ends by cancel and the second by the peer's OK. Neither may put Paused over
    // the Progress that the receiver has set by now.
    first->context.TryCancel();
    ASSERT_TRUE(wait_until([&] { return first->result().has_value(); }));
    gate.open();
    ASSERT_TRUE(wait_until([&] { return second->result().has_value(); }));
    EXPECT_TRUE(second->result()->ok());
    EXPECT_EQ(incoming_state(id), S::Progress);
}

TEST_F(TransferControlTest, TheRestoreGuardPutsBackOnlyOverWaitingStates) {
    // saved is the state before the hold, at_end the state when the hold is released, and after
    // the state that must remain. Paused comes back over Indeterminate or Stopping, while Starting
    // and Progress belong to a running transfer and stay.
    struct Case {
        S saved;
        S at_end;
        S after;
    };
    // A pause during the wait leaves Stopping with no task to end it: Paused comes back. A
    // hold over Indeterminate (another resume's) never puts Indeterminate back.
    const Case cases[] = {
        {S::Paused, S::Indeterminate, S::Paused}, {S::Paused, S::Paused, S::Paused},
        {S::Paused, S::Starting, S::Starting},    {S::Paused, S::Progress, S::Progress},
        {S::Paused, S::Stopping, S::Paused},      {S::Indeterminate, S::Paused, S::Paused},
    };
    for (Way way : {Way::Outgoing, Way::Incoming}) {
        for (const auto& c : cases) {
            const RecordId id = add_record(way, 42, c.saved, "g" + std::to_string(int(c.at_end)));
            {
                // The inner block ends the claim, and with it the hold, before the state is
                // checked below.
                auto claim = hold(way, id);
                ASSERT_TRUE(claim.has_value());
                EXPECT_EQ(claim->saved(), c.saved);
                // Walks the record forward until it is in the wanted state. For Indeterminate it
                // makes no move, because the hold has already set it; for Stopping it goes through
                // Starting and Progress first.
                for (S step : {S::Starting, S::Progress, S::Stopping, S::Paused}) {
                    if (seen(way, id)->state == c.at_end) break;
                    if (way == Way::Outgoing) (void)storage->set_outgoing_state(id, step);
                    if (way == Way::Incoming) (void)storage->set_incoming_state(id, step);
                }
                // The walk ignores the setters' results, so this makes sure that it arrived.
                ASSERT_EQ(seen(way, id)->state, c.at_end);
            }
            EXPECT_EQ(seen(way, id)->state, c.after) << int(c.saved) << " " << int(c.at_end);
            // Two rows end in Paused and so use the same name. Removing the record lets the second
            // of them start with a new one.
            if (way == Way::Outgoing) storage->remove_outgoing(id);
            if (way == Way::Incoming) storage->remove_incoming(id);
        }
    }
}

TEST_F(TransferControlTest, OverlappingHoldsEndPausedInEitherOrder) {
    for (Way way : {Way::Outgoing, Way::Incoming}) {
        for (bool first_ends_first : {true, false}) {
            for (bool paused_between : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << (way == Way::Outgoing ? "out" : "in") << " first ends first "
                             << first_ends_first << " paused " << paused_between);
                const RecordId id = add_record(way, 42, S::Paused, "h");
                auto first = hold(way, id);
                // This hold finds the record Indeterminate because of the first, and saves that.
                // If it put it back at its end, the record could stay Indeterminate with no resume
                // left to move it on.
                auto second = hold(way, id);
                ASSERT_TRUE(first && second);
                if (paused_between) {
                    // Turns the held record to Stopping although no transfer is running that would
                    // finish the stop. The holds have to bring it back to Paused.
                    if (way == Way::Outgoing) pause_outgoing_transfer(*storage, id);
                    if (way == Way::Incoming) pause_incoming_transfer(*storage, id);
                }
                // Resetting an empty optional does nothing, so these lines cover both orders:
                // first then second, or second then first.
                if (first_ends_first) first.reset();
                second.reset();
                first.reset();
                EXPECT_EQ(seen(way, id)->state, S::Paused);
                if (way == Way::Outgoing) storage->remove_outgoing(id);
                if (way == Way::Incoming) storage->remove_incoming(id);
            }
        }
    }
}

TEST_F(TransferControlTest, RemoveIncomingTouchesOnlyItsOwnPartialFile) {
    const fs::path downloads = os->default_downloads();
    auto put = [](const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    };
    // What a name of several components would reach.
    const std::string prefix(partial_file_prefix);
    // With the name "../x", the partial file's name becomes the prefix and "-../x", which a path
    // splits into a folder ending in "-.." and a file "x" inside. "a/b" splits in the same way.
    // Both files exist, so a removal that followed such a name would find something to delete.
    const fs::path decoys[] = {downloads / (prefix + "-..") / "x",
                               downloads / (prefix + "-a") / "b"};
    for (const auto& d : decoys) put(d);
    put(downloads / partial_file_name("movie.mkv"));
    put(downloads / "done.txt");  // a finished file under its final name: its partial is gone

    struct Case {
        std::string name;
        std::optional<TaError> error;
    };
    // A missing partial file is no error, as for done.txt. A name that is not a single plain
    // component answers "not found", yet its record goes all the same, so the user is not left
    // with a row that cannot be removed.
    const Case cases[] = {
        {"movie.mkv", std::nullopt}, {"done.txt", std::nullopt}, {"../x", not_found},
        {"a/b", not_found},          {"..", not_found},          {"", not_found},
    };
    for (const auto& c : cases) {
        const RecordId id = add_record(Way::Incoming, 42, S::Paused, c.name);
        EXPECT_EQ(error_of(call("RemoveIncomingFile", id)), c.error) << c.name;
        EXPECT_FALSE(seen(Way::Incoming, id).has_value()) << c.name;
    }
    EXPECT_FALSE(fs::exists(downloads / partial_file_name("movie.mkv")));
    EXPECT_TRUE(fs::exists(downloads / "done.txt"));
    for (const auto& d : decoys) EXPECT_TRUE(fs::exists(d)) << d;
    EXPECT_TRUE(call("RemoveIncomingFile", 999).ok()) << "an id without a record";
}

// Two devices' records of one name share its partial file's name, but the file holds the bytes
// of the one whose count says so: the other's removal leaves it, the owner's own removal takes
// it.
TEST_F(TransferControlTest, RemoveIncomingLeavesAPartialFileAnotherRecordHolds) {
    const fs::path partial = os->default_downloads() / partial_file_name("shared.bin");
    fs::create_directories(partial.parent_path());
    // 600 bytes, the same number as the owner's count below. That match is what ties the file to
    // the owner.
    std::ofstream(partial) << std::string(600, 'b');
    IncomingFile owners;
    owners.peer = 42;
    owners.name = "shared.bin";
    owners.size = 1000;
    owners.transferred = 600;
    const RecordId owner = storage->get_or_insert_incoming(owners).first;
    // Has the same file name but no bytes counted, so the 600 bytes cannot be its own.
    const RecordId other = add_record(Way::Incoming, 43, S::Paused, "shared.bin");
    EXPECT_TRUE(call("RemoveIncomingFile", other).ok());
    EXPECT_FALSE(seen(Way::Incoming, other).has_value());
    ASSERT_TRUE(fs::exists(partial)) << "another record's removal took the partial file";
    // The size is checked as well, since a file cut to nothing would still exist.
    EXPECT_EQ(fs::file_size(partial), 600u);
    EXPECT_TRUE(call("RemoveIncomingFile", owner).ok());
    EXPECT_FALSE(fs::exists(partial));
}

// An attempt that holds the name of a partial file keeps it, whatever its record's state and
// count say (it may have opened the file without a byte counted, or not yet moved its record):
// another record's removal leaves the file, the removal of the attempt's own record takes it.
TEST_F(TransferControlTest, RemoveIncomingLeavesAPartialFileAnotherRecordsAttemptHolds) {
    const fs::path partial = os->default_downloads() / partial_file_name("shared.bin");
    fs::create_directories(partial.parent_path());
    struct Case {
        const char* name;
        DeviceId holder;  // whose record's attempt holds the name; 42's is the one removed
        S state;          // the holder's record, with no byte counted
        bool stays;
    };
    // In the first four rows the attempt belongs to device 43, and the file stays whatever the
    // state of that record. In the last, the attempt belongs to the record being removed, and the
    // claim does not protect the file from its own record's removal.
    const Case cases[] = {
        {"another's, before its record moved", 43, S::Paused, true},
        {"another's, starting", 43, S::Starting, true},
        {"another's, in progress", 43, S::Progress, true},
        {"another's, stopping", 43, S::Stopping, true},
        {"the removed record's own", 42, S::Progress, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written again in each round, so that each case starts with the file in place.
        std::ofstream(partial) << "x";
        const RecordId holder = add_record(Way::Incoming, c.holder, c.state, "shared.bin");
        const RecordId removed =
            c.holder == 42 ? holder : add_record(Way::Incoming, 42, S::Paused, "shared.bin");
        {
            // The claim lasts until the end of this block, so the removal runs while the name is
            // held, as it would during a receive.
            auto held =
                claim_partial_file(*storage, holder, storage->incoming_by_id(holder).at(0).second);
            ASSERT_TRUE(held);
            EXPECT_TRUE(call("RemoveIncomingFile", removed).ok());
            EXPECT_FALSE(seen(Way::Incoming, removed).has_value());
            EXPECT_EQ(fs::exists(partial), c.stays);
        }
        // Leaves no record for the next round, which uses the same devices and name. In the last
        // case it is already gone.
        storage->remove_incoming(holder);
    }
}

TEST_F(TransferControlTest, ARunningReceiveIsAskedToStopBeforeItsFileGoes) {
    std::ofstream(os->default_downloads() / partial_file_name("live.bin")) << "x";
    const RecordId id = add_record(Way::Incoming, 42, S::Progress, "live.bin");
    const IncomingFile record = storage->incoming_by_id(id).at(0).second;
    // Called directly and not through RemoveIncomingFile, because that would delete the record too
    // and its Stopping state could not be seen afterwards.
    auto removed = async::block_on(runtime.handle(), remove_partial_file(*storage, id, record));
    // Two results are nested here: the outer one comes from block_on, the inner one from the
    // removal itself.
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE(removed->ok());
    EXPECT_EQ(incoming_state(id), S::Stopping);
    EXPECT_FALSE(fs::exists(os->default_downloads() / partial_file_name("live.bin")));
}

// A finished record leaves by itself while the window still shows its row, and the next record
// (of another device, or of the same one) comes: an action the user then takes on the gone row's
// id acts on nothing, and never on the newcomer.
TEST_F(TransferControlTest, AnActionOnAGoneRowsIdLeavesTheRecordThatCameAfter) {
    const std::string data(1000, 'n');
    for (Way way : {Way::Outgoing, Way::Incoming}) {
        const bool out = way == Way::Outgoing;
        // 42 is the device whose record has just gone and 43 is another one, so the new record is
        // tried both from the same device and from a different one.
        for (int newcomer : {42, 43}) {
            for (const char* method : {"Pause", "Resume", "Remove"}) {
                SCOPED_TRACE(::testing::Message() << (out ? "outgoing " : "incoming ") << method
                                                  << " after device " << newcomer);
                const std::string name = "new" + std::to_string(newcomer) + method;
                // Created and removed at once, to have an id that was really in use. The next
                // record must not get the same id, or the action below would hit it.
                const RecordId gone = add_record(way, 42, S::Paused, "done.bin");
                if (out) storage->remove_outgoing(gone);
                if (!out) storage->remove_incoming(gone);
                const RecordId id = add_record(way, newcomer, S::Progress, name);
                std::ofstream(os->root() / name) << data;
                std::ofstream(os->default_downloads() / partial_file_name(name)) << data;
                // The count matches the 1000 bytes in the file, which makes the newcomer a
                // plausible owner of its partial file.
                if (out) (void)storage->set_outgoing_transferred(id, data.size());
                if (!out)
                    (void)storage->settle_incoming_transferred_if_same(
                        id, storage->incoming_by_id(id).at(0).second, data.size());
                // Whole records are compared, so a changed state, decision, count or error would
                // show. Both directions are read, in case an action reaches the wrong one.
                const auto before_out = storage->outgoing_by_id(id);
                const auto before_in = storage->incoming_by_id(id);

                (void)call((std::string(method) + (out ? "OutgoingFile" : "IncomingFile")).c_str(),
                           gone);
                EXPECT_EQ(storage->outgoing_by_id(id), before_out);
                EXPECT_EQ(storage->incoming_by_id(id), before_in);
                // With an error code, file_size returns a huge value for a missing file and does
                // not throw, so the comparison fails with its message and the remaining rounds
                // still run.
                std::error_code ec;
                EXPECT_EQ(fs::file_size(os->default_downloads() / partial_file_name(name), ec),
                          data.size())
                    << "the partial file went";
                if (out) storage->remove_outgoing(id);
                if (!out) storage->remove_incoming(id);
            }
        }
    }
}

TEST_F(TransferControlTest, RemoveOutgoingLeavesTheSentFile) {
    // add_record points the outgoing record at this path, so this is the user's own file and not a
    // copy made for sending.
    std::ofstream(os->root() / "clip.mp4") << "data";
    const RecordId id = add_record(Way::Outgoing, 42, S::Paused);
    EXPECT_TRUE(call("RemoveOutgoingFile", id).ok());
    EXPECT_FALSE(seen(Way::Outgoing, id).has_value());
    EXPECT_TRUE(fs::exists(os->root() / "clip.mp4"));
    EXPECT_TRUE(call("RemoveOutgoingFile", id).ok()) << "again: nothing left to remove";
}

// A platform whose removals in the downloads folder wait until the test lets them go.
class HeldRemovalOs final : public fakes::FakeOs {
public:
    // hold() is a plain call and is not awaited, so it keeps the worker thread it runs on until
    // the line opens. The real removal follows after that.
    asio::awaitable<Result<void>> remove_in_downloads(const std::string& name) override {
        line.hold();
        co_return co_await FakeOs::remove_in_downloads(name);
    }
    test_support::HoldingLine line;
};

// The record goes while its removal waits for the partial file's, and another record is put
// under its id: the removal that ends leaves the other record.
TEST(IncomingRemovalThatWaits, RemovesOnlyTheRecordItBeganWith) {
    // The held removal occupies one worker, and the second stays free for other work.
    async::Runtime runtime{async::RuntimeOptions{.workers = 2}};
    auto os = std::make_shared<HeldRemovalOs>();
    async::Signal terminate;
    auto storage = std::make_shared<Storage>(terminate, os);
    IncomingFile old;
    old.peer = 42;
    old.name = "old.bin";
    old.ts = UtcTime::now();
    const RecordId id = storage->get_or_insert_incoming(old).first;
    auto removal = async::spawn(runtime.handle(), remove_incoming_transfer(storage, id));
    // By now the removal has read its record and is waiting at the file, so what follows happens
    // behind its back.
    ASSERT_TRUE(wait_until([&] { return os->line.entered() == 1; }));
    storage->remove_incoming(id);
    IncomingFile other;
    other.peer = 43;
    other.name = "new.bin";
    // The device, name and count all differ from the old record, so a removal that compares
    // records can tell them apart though the id is the same.
    other.transferred = 1000;
    other.ts = UtcTime::now();
    // Takes the id from the caller, which is how a different record can be put under the id that
    // the removal still holds.
    storage->restore_incoming({{id, other}});
    os->line.open();
    auto removed = removal.wait();
    ASSERT_TRUE(removed.ok());
    // The removal itself ends without an error; it finds another record under its id and leaves it
    // alone. Deleting by id only would have emptied this list.
    EXPECT_EQ(storage->incoming_by_id(id), (IncomingList{{id, other}}));
    terminate.fire();
    runtime.shutdown();
}

}  // namespace
}  // namespace tavirin::service::cli
