// Whole transfers between two devices over loopback TCP.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "async/select.hpp"
#include "backend/transfer/scripted_sender.hpp"
#include "backend/transfer/two_devices.hpp"
#include "support/dot_names.hpp"
#include "support/files.hpp"

namespace tavirin::transfer::testing {
namespace {

class SizeCases : public TwoDevices, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(SizeCases, ArrivesWholeUnderItsOwnName) {
    const std::uint64_t size = GetParam();
    const std::string name = "file-" + std::to_string(size) + ".bin";
    const auto src = source(name, size);
    const RecordId id = add_outgoing(name, src);
    start_send(id);

    ASSERT_TRUE(wait_until([&] { return completed(id, name); }));
    EXPECT_EQ(hash_of(b->downloads() / name), hash_of(src));
    EXPECT_EQ(file_len(b->downloads() / name), size);
    EXPECT_FALSE(std::filesystem::exists(b->partial(name)));
    auto out = *outgoing(id);
    auto in = *incoming(name);
    EXPECT_EQ(out.error, std::nullopt);
    EXPECT_EQ(in.error, std::nullopt);
    EXPECT_EQ(out.size, size);
    EXPECT_EQ(in.size, size);
    EXPECT_EQ(out.transferred, size);
    EXPECT_EQ(in.transferred, size);
    EXPECT_EQ(out.mbytes_per_sec, std::nullopt);
    EXPECT_EQ(in.mbytes_per_sec, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeCases, ::testing::Values(0, 1, MiB, MiB + 1, 3 * MiB + 12345));

using Transfers = TwoDevices;

// A small file's sender writes every byte and ends its transport right after it names that
// transport to b; the message that names it reaches b seconds later (behind a long text on a
// slow link, say), long after the transport's end. The transport still holds the whole file:
// b's task takes it and the file arrives, its bytes crossing once.
TEST_F(Transfers, ASmallFileWhoseTransportIsNamedLateArrivesOnce) {
    using namespace std::chrono_literals;
    // Well past the wait after which a connection whose peer ended is closed when it holds
    // nothing left to read.
    connection->hold_to_b([](const Msg& msg) -> std::chrono::steady_clock::duration {
        if (msg.has_send_task_msg() && msg.send_task_msg().has_use_transport_id()) return 4s;
        return 0s;
    });
    for (const std::uint64_t size : {std::uint64_t{1}, std::uint64_t{10 * 1024 + 3}}) {
        const std::string name = "named-late-" + std::to_string(size) + ".bin";
        SCOPED_TRACE(name);
        const auto src = source(name, size);
        const RecordId id = add_outgoing(name, src);
        const std::uint64_t before = b->transport_bytes->load();
        start_send(id);
        ASSERT_TRUE(wait_until([&] { return completed(id, name) || outgoing(id)->error; }));
        EXPECT_EQ(outgoing(id)->error, std::nullopt);
        EXPECT_EQ(incoming(name)->error, std::nullopt);
        ASSERT_TRUE(completed(id, name));
        EXPECT_EQ(hash_of(b->downloads() / name), hash_of(src));
        // The file's bytes and one transport's greeting.
        const std::uint64_t crossed = b->transport_bytes->load() - before;
        EXPECT_GE(crossed, size);
        EXPECT_LT(crossed, size + 512);
    }
}

TEST_F(Transfers, LargeFileArrivesWhole) {
    const std::uint64_t size = 160 * MiB + 7;
    const auto src = source("large.bin", size);
    const RecordId id = add_outgoing("large.bin", src);
    start_send(id);
    ASSERT_TRUE(wait_until([&] { return completed(id, "large.bin"); }, std::chrono::minutes(4)));
    EXPECT_EQ(hash_of(b->downloads() / "large.bin"), hash_of(src));
    EXPECT_EQ(incoming("large.bin")->transferred, size);
}

TEST_F(Transfers, ReceiverConnectsBackWhenTheSenderCannotDial) {
    stop_listening(*b);
    const auto src = source("back.bin", 2 * MiB + 3);
    const RecordId id = add_outgoing("back.bin", src);
    start_send(id);
    ASSERT_TRUE(wait_until([&] { return completed(id, "back.bin"); }));
    EXPECT_EQ(hash_of(b->downloads() / "back.bin"), hash_of(src));
}

// Into the home folder no name beginning with a dot is received: a shell or a session would
// run it from there. The refusal comes before any file is made and shows on the sender's
// record; other names still arrive there, and into any other folder such a name arrives too.
TEST_F(Transfers, DotNamesAreNotReceivedIntoTheHomeFolder) {
    for (const auto& c : test_support::dot_name_cases) {
        SCOPED_TRACE(c.name);
        b->os->set_home(c.downloads_is_home ? b->downloads() : b->os->root() / "home");
        const auto before = test_support::folder_entries(b->downloads());
        const auto src = source(c.name, 60);
        const RecordId id = add_outgoing(c.name, src);
        start_send(id);
        ASSERT_TRUE(wait_until([&] {
            auto out = outgoing(id);
            return out && out->status == TransferState::Paused &&
                   (out->error || out->sync_record.action == SyncAction::Complete);
        }));
        if (c.arrives) {
            ASSERT_TRUE(wait_until([&] { return completed(id, c.name); }));
            EXPECT_EQ(hash_of(b->downloads() / c.name), hash_of(src));
        } else {
            EXPECT_EQ(outgoing(id)->error, TaError::user_friendly(test_support::dot_name_refusal));
            EXPECT_FALSE(incoming(c.name));
            EXPECT_EQ(test_support::folder_entries(b->downloads()), before);
        }
    }
}

// A peer offers a name beginning with a dot while the downloads folder is another folder; the
// user then chooses home, and the peer sends the size, the bytes and the hash. The partial file
// would open in home: the name is refused there before a byte flows, nothing is written in
// home, and the refusal shows on the record.
TEST_F(Transfers, ADotNameIsRefusedWhereThePartialFileWouldOpen) {
    const auto home = b->os->root() / "home";
    std::filesystem::create_directory(home);
    b->os->set_home(home);
    ScriptedSender peer(link(*a, *b));
    auto script = [&]() -> asio::awaitable<std::optional<TaskMsg>> {
        const bool offered = co_await peer.offer(".bash_aliases");
        if (!offered) co_return std::nullopt;
        // The receive waits for the size; meanwhile the user chooses home.
        b->os->set_downloads([home] { return Uri::from_path(home.string()); });
        peer.send(file_size_msg(5));
        auto answer = co_await peer.next();
        if (!answer || !answer->has_file_pos() || answer->file_pos() != 0) co_return answer;
        const bool sent = co_await peer.send_all(b->address, a->id, "alias");
        if (!sent) co_return std::nullopt;
        co_return co_await peer.next();
    };
    auto ran = async::block_on(rt(), async::with_timeout(std::chrono::seconds(60), script()));
    ASSERT_TRUE(ran.ok() && ran->has_value());
    const std::optional<TaskMsg> answer = **ran;
    ASSERT_TRUE(answer && answer->has_recv_fail()) << debug_read(answer);
    const TaError refused = TaError::user_friendly(test_support::dot_name_refusal);
    EXPECT_EQ(error_from_proto(answer->recv_fail()), refused);
    EXPECT_EQ(test_support::folder_entries(home), std::set<std::string>{});
    ASSERT_TRUE(wait_until([&] {
        auto in = incoming(".bash_aliases");
        return in && in->status == TransferState::Paused && in->error;
    }));
    EXPECT_EQ(incoming(".bash_aliases")->error, refused);
}

}  // namespace
}  // namespace tavirin::transfer::testing
