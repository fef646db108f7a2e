// A file dropped again while it is being sent, or while its send waits to begin, over either
// protocol: the same file again is answered at once and changes nothing, and its send goes on; a
// new version saved over its path by rename is another file, refused with its reason, and the
// send delivers the version it opened.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/transfer/api2_devices.hpp"
#include "core/partial_file.hpp"
#include "core/peer_sends.hpp"
#include "core/vocabulary_conv.hpp"
#include "grpc_sender_fixture.hpp"
#include "service/cli/sending.hpp"
#include "service/cli/transfer_control.hpp"
#include "support/files.hpp"
#include "transfer/api2_peer_link.hpp"
#include "transfer/send_task.hpp"
#include "transfer/transfer_id.hpp"

namespace tavirin::service::cli {
namespace {

namespace fs = std::filesystem;
using transfer::testing::file_len;
using transfer::testing::hash_of;
using transfer::testing::MiB;
using transfer::testing::write_pattern;

// What SendFile answered: none for success.
using DropAnswer = testing::Answer;
using testing::drop_of;
using testing::grpc_receiver;

// While the send of `file` holds in its middle (its record in Progress): the same file dropped
// again is answered at once and leaves the send as it is; a new version saved over the path by
// rename, as editors save, is refused with the reason a second file of the name gets.
void drops_while_it_is_sent(const std::function<DropAnswer(const fs::path&)>& drop,
                            const std::function<OutgoingFile()>& record, const fs::path& file) {
    ASSERT_EQ(record().status, TransferState::Progress);
    EXPECT_EQ(drop(file), std::nullopt);
    EXPECT_EQ(record().status, TransferState::Progress);
    EXPECT_EQ(record().error, std::nullopt);

    const fs::path saved = file.string() + ".new";
    write_pattern(saved, file_len(file), 99);
    fs::rename(saved, file);
    EXPECT_EQ(drop(file), TaError::user_friendly(std::string(running_send_text)));
    EXPECT_EQ(record().status, TransferState::Progress);
    EXPECT_EQ(record().error, std::nullopt);
}

// ---- over the gRPC peer service: SendFile itself sends, and answers once the send has ended

class RepeatedDropOverGrpc : public testing::GrpcSenderTest {
protected:
    OutgoingFile record(const std::string& name) const {
        return storage->outgoing_by_peer_and_name(grpc_receiver, name).at(0).second;
    }
    // The receiver's records of the name.
    std::size_t incoming_count(const std::string& name) const {
        const IncomingList list = receiver.storage->subscribe_incoming().get();
        return static_cast<std::size_t>(
            std::count_if(list.begin(), list.end(),
                          [&](const auto& entry) { return entry.second.name == name; }));
    }
};

TEST_F(RepeatedDropOverGrpc, TheSameFileAgainIsSilentAndANewVersionUnderItsPathIsRefused) {
    const fs::path file = os->root() / "files" / "report.bin";
    fs::create_directories(file.parent_path());
    write_pattern(file, 256 * 1024 + 5, 1);
    const std::uint64_t sent_version = hash_of(file);
    gate.allow(64 * 1024);
    auto first = std::async(std::launch::async, [&] { return drop(file); });
    const fs::path partial = receiver.os->default_downloads() / partial_file_name("report.bin");
    ASSERT_TRUE(testing::wait_until([&] { return file_len(partial) == 64 * 1024; }));

    drops_while_it_is_sent([this](const fs::path& f) { return drop(f); },
                           [this] { return record("report.bin"); }, file);

    gate.open();
    EXPECT_EQ(first.get(), std::nullopt);
    EXPECT_EQ(hash_of(receiver.os->default_downloads() / "report.bin"), sent_version);
    EXPECT_EQ(record("report.bin").sync_record.action, SyncAction::Complete);
}

// Every place among the peer's sends taken (or `count` of them), for as long as the object lives.
struct PlacesTaken {
    PlacesTaken(async::Runtime& runtime, Storage& storage, DeviceId peer,
                std::size_t count = PeerSends::per_peer) {
        for (std::size_t i = 0; i < count; ++i) {
            auto place = async::block_on(runtime.handle(), storage.peer_sends().take(peer));
            EXPECT_TRUE(place.ok());
            if (place.ok()) places.push_back(std::move(*place));
        }
    }
    std::vector<async::SemaphorePermit> places;
};

// Before its send has a place and a connection, the same file dropped again is answered at once
// and starts nothing of its own: the first send delivers the file, once.
TEST_F(RepeatedDropOverGrpc, TheSameFileAgainBeforeItsSendBeginsIsSilent) {
    const fs::path file = os->root() / "files" / "report.bin";
    fs::create_directories(file.parent_path());
    write_pattern(file, 256 * 1024 + 5, 2);
    const std::uint64_t sent_version = hash_of(file);
    std::future<DropAnswer> first;
    std::future<DropAnswer> second;
    std::optional<PlacesTaken> taken;
    taken.emplace(runtime, *storage, grpc_receiver);

    first = std::async(std::launch::async, [&] { return drop(file); });
    ASSERT_TRUE(testing::wait_until(
        [&] { return !storage->outgoing_by_peer_and_name(grpc_receiver, "report.bin").empty(); }));
    second = std::async(std::launch::async, [&] { return drop(file); });
    // Answered while every place is still taken: it waits for none.
    ASSERT_TRUE(testing::wait_until([&] {
        return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << "the second drop waits for a place of its own";
    EXPECT_EQ(second.get(), std::nullopt);

    taken.reset();
    EXPECT_EQ(first.get(), std::nullopt);
    const fs::path downloads = receiver.os->default_downloads();
    EXPECT_EQ(hash_of(downloads / "report.bin"), sent_version);
    EXPECT_EQ(test_support::folder_entries(downloads), std::set<std::string>{"report.bin"});
    EXPECT_EQ(record("report.bin").sync_record.action, SyncAction::Complete);
}

// A send paused while it waits for its place ends there: nothing goes, and its drop is answered
// as a pause leaves it, without an error.
TEST_F(RepeatedDropOverGrpc, ASendPausedBeforeItBeginsSendsNothing) {
    const fs::path file = os->root() / "files" / "report.bin";
    fs::create_directories(file.parent_path());
    write_pattern(file, 1000, 3);
    std::future<DropAnswer> dropped;
    std::optional<PlacesTaken> taken;
    taken.emplace(runtime, *storage, grpc_receiver);

    dropped = std::async(std::launch::async, [&] { return drop(file); });
    ASSERT_TRUE(testing::wait_until([&] {
        const auto found = storage->outgoing_by_peer_and_name(grpc_receiver, "report.bin");
        return !found.empty() && found.front().second.status != TransferState::Paused;
    }));
    pause_outgoing_transfer(
        *storage, storage->outgoing_by_peer_and_name(grpc_receiver, "report.bin").at(0).first);
    taken.reset();
    EXPECT_EQ(dropped.get(), std::nullopt);
    EXPECT_EQ(record("report.bin").status, TransferState::Paused);
    EXPECT_EQ(record("report.bin").sync_record.action, SyncAction::Pause);
    EXPECT_EQ(record("report.bin").error, std::nullopt);
    EXPECT_EQ(incoming_count("report.bin"), 0u);
}

// Paused while it waits for its place, then resumed before a place comes: the pause ends the
// drop's wait as it would end any, and the resume takes the paused record and sends the file.
TEST_F(RepeatedDropOverGrpc, ASendPausedThenResumedWhileItWaitsForItsPlaceIsSent) {
    const fs::path file = os->root() / "files" / "report.bin";
    fs::create_directories(file.parent_path());
    write_pattern(file, 256 * 1024 + 5, 4);
    const std::uint64_t sent_version = hash_of(file);
    std::future<DropAnswer> dropped;
    std::future<DropAnswer> resumed;
    std::optional<PlacesTaken> taken;
    taken.emplace(runtime, *storage, grpc_receiver);

    dropped = std::async(std::launch::async, [&] { return drop(file); });
    ASSERT_TRUE(testing::wait_until([&] {
        const auto found = storage->outgoing_by_peer_and_name(grpc_receiver, "report.bin");
        return !found.empty() && found.front().second.status == TransferState::Indeterminate;
    }));
    const RecordId id = storage->outgoing_by_peer_and_name(grpc_receiver, "report.bin").at(0).first;
    pause_outgoing_transfer(*storage, id);
    resumed = std::async(std::launch::async, [&] { return resume(id); });
    EXPECT_EQ(dropped.get(), std::nullopt);
    ASSERT_TRUE(testing::wait_until([&] {
        return record("report.bin").status == TransferState::Indeterminate;
    })) << "the resume did not take the paused record";

    taken.reset();
    EXPECT_EQ(resumed.get(), std::nullopt);
    const fs::path downloads = receiver.os->default_downloads();
    EXPECT_EQ(hash_of(downloads / "report.bin"), sent_version);
    EXPECT_EQ(test_support::folder_entries(downloads), std::set<std::string>{"report.bin"});
    EXPECT_EQ(record("report.bin").sync_record.action, SyncAction::Complete);
    EXPECT_EQ(record("report.bin").status, TransferState::Paused);
}

// Paused in its middle and dropped again at once, while the paused send is still stopping: the
// second drop waits for that stop to end, takes the paused record up again and sends the file.
TEST_F(RepeatedDropOverGrpc, AFileDroppedAgainWhileItsPausedSendStopsIsSent) {
    const fs::path file = os->root() / "files" / "report.bin";
    fs::create_directories(file.parent_path());
    write_pattern(file, 256 * 1024 + 5, 5);
    const std::uint64_t sent_version = hash_of(file);
    gate.allow(64 * 1024);
    auto first = std::async(std::launch::async, [&] { return drop(file); });
    const fs::path downloads = receiver.os->default_downloads();
    ASSERT_TRUE(testing::wait_until(
        [&] { return file_len(downloads / partial_file_name("report.bin")) == 64 * 1024; }));
    // The first send holds the one place left: the second can only have it once the first ends.
    std::optional<PlacesTaken> others;
    others.emplace(runtime, *storage, grpc_receiver, PeerSends::per_peer - 1);
    const RecordId id = storage->outgoing_by_peer_and_name(grpc_receiver, "report.bin").at(0).first;
    pause_outgoing_transfer(*storage, id);
    ASSERT_EQ(record("report.bin").status, TransferState::Stopping);

    auto second = std::async(std::launch::async, [&] { return drop(file); });
    // The second drop has come (it merges Resume) while the first send is held in a read, and it
    // waits for that send to stop.
    ASSERT_TRUE(testing::wait_until(
        [&] { return record("report.bin").sync_record.action == SyncAction::Resume; }));
    EXPECT_FALSE(testing::wait_until(
        [&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::milliseconds(300)))
        << "the second drop was answered while the paused send still stopped";
    gate.open();
    EXPECT_EQ(first.get(), std::nullopt);
    EXPECT_EQ(second.get(), std::nullopt);
    others.reset();
    EXPECT_EQ(hash_of(downloads / "report.bin"), sent_version);
    EXPECT_EQ(test_support::folder_entries(downloads), std::set<std::string>{"report.bin"});
    EXPECT_EQ(record("report.bin").sync_record.action, SyncAction::Complete);
    EXPECT_EQ(record("report.bin").error, std::nullopt);
}

// ---- over api2: SendFile answers at once, and the resumer starts the send

class RepeatedDropOverApi2 : public transfer::testing::Api2Devices {
protected:
    RepeatedDropOverApi2() : Api2Devices(252, 253) { a->storage->set_settings_loaded(true); }
    ~RepeatedDropOverApi2() override { a->os->gate().open(); }

    DropAnswer drop(const fs::path& file) {
        auto answered = async::block_on(runtime.handle(), send_file(service, drop_of(b->id, file)));
        EXPECT_TRUE(answered.ok()) << "the call did not end";
        if (!answered.ok() || answered->ok()) return std::nullopt;
        return answered->error();
    }
    OutgoingFile record(const std::string& name) const {
        return a->storage->outgoing_by_peer_and_name(b->id, name).at(0).second;
    }
    // The send of the record, as the resumer starts it.
    void start_send(const std::string& name) {
        const OutgoingEntry entry = a->storage->outgoing_by_peer_and_name(b->id, name).at(0);
        auto device = a->storage->device_by_id(b->id);
        ASSERT_TRUE(device && device->connection);
        auto task = std::make_unique<transfer::SendTask>(
            transfer::new_transfer_id(), entry.first, entry.second, Device{b->id, "b"},
            transfer::Api2PeerLink::of(*device), a->storage, runtime.handle());
        async::spawn(runtime.handle(), transfer::SendTask::run(std::move(task))).detach();
    }

    CliService service{a->storage};
};

TEST_F(RepeatedDropOverApi2, TheSameFileAgainIsSilentAndANewVersionUnderItsPathIsRefused) {
    const fs::path file = a->os->root() / "files" / "report.bin";
    fs::create_directories(file.parent_path());
    write_pattern(file, 4 * MiB + 5, 1);
    const std::uint64_t sent_version = hash_of(file);
    a->os->gate().allow(MiB);
    ASSERT_EQ(drop(file), std::nullopt);
    start_send("report.bin");
    ASSERT_TRUE(testing::wait_until([&] { return file_len(b->partial("report.bin")) == MiB; }));

    drops_while_it_is_sent([this](const fs::path& f) { return drop(f); },
                           [this] { return record("report.bin"); }, file);

    a->os->gate().open();
    ASSERT_TRUE(transfer::testing::wait_until([&] {
        return record("report.bin").sync_record.action == SyncAction::Complete &&
               record("report.bin").status == TransferState::Paused;
    }));
    EXPECT_EQ(hash_of(b->downloads() / "report.bin"), sent_version);
}

}  // namespace
}  // namespace tavirin::service::cli
