// A transfer's partial file stays in the folder where its receive began, whatever downloads
// folder the user picks meanwhile: its removal takes that file, and its resume goes on from it.

#include <gtest/gtest.h>

#include <filesystem>

#include "async/task.hpp"
#include "backend/transfer/two_devices.hpp"
#include "core/vocabulary_conv.hpp"
#include "service/cli/transfer_control.hpp"
#include "support/wait.hpp"

namespace tavirin::service::cli {
namespace {

namespace fs = std::filesystem;
using S = TransferState;
using test_support::wait_until;
using transfer::testing::file_len;
using transfer::testing::hash_of;
using transfer::testing::MiB;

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

}  // namespace
}  // namespace tavirin::service::cli
