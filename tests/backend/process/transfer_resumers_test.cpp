// The transfer resumers against devices played by the test over loopback, with a short pass
// period in place of the second.
#include "process/transfer_resumers.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "api2/connection.hpp"
#include "backend/process/background_fixture.hpp"
#include "core/records_debug.hpp"
#include "core/vocabulary_conv.hpp"
#include "transfer/limits.hpp"
#include "transfer/task_message.hpp"
#include "transfer/transfer_id.hpp"

namespace tavirin::process::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto period = 50ms;

class ResumerTest : public BackgroundTest {
protected:
    RecordId add_incoming(DeviceId from, std::string name) {
        IncomingFile file;
        file.peer = from;
        file.name = std::move(name);
        file.ts = UtcTime::now();
        const RecordId id = storage->get_or_insert_incoming(file).first;
        (void)storage->merge_incoming_sync_record(id, resume);
        return id;
    }
    IncomingFile incoming(RecordId id) { return storage->incoming_by_id(id).at(0).second; }

    static api2::Msg recv_task_rep(std::optional<::api2::SyncRecord> newer) {
        api2::Msg msg;
        auto* rep = msg.mutable_recv_task_rep();
        if (newer) *rep->mutable_newer_sync_record() = *newer;
        return msg;
    }

    const SyncRecord resume{UtcTime::now().truncated_to_millis(), SyncAction::Resume};

    // When each of the next `count` requests for `name` (SendTaskReq or RecvTaskReq) reaches the
    // device end; each is answered by `answer_it`, other frames are passed over.
    std::vector<std::chrono::steady_clock::time_point> requests_for(
        Stream& device, const std::string& name, int count,
        const std::function<void(const api2::Msg&)>& answer_it) {
        std::vector<std::chrono::steady_clock::time_point> at;
        while (static_cast<int>(at.size()) < count) {
            api2::Msg msg = read(device);
            if (msg.ByteSizeLong() == 0) break;  // none came in time
            const std::string asked = msg.has_send_task_req() ? msg.send_task_req().file_name()
                                                              : msg.recv_task_req().file_name();
            if (asked != name) continue;
            at.push_back(std::chrono::steady_clock::now());
            answer_it(msg);
        }
        return at;
    }

    // The file names that the requests reaching the device end within `span` ask for; each
    // RecvTaskReq is answered as a sender that takes the resume answers it.
    std::set<std::string> names_asked(Stream& device, std::chrono::milliseconds span) {
        std::set<std::string> names;
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            auto got = recv_within(device.reader, 100ms);
            if (!got || !*got) continue;
            const api2::Msg& msg = **got;
            if (msg.has_send_task_req()) names.insert(msg.send_task_req().file_name());
            if (msg.has_recv_task_req()) {
                names.insert(msg.recv_task_req().file_name());
                answer(device, msg.id(), recv_task_rep(std::nullopt));
            }
        }
        return names;
    }
};

// The offers a receiver refuses for now: no place among its open receives, another receive of
// the name running there.
std::vector<TaError> refusals() {
    return {TaError::user_friendly("too many files at once"), TaError::other("[2] canceled")};
}

// The pass period of the tests of refused transfers: long enough that the waits between their
// attempts stand out from a late read.
constexpr auto refusal_period = 150ms;

// The attempts of a refused transfer, timed where they arrive, come each after a longer wait
// than the last: one pass, one, two, then four.
void expect_waits_grow(const std::vector<std::chrono::steady_clock::time_point>& at) {
    ASSERT_EQ(at.size(), 5u);
    EXPECT_GE(at[3] - at[2], refusal_period * 3 / 2);
    EXPECT_GE(at[4] - at[3], refusal_period * 3);
}

// An attempt that its peer's silence cut goes on by itself while the device's control
// connection lives, from either side; any other error, and a pause of the user, wait for the
// user's Resume.
struct ErrorCase {
    std::string name;
    std::optional<TaError> error;
    SyncAction action;
    bool tried;
};

std::vector<ErrorCase> error_cases() {
    const TaError silence = error_from_errno(ETIMEDOUT);
    return {
        {"silence", silence, SyncAction::Resume, true},
        {"reset", error_from_errno(ECONNRESET), SyncAction::Resume, false},
        {"refused", TaError::user_friendly("not found"), SyncAction::Resume, false},
        {"paused", silence, SyncAction::Pause, false},
    };
}

TEST_F(ResumerTest, OutcomesOfTheRecvTaskRequest) {
    const SyncRecord later_pause{
        *UtcTime::from_unix(resume.ts.unix_seconds() + 5, resume.ts.nanos()), SyncAction::Pause};
    struct Case {
        const char* name;
        std::function<api2::Msg()> reply;  // none: the device closes the connection instead
        std::optional<TaError> error;      // stored in the record
        std::optional<SyncAction> action;  // the record's action afterwards
        bool asked_again;
        std::string line;
    };
    api2::Msg not_found;
    *not_found.mutable_error() = error_to_proto(TaError::user_friendly("not found"));
    api2::Msg kindless;
    kindless.mutable_error();
    ::api2::SyncRecord no_ts;
    no_ts.set_action(::api2::Resume);
    const Case cases[] = {
        {"succeeded", [&] { return recv_task_rep(std::nullopt); }, std::nullopt, SyncAction::Resume,
         true, "trace [transfer_incoming_files] resuming f0 succeeded"},
        {"outdated", [&] { return recv_task_rep(sync_record_to_proto(later_pause)); }, std::nullopt,
         SyncAction::Pause, false,
         "trace [transfer_incoming_files] resuming outdated, new sync_record " +
             debug_string(later_pause)},
        // The sender holds no such transfer: its user removed the file, which the row says.
        {"error answer", [&] { return not_found; },
         TaError::user_friendly("the sender removed this file"), SyncAction::Resume, false,
         "trace [transfer_incoming_files] resuming f2 failed, UserFriendly(\"not found\")"},
        {"kindless error", [&] { return kindless; }, TaError::other(""), SyncAction::Resume, false,
         "trace [transfer_incoming_files] resuming f3 failed, Other(\"\")"},
        {"newer record without time", [&] { return recv_task_rep(no_ts); },
         TaError::invariant("missing timestamp"), SyncAction::Resume, false,
         "trace [transfer_incoming_files] resuming f4 failed, Invariant(\"missing timestamp\")"},
        // The sender may never have seen the request: the record stays to resume.
        {"connection closed mid-wait", nullptr, std::nullopt, SyncAction::Resume, false,
         "trace [transfer_incoming_files] resuming f5 failed, UserFriendly(\"connection lost\")"},
    };
    start(transfer_incoming_files_paced(storage, period));
    DeviceId device_id = 100;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "f" + std::to_string(n++);
        const RecordId id = add_incoming(++device_id, name);
        Stream device = connect(device_id, "peer");
        api2::Msg request = read(device);
        ASSERT_TRUE(request.has_recv_task_req());
        EXPECT_EQ(request.recv_task_req().file_name(), name);
        EXPECT_EQ(sync_record_from_proto(request.recv_task_req().sync_record()).value(), resume);
        if (c.reply) {
            answer(device, request.id(), c.reply());
        } else {
            device = Stream();
        }
        ASSERT_TRUE(wait_until([&] { return log.count(c.line) == 1; }));
        EXPECT_EQ(incoming(id).error, c.error);
        EXPECT_EQ(incoming(id).sync_record.action, c.action);
        if (c.reply) {
            auto again = recv_within(device.reader, 300ms);
            EXPECT_EQ(again.has_value(), c.asked_again);
        }
        // Records stay (removing one would let the next record reuse its id); the device goes,
        // which also ends a request still waiting for it.
        device = Stream();
        (void)storage->take_connections(device_id);
    }
}

TEST_F(ResumerTest, OneRequestAtATimeAndOnlyForConnectedDevices) {
    add_incoming(peer_id, "a");
    add_incoming(peer_id, "b");
    add_incoming(peer_id + 1, "elsewhere");  // never connected: skipped without a line
    start(transfer_incoming_files_paced(storage, period));
    Stream device = connect(peer_id, "peer");
    api2::Msg first = read(device);
    EXPECT_FALSE(recv_within(device.reader, 150ms)) << "the second waits for the first answer";
    answer(device, first.id(), recv_task_rep(std::nullopt));
    api2::Msg second = read(device);
    EXPECT_NE(first.recv_task_req().file_name(), second.recv_task_req().file_name());
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find("elsewhere"), std::string::npos) << line.text;
}

TEST_F(ResumerTest, AConnectionThatHasClosedIsNotConnected) {
    // A closed connection stays listed until the device monitor (not running here) withdraws
    // it; the pass must not stamp its records with "connection lost".
    const RecordId late = add_incoming(peer_id, "late");
    add_incoming(peer_id + 1, "other");
    { Stream gone = connect(peer_id, "peer"); }
    ASSERT_TRUE(wait_until([&] {
        auto connection = connection_of(peer_id);
        return connection && connection->is_closed();
    }));
    Stream live = connect(peer_id + 1, "other");
    start(transfer_incoming_files_paced(storage, period));
    // The live device is asked again by the next pass: the first has passed "late" by then.
    // The second answer fails, so that "other" is asked no more.
    api2::Msg not_here;
    *not_here.mutable_error() = error_to_proto(TaError::user_friendly("not found"));
    for (int pass = 0; pass < 2; ++pass) {
        api2::Msg request = read(live);
        ASSERT_EQ(request.recv_task_req().file_name(), "other");
        answer(live, request.id(), pass == 0 ? recv_task_rep(std::nullopt) : not_here);
    }
    EXPECT_EQ(incoming(late).error, std::nullopt);
    EXPECT_EQ(log.count("trace [transfer_incoming_files] resume file late"), 0u);

    Stream back = connect(peer_id, "peer");
    api2::Msg request = read(back);
    EXPECT_EQ(request.recv_task_req().file_name(), "late");
}

TEST_F(ResumerTest, AnAnswerForARecordThatWentIsNotWrittenToTheOneThatTookItsId) {
    // Two records of one device: the first asked holds its answer while the user removes both
    // and two new records stand under their ids.
    Stream device = connect(peer_id, "peer");
    const RecordId a = add_incoming(peer_id, "a");
    const RecordId b = add_incoming(peer_id, "b");
    start(transfer_incoming_files_paced(storage, period));
    api2::Msg first = read(device);
    ASSERT_TRUE(first.has_recv_task_req());
    storage->remove_incoming(a);
    storage->remove_incoming(b);
    // A run never gives an id out twice; a load may put other records under them.
    const RecordId made_c = add_incoming(peer_id, "c");
    const RecordId made_d = add_incoming(peer_id, "d");
    const IncomingFile record_c = storage->incoming_by_id(made_c).at(0).second;
    const IncomingFile record_d = storage->incoming_by_id(made_d).at(0).second;
    storage->remove_incoming(made_c);
    storage->remove_incoming(made_d);
    const RecordId c = a;
    const RecordId d = b;
    storage->restore_incoming({{c, record_c}, {d, record_d}});

    api2::Msg not_found;
    *not_found.mutable_error() = error_to_proto(TaError::user_friendly("not found"));
    answer(device, first.id(), not_found);
    // The second record went too: its stale request is never sent.
    api2::Msg next = read(device);
    const std::string name = next.recv_task_req().file_name();
    EXPECT_TRUE(name == "c" || name == "d") << name;
    EXPECT_EQ(incoming(c).error, std::nullopt);
    EXPECT_EQ(incoming(d).error, std::nullopt);
}

TEST_F(ResumerTest, PassesStartAPeriodApartWhateverTheRateOfChanges) {
    const auto paced = 300ms;
    add_incoming(peer_id, "paced");
    const RecordId busy = add_incoming(peer_id + 1, "busy");
    start(transfer_incoming_files_paced(storage, paced));
    Stream device = connect(peer_id, "peer");
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        for (std::uint64_t i = 0; !done; ++i) {
            storage->set_incoming_size(busy, i);
            std::this_thread::sleep_for(10ms);
        }
    });
    std::vector<std::chrono::steady_clock::time_point> at;
    for (int i = 0; i < 4; ++i) {
        api2::Msg request = read(device);
        at.push_back(std::chrono::steady_clock::now());
        answer(device, request.id(), recv_task_rep(std::nullopt));
    }
    done = true;
    publisher.join();
    // A pass run by a change would follow the previous one within about 10 ms. The requests are
    // timed where they arrive, so one that is read late shortens the next gap by as much: each gap
    // is held to half a period and their mean to the period itself.
    for (std::size_t i = 1; i < at.size(); ++i) {
        const auto gap = at[i] - at[i - 1];
        EXPECT_GE(gap, paced / 2);
        EXPECT_LE(gap, paced + 400ms);
    }
    const auto passes = static_cast<int>(at.size()) - 1;
    EXPECT_GE((at.back() - at.front()) / passes, paced - 50ms);
}

class OutgoingResumerTest : public ResumerTest {
protected:
    void TearDown() override {
        std::filesystem::remove_all(folder);
        ResumerTest::TearDown();
    }
    RecordId add_outgoing(const std::string& name = "doc.txt") {
        std::filesystem::create_directories(folder);
        std::ofstream(folder / name) << "some bytes";
        OutgoingFile file;
        file.peer = peer_id;
        file.name = name;
        file.uri = Uri::from_path((folder / name).string());
        file.ts = UtcTime::now();
        const RecordId id = storage->add_outgoing(file);
        (void)storage->merge_outgoing_sync_record(id, resume);
        return id;
    }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tavirin-resume-" + std::to_string(::getpid()));
};

TEST_F(OutgoingResumerTest, AnOutgoingTransferGetsOneSendTaskWhenItsDeviceConnects) {
    const RecordId id = add_outgoing();
    start(transfer_outgoing_files_paced(storage, period));
    ASSERT_TRUE(wait_until([&] { return storage->subscribe_devices().get().empty(); }));
    Stream device = connect(peer_id, "peer");
    api2::Msg request = read(device);
    ASSERT_TRUE(request.has_send_task_req()) << request.DebugString();
    EXPECT_EQ(log.count("trace [transfer_outgoing_files] resume file doc.txt"), 1u);
    // The task holds the record now: no second one.
    EXPECT_NE(storage->outgoing_by_id(id).at(0).second.status, TransferState::Paused);
    EXPECT_FALSE(recv_within(device.reader, 300ms));
    EXPECT_EQ(log.count("trace [transfer_outgoing_files] resume file doc.txt"), 1u);
}

TEST_F(OutgoingResumerTest, ChangesWithNothingToDoDoNotHoldBackTheNextPass) {
    // The device's arrival was a change with nothing to do; a pass for it would keep the file
    // added next waiting for the period (an hour here).
    start(transfer_outgoing_files_paced(storage, std::chrono::hours(1)));
    Stream device = connect(peer_id, "peer");
    ASSERT_TRUE(wait_until([&] { return !storage->subscribe_devices().get().empty(); }));
    add_outgoing();
    api2::Msg request = read(device);
    EXPECT_TRUE(request.has_send_task_req()) << request.DebugString();
}

TEST_F(OutgoingResumerTest, OpenSendsPerDeviceAreBoundedAndTheNextStartsWhenOneEnds) {
    const auto limit = static_cast<int>(transfer::max_open_sends);
    for (int i = 0; i < limit + 4; ++i) add_outgoing("f" + std::to_string(i));
    // No pass comes after the first one: what starts later is started by an ending send.
    start(transfer_outgoing_files_paced(storage, std::chrono::hours(1)));
    Stream device = connect(peer_id, "peer");
    std::vector<api2::Msg> requests;
    for (int i = 0; i < limit; ++i) {
        requests.push_back(read(device));
        ASSERT_TRUE(requests.back().has_send_task_req()) << requests.back().DebugString();
    }
    EXPECT_FALSE(recv_within(device.reader, 300ms)) << "more sends open than the bound";

    // A refusal ends one send (which says so with SendFail); the next of the device starts at
    // once.
    api2::Msg refusal;
    *refusal.mutable_error() = error_to_proto(TaError::user_friendly("not now"));
    answer(device, requests.front().id(), refusal);
    api2::Msg next = read(device);
    if (next.has_send_task_msg()) next = read(device);
    EXPECT_TRUE(next.has_send_task_req()) << next.DebugString();
    EXPECT_FALSE(recv_within(device.reader, 300ms)) << "more sends open than the bound";
}

TEST_F(OutgoingResumerTest, AFileAddedWhileSendsAreOpenStartsWithoutWaitingForAPass) {
    add_outgoing("first");
    start(transfer_outgoing_files_paced(storage, std::chrono::hours(1)));
    Stream device = connect(peer_id, "peer");
    EXPECT_TRUE(read(device).has_send_task_req());
    // The first send is open (its request unanswered); the next pass is an hour away.
    add_outgoing("second");
    api2::Msg second = read(device);
    ASSERT_TRUE(second.has_send_task_req()) << second.DebugString();
    EXPECT_EQ(second.send_task_req().file_name(), "second");
}

TEST_F(ResumerTest, AnIncomingTransferCutByItsPeersSilenceAsksAgain) {
    std::set<std::string> expected;
    for (const ErrorCase& c : error_cases()) {
        const RecordId id = add_incoming(peer_id, c.name);
        if (c.action != SyncAction::Resume)
            (void)storage->merge_incoming_sync_record(id, sync_record_now(c.action));
        (void)storage->swap_incoming_error(id, c.error);
        if (c.tried) expected.insert(c.name);
    }
    start(transfer_incoming_files_paced(storage, period));
    Stream device = connect(peer_id, "peer");
    EXPECT_EQ(names_asked(device, 600ms), expected);
}

TEST_F(OutgoingResumerTest, AnOutgoingTransferCutByItsPeersSilenceStartsAgain) {
    std::set<std::string> expected;
    std::map<std::string, RecordId> ids;
    for (const ErrorCase& c : error_cases()) {
        const RecordId id = add_outgoing(c.name);
        if (c.action != SyncAction::Resume)
            (void)storage->merge_outgoing_sync_record(id, sync_record_now(c.action));
        (void)storage->swap_outgoing_error(id, c.error);
        if (c.tried) expected.insert(c.name);
        ids[c.name] = id;
    }
    start(transfer_outgoing_files_paced(storage, period));
    Stream device = connect(peer_id, "peer");
    EXPECT_EQ(names_asked(device, 600ms), expected);
    for (const ErrorCase& c : error_cases()) {
        SCOPED_TRACE(c.name);
        const OutgoingFile record = storage->outgoing_by_id(ids[c.name]).at(0).second;
        // The attempt that runs is no silence; the others keep their errors.
        EXPECT_EQ(record.error, c.tried ? std::optional<TaError>() : c.error);
        EXPECT_EQ(record.status != TransferState::Paused, c.tried);
    }
}

TEST_F(OutgoingResumerTest, ASendRefusedForNowIsTriedAgainByItselfEachTimeLater) {
    start(transfer_outgoing_files_paced(storage, refusal_period));
    Stream device = connect(peer_id, "peer");
    int n = 0;
    for (const TaError& refusal : refusals()) {
        SCOPED_TRACE(error_debug(refusal));
        const std::string name = "refused-" + std::to_string(n++);
        const RecordId id = add_outgoing(name);
        // The receiver takes each offer, then refuses it, as it does past its open receives.
        const auto at = requests_for(device, name, 5, [&](const api2::Msg& request) {
            api2::Msg taken;
            taken.mutable_send_task_rep();
            answer(device, request.id(), taken);
            const auto task = transfer::id_from_proto(request.send_task_req().task_id());
            send(device.writer, transfer::task_envelope(task, transfer::recv_fail_msg(refusal)));
        });
        expect_waits_grow(at);
        (void)storage->merge_outgoing_sync_record(id, sync_record_now(SyncAction::Pause));
    }
}

TEST_F(ResumerTest, AnIncomingTransferRefusedForNowAsksAgainEachTimeLater) {
    start(transfer_incoming_files_paced(storage, refusal_period));
    Stream device = connect(peer_id, "peer");
    int n = 0;
    for (const TaError& refusal : refusals()) {
        SCOPED_TRACE(error_debug(refusal));
        const std::string name = "refused-" + std::to_string(n++);
        const RecordId id = add_incoming(peer_id, name);
        (void)storage->swap_incoming_error(id, refusal);
        // The sender takes each request; its offers are refused here again (the record keeps
        // its refusal).
        const auto at = requests_for(device, name, 5, [&](const api2::Msg& request) {
            answer(device, request.id(), recv_task_rep(std::nullopt));
        });
        expect_waits_grow(at);
        (void)storage->merge_incoming_sync_record(id, sync_record_now(SyncAction::Pause));
    }
}

}  // namespace
}  // namespace tavirin::process::testing
