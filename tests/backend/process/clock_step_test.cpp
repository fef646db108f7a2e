// Records stamped later than this device's clock (the wall clock stepped back since they were
// stamped, or the peer's clock runs ahead): once the receiver holds the whole file, both records
// end Complete, and the outgoing resumer never sends the file again. Two stores joined by a real
// control connection, the resumers of both sides running, the bytes over loopback TCP.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backend/process/process_fixture.hpp"
#include "backend/transfer/api2_devices.hpp"
#include "core/records_debug.hpp"
#include "core/time.hpp"
#include "core/vocabulary_conv.hpp"
#include "process/transfer_resumers.hpp"

namespace tavirin::process::testing {
namespace {

using namespace std::chrono_literals;
using transfer::testing::hash_of;
using transfer::testing::MiB;

constexpr auto period = 50ms;

// Whose user resumed the records that a Pause stamped ahead held; none: the sender's record was
// stamped ahead when it was offered, and nobody acted.
enum class Resumed { BySender, ByReceiver, Nobody };

struct Case {
    std::string name;  // also the file's
    Resumed resumed;
};

class ClockSteppedBack : public transfer::testing::Api2Devices {
protected:
    ClockSteppedBack() : Api2Devices(242, 243) {}
    // Before the runtime ends.
    ~ClockSteppedBack() override {
        for (auto& task : resumers) task.abort();
    }

    void start(asio::awaitable<void> body) {
        resumers.push_back(async::spawn(runtime.handle(), std::move(body)).abort_handle());
    }

    // a's record of `name` to b, of a file of 3 MiB, with `sync`; b's of it with `sync` too,
    // unless none.
    RecordId add_records(const std::string& name, const SyncRecord& sync, bool on_b) {
        const auto folder = a->os->root() / "files";
        std::filesystem::create_directories(folder);
        transfer::testing::write_pattern(folder / name, 3 * MiB, name.size());
        OutgoingFile out;
        out.peer = b->id;
        out.name = name;
        out.uri = Uri::from_path((folder / name).string());
        out.ts = UtcTime::now();
        out.sync_record = sync;
        const RecordId id = a->storage->add_outgoing(out);
        if (on_b) {
            IncomingFile in;
            in.peer = a->id;
            in.name = name;
            in.ts = UtcTime::now();
            in.sync_record = sync;
            (void)b->storage->get_or_insert_incoming(in);
        }
        return id;
    }
    std::optional<IncomingEntry> incoming(const std::string& name) {
        for (const auto& entry : b->storage->subscribe_incoming().get())
            if (entry.second.name == name) return entry;
        return std::nullopt;
    }
    static bool complete(TransferState status, const SyncRecord& sync) {
        return status == TransferState::Paused && sync.action == SyncAction::Complete;
    }
    bool both_complete(RecordId id, const std::string& name) {
        auto out = a->storage->outgoing_by_id(id);
        auto in = incoming(name);
        return !out.empty() && complete(out[0].second.status, out[0].second.sync_record) && in &&
               complete(in->second.status, in->second.sync_record);
    }
    // The sends of the file that the outgoing resumer started.
    std::size_t attempts(const std::string& name) const {
        return log.count("trace [transfer_outgoing_files] resume file " + name);
    }

    ProcessLog log;
    std::vector<async::AbortHandle> resumers;
};

TEST_F(ClockSteppedBack, AFileTheReceiverHoldsWholeEndsCompleteOnBothSidesAndIsNotSentAgain) {
    const std::vector<Case> cases = {
        {"resumed-by-sender.bin", Resumed::BySender},
        {"resumed-by-receiver.bin", Resumed::ByReceiver},
        {"offered-ahead.bin", Resumed::Nobody},
    };
    const auto ahead =
        millis_to_utc(UtcTime::now().truncated_to_millis().unix_millis() + 3'600'000);
    ASSERT_TRUE(ahead);
    std::vector<RecordId> ids;
    for (const Case& c : cases) {
        if (c.resumed == Resumed::Nobody) {
            ids.push_back(add_records(c.name, {*ahead, SyncAction::Resume}, false));
            continue;
        }
        // The Pause came before the clock stepped back; both sides hold it.
        const RecordId id = add_records(c.name, {*ahead, SyncAction::Pause}, true);
        const SyncRecord resume = sync_record_now(SyncAction::Resume);
        if (c.resumed == Resumed::BySender) {
            (void)a->storage->merge_outgoing_user_act(id, resume);
        } else {
            (void)b->storage->merge_incoming_user_act(incoming(c.name)->first, resume);
        }
        ids.push_back(id);
    }
    start(transfer_outgoing_files_paced(a->storage, period));
    start(transfer_incoming_files_paced(b->storage, period));

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const bool done = transfer::testing::wait_until(
            [&] { return both_complete(ids[i], c.name); }, std::chrono::seconds(20));
        const OutgoingFile out = a->storage->outgoing_by_id(ids[i]).at(0).second;
        const auto in_entry = incoming(c.name);
        ASSERT_TRUE(in_entry) << "b holds no record of it";
        const IncomingFile& in = in_entry->second;
        EXPECT_TRUE(done) << "a: " << transfer_state_name(out.status) << " "
                          << debug_string(out.sync_record)
                          << ", b: " << transfer_state_name(in.status) << " "
                          << debug_string(in.sync_record) << ", " << attempts(c.name)
                          << " attempts";
        EXPECT_EQ(hash_of(b->downloads() / c.name), hash_of(a->os->root() / "files" / c.name));
        // Later than every stamp the records held: a peer that offers or asks with what it
        // held is answered with the Complete.
        EXPECT_GT(out.sync_record.ts, *ahead) << debug_string(out.sync_record);
        EXPECT_GT(in.sync_record.ts, *ahead) << debug_string(in.sync_record);
    }
    std::vector<std::size_t> sent;
    for (const Case& c : cases) sent.push_back(attempts(c.name));
    // Many passes of the resumer: none starts a send of a file that arrived.
    EXPECT_FALSE(transfer::testing::wait_until(
        [&] {
            for (std::size_t i = 0; i < cases.size(); ++i)
                if (attempts(cases[i].name) != sent[i]) return true;
            return false;
        },
        period * 10))
        << "a file that arrived was sent again";
}

}  // namespace
}  // namespace tavirin::process::testing
