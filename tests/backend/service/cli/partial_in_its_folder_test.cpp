// A transfer's partial file stays in the folder where its receive began, whatever downloads
// folder the user picks meanwhile: its removal takes that file, and its resume goes on from it.
// Once the file is gone (the transfer starts over from its first byte), the next one begins in
// the folder chosen then.

#include <gtest/gtest.h>

#include <filesystem>

#include "async/task.hpp"
#include "backend/service/api/service_fixture.hpp"
#include "backend/transfer/two_devices.hpp"
#include "core/file_identity.hpp"
#include "core/partial_file.hpp"
#include "core/vocabulary_conv.hpp"
#include "service/api/send_file_to_peer.hpp"
#include "service/cli/transfer_control.hpp"
#include "support/earlier_receive.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

namespace tavirin::service::cli {
namespace {

namespace fs = std::filesystem;
using S = TransferState;
using test_support::wait_until;
using transfer::testing::file_len;
using transfer::testing::hash_of;
using transfer::testing::MiB;
using transfer::testing::write_pattern;

class PartialInItsFolder : public transfer::testing::TwoDevices {
protected:
    PartialInItsFolder() {
        // As the desktop: partial files open in the folder Storage holds now.
        b->os->set_downloads([storage = std::weak_ptr<Storage>(b->storage)] {
            auto held = storage.lock();
            return held ? held->downloads_dir() : Uri{};
        });
    }

    // a's send of `name` to b, stopped by b's pause with 3 MiB or more in b's partial file in
    // the default downloads folder; then the user picks `elsewhere`.
    RecordId begun_then_folder_changed(const std::string& name) {
        src = source(name, 8 * MiB + 5);
        const RecordId id = add_outgoing(name, src);
        a->os->gate().allow(3 * MiB);
        const auto started = std::chrono::steady_clock::now();
        start_send(id);
        EXPECT_TRUE(wait_until([&] { return file_len(b->partial(name)) >= 3 * MiB; }));
        const RecordId in = *incoming_id(name);
        (void)b->storage->merge_incoming_sync_record(in, sync_record_now(SyncAction::Pause));
        (void)b->storage->set_incoming_state(in, S::Stopping);
        // The store takes the count at most once a second.
        EXPECT_TRUE(wait_until([&] {
            return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(1500);
        }));
        a->os->gate().open();
        EXPECT_TRUE(wait_until([&] { return settled(id, name); }));
        EXPECT_GE(incoming(name)->transferred, 3 * MiB);
        fs::create_directories(elsewhere());
        b->storage->set_downloads_dir(Uri::from_path(elsewhere().string()));
        return id;
    }

    fs::path elsewhere() const { return b->os->root() / "elsewhere"; }

    fs::path src;
};

TEST_F(PartialInItsFolder, RemovalTakesThePartialFileFromTheFolderItBeganIn) {
    begun_then_folder_changed("r.bin");
    auto removed =
        async::block_on(rt(), remove_incoming_transfer(b->storage, *incoming_id("r.bin")));
    ASSERT_TRUE(removed.ok() && removed->has_value());
    EXPECT_TRUE((*removed)->ok());
    EXPECT_FALSE(incoming("r.bin"));
    EXPECT_FALSE(fs::exists(b->partial("r.bin"))) << "left in the folder it began in";
    EXPECT_TRUE(fs::is_empty(elsewhere()));
}

// The partial file is committed where it was begun: a rename in its own folder, never a copy
// across file systems.
TEST_F(PartialInItsFolder, ResumeGoesOnFromThePartialFileWhereItBegan) {
    const RecordId id = begun_then_folder_changed("g.bin");
    const std::uint64_t partial = file_len(b->partial("g.bin"));
    auto tap = b->record.outgoing.subscribe();
    add_outgoing("g.bin", src);
    start_send(id);
    ASSERT_TRUE(wait_until([&] { return completed(id, "g.bin"); }));
    std::vector<std::uint64_t> positions;
    for (auto r = tap.try_recv(); r.ok(); r = tap.try_recv())
        if (r->has_send_task_msg() && r->send_task_msg().has_file_pos())
            positions.push_back(r->send_task_msg().file_pos());
    EXPECT_EQ(positions, std::vector<std::uint64_t>{partial});
    EXPECT_EQ(hash_of(b->downloads() / "g.bin"), hash_of(src));
    EXPECT_FALSE(fs::exists(b->partial("g.bin")));
    EXPECT_TRUE(fs::is_empty(elsewhere()));
}

// The sender's file changed while the receive was paused: the attempt that resumes it ends
// before any byte and takes the partial file away, and the next one, which the record goes on
// to by itself, starts from the first byte in the folder chosen now.
TEST_F(PartialInItsFolder, ARestartFromTheFirstByteBeginsInTheFolderChosenNow) {
    const RecordId id = begun_then_folder_changed("z.bin");
    write_pattern(src, file_len(src), 8);
    add_outgoing("z.bin", src);
    start_send(id);
    ASSERT_TRUE(
        wait_until([&] { return settled(id, "z.bin") && !fs::exists(b->partial("z.bin")); }));
    EXPECT_EQ(incoming("z.bin")->error, TaError::user_friendly(std::string(source_changed_text)));
    EXPECT_EQ(outgoing(id)->error, std::nullopt);
    EXPECT_EQ(outgoing(id)->sync_record.action, SyncAction::Resume);

    start_send(id);
    ASSERT_TRUE(wait_until([&] { return completed(id, "z.bin"); }));
    EXPECT_EQ(hash_of(elsewhere() / "z.bin"), hash_of(src));
    EXPECT_FALSE(fs::exists(b->downloads() / "z.bin")) << "received into the folder it left";
}

// The same over the gRPC peer service, whose sender compares the last bytes of the partial file
// with its own and, when they differ, tells the receiver to start over in the same attempt.
constexpr DeviceId peer_sender = 11;
constexpr DeviceId peer_receiver = 22;

class PartialInItsFolderOverGrpc : public ::testing::Test {
protected:
    PartialInItsFolderOverGrpc() {
        const auto loopback = asio::ip::make_address("127.0.0.1");
        EXPECT_TRUE(receiver.storage->add_peer_if_unknown(Peer{peer_sender, "sender", loopback}));
        EXPECT_TRUE(sender.storage->add_peer_if_unknown(Peer{peer_receiver, "receiver", loopback}));
        receiver.os->set_downloads([storage = std::weak_ptr<Storage>(receiver.storage)] {
            auto held = storage.lock();
            return held ? held->downloads_dir() : Uri{};
        });
    }

    // A receive of `name` paused with `first` in its partial file in the default downloads
    // folder; then the user picks `elsewhere`.
    void paused_then_folder_changed(const std::string& name, const std::string& first,
                                    std::uint64_t size) {
        const fs::path began = receiver.os->default_downloads();
        test_support::left_by_an_earlier_receive(*receiver.storage, peer_sender, began, name, first,
                                                 size, Uri::from_path(began.string()));
        fs::create_directories(elsewhere());
        receiver.storage->set_downloads_dir(Uri::from_path(elsewhere().string()));
    }

    Result<void> send(const std::string& name) {
        const Uri uri = Uri::from_path((sender.os->root() / name).string());
        if (sender.storage->outgoing_by_peer_and_name(peer_receiver, name).empty()) {
            OutgoingFile record;
            record.peer = peer_receiver;
            record.name = name;
            record.uri = uri;
            record.sync_record = sync_record_now(SyncAction::Resume);
            record.ts = UtcTime::now();
            (void)sender.storage->add_outgoing(std::move(record));
        }
        return sender.run(api::send_file_to_peer(
            sender.storage, api::send_chunk_size, uri,
            Peer{peer_receiver, "receiver", asio::ip::make_address("127.0.0.1")}, receiver.port()));
    }

    fs::path elsewhere() const { return receiver.os->root() / "elsewhere"; }

    api::testing::Device receiver{peer_receiver, "receiver"};
    api::testing::Device sender{peer_sender, "sender", false};
};

TEST_F(PartialInItsFolderOverGrpc, ARestartFromTheFirstByteBeginsInTheFolderChosenNow) {
    struct Case {
        const char* name;
        std::size_t changed_at;  // the byte of the partial file that the new version changed
        std::optional<TaError> first_send;
    };
    // The receiver answers with the partial file's last 100 bytes.
    const Case cases[] = {
        {"its last bytes: started over in the attempt", 3'990, std::nullopt},
        {"an earlier byte: the hash fails, the next attempt starts over", 10,
         TaError::other("hash mismatch")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::to_string(c.changed_at) + ".bin";
        std::string bytes(9'000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        paused_then_folder_changed(name, bytes.substr(0, 4'000), bytes.size());
        bytes[c.changed_at] ^= 0x55;
        test_support::write_file(sender.os->root() / name, bytes);

        auto first = send(name);
        EXPECT_EQ(first.ok() ? std::nullopt : std::optional(first.error()), c.first_send);
        if (!first.ok()) {
            EXPECT_FALSE(fs::exists(receiver.os->default_downloads() / partial_file_name(name)));
            auto again = send(name);
            ASSERT_TRUE(again.ok()) << again.error();
        }
        EXPECT_TRUE(test_support::read_file(elsewhere() / name) == bytes)
            << "not received whole into the folder chosen now";
        EXPECT_FALSE(fs::exists(receiver.os->default_downloads() / name))
            << "received into the folder it left";
        EXPECT_FALSE(fs::exists(receiver.os->default_downloads() / partial_file_name(name)));
    }
}

}  // namespace
}  // namespace tavirin::service::cli
