// A file from the sender to the receiver over a real connection, and the receiver's answers
// to scripted streams.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "async/select.hpp"
#include "async/semaphore.hpp"
#include "async/signal.hpp"
#include "backend/core/other_file.hpp"
#include "backend/transfer/pool_file.hpp"
#include "core/open_receives.hpp"
#include "core/partial_file.hpp"
#include "core/peer_sends.hpp"
#include "core/vocabulary_conv.hpp"
#include "core/vocabulary_conv_chat.hpp"
#include "file_requests.hpp"
#include "log_capture.hpp"
#include "service/api/receive_file.hpp"
#include "service/api/send_file_to_peer.hpp"
#include "service_fixture.hpp"
#include "support/dot_names.hpp"
#include "support/earlier_receive.hpp"
#include "support/files.hpp"
#include "support/foreign_partial.hpp"
#include "support/held_file.hpp"
#include "support/held_rename.hpp"
#include "support/source_changes.hpp"
#include "test_client.hpp"

namespace tavirin::service::api {
namespace {

using file_requests::chunk;
using file_requests::hash_of;
using file_requests::meta;

const DeviceId sender_id = 11;
const DeviceId receiver_id = 22;

using test_support::read_file;
using test_support::write_file;

std::string content(std::size_t n, char salt) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + salt) & 0xff);
    return out;
}

// What an earlier, interrupted stream of the sender left at the receiver, in its downloads folder.
void left_by_an_earlier_stream(Storage& storage, const std::filesystem::path& downloads,
                               const std::string& name, const std::string& first,
                               std::uint64_t size) {
    test_support::left_by_an_earlier_receive(storage, sender_id, downloads, name, first, size);
}

class FileStreamTest : public ::testing::Test {
protected:
    FileStreamTest() {
        // The sender dials from the loopback's usual source address.
        EXPECT_TRUE(receiver.storage->add_peer_if_unknown(
            Peer{sender_id, "sender", asio::ip::make_address("127.0.0.1")}));
        EXPECT_TRUE(sender.storage->add_peer_if_unknown(
            Peer{receiver_id, "receiver", asio::ip::make_address("127.0.0.1")}));
    }

    // A rename a failed test still holds would keep the pool from ending.
    ~FileStreamTest() override { receiver_os->renames().open(); }

    // The record of a file to send to the receiver, as the control service makes it.
    RecordId add_sent(const std::string& name) {
        OutgoingFile record;
        record.peer = receiver_id;
        record.name = name;
        record.uri = Uri::from_path(source_dir() / name);
        record.sync_record = sync_record_now(SyncAction::Resume);
        record.ts = UtcTime::now();
        return sender.storage->add_outgoing(std::move(record));
    }
    // The send of `name`, whose record is made first.
    asio::awaitable<Result<void>> send_of(const std::string& name) {
        (void)add_sent(name);
        return send_file_to_peer(sender.storage, send_chunk_size,
                                 Uri::from_path(source_dir() / name),
                                 Peer{receiver_id, "receiver", asio::ip::make_address("127.0.0.1")},
                                 receiver.port(), connect_timeout, sender_keep_alive);
    }
    Result<void> send(const std::string& name) { return sender.run(send_of(name)); }
    std::filesystem::path source_dir() const { return sender.os->root(); }
    std::filesystem::path downloads() const { return receiver.os->default_downloads(); }
    std::filesystem::path partial(const std::string& name) const {
        return downloads() / partial_file_name(name);
    }
    void left_off(const std::string& name, const std::string& first, std::uint64_t size) {
        left_by_an_earlier_stream(*receiver.storage, downloads(), name, first, size);
    }
    // Copies of the lists: a borrow ends with its full expression, before a loop over it ends,
    // and the receiver publishes meanwhile.
    std::optional<IncomingFile> incoming(const std::string& name) {
        for (const auto& [id, file] : receiver.storage->subscribe_incoming().get()) {
            if (file.name == name) return file;
        }
        return std::nullopt;
    }
    std::optional<OutgoingFile> outgoing(const std::string& name) {
        for (const auto& [id, file] : sender.storage->subscribe_outgoing().get()) {
            if (file.name == name) return file;
        }
        return std::nullopt;
    }

    std::chrono::milliseconds sender_keep_alive = hash_keep_alive;
    // Passes every call through until a test holds its renames.
    std::shared_ptr<test_support::RenameHeld<fakes::FakeOs>> receiver_os =
        std::make_shared<test_support::RenameHeld<fakes::FakeOs>>();
    testing::Device receiver{receiver_id, "receiver", true, receiver_os};
    testing::Device sender{sender_id, "sender", false};
};

TEST_F(FileStreamTest, WholeFileArrivesUnderItsName) {
    const std::string bytes = content(10'000, 1);
    write_file(source_dir() / "a.bin", bytes);
    ASSERT_TRUE(send("a.bin").ok());
    EXPECT_EQ(read_file(downloads() / "a.bin"), bytes);
    EXPECT_FALSE(std::filesystem::exists(partial("a.bin")));
    // The receiver leaves its transfer state a moment after the sender has its answer.
    EXPECT_TRUE(testing::wait_until([&] {
        auto file = incoming("a.bin");
        return file && file->status == TransferState::Paused;
    }));
    EXPECT_EQ(incoming("a.bin")->sync_record.action, SyncAction::Complete);
    EXPECT_EQ(incoming("a.bin")->peer, sender_id);
    ASSERT_TRUE(outgoing("a.bin"));
    EXPECT_EQ(outgoing("a.bin")->sync_record.action, SyncAction::Complete);
    EXPECT_EQ(outgoing("a.bin")->peer, receiver_id);
    EXPECT_EQ(outgoing("a.bin")->size, 10'000u);
}

// The user removes a file whose send waits for its turn among the peer's open sends: the send
// makes no record of it again and sends nothing, and the others go on.
TEST_F(FileStreamTest, AFileRemovedWhileItsSendWaitsForItsTurnIsNeverSent) {
    write_file(source_dir() / "gone.bin", content(100, 7));
    write_file(source_dir() / "next.bin", content(100, 8));
    std::vector<async::SemaphorePermit> places;
    for (std::size_t i = 0; i < PeerSends::per_peer; ++i)
        places.push_back(sender.run(sender.storage->peer_sends().take(receiver_id)));
    auto gone = async::spawn(sender.runtime.handle(), send_of("gone.bin"));
    auto next = async::spawn(sender.runtime.handle(), send_of("next.bin"));
    sender.storage->remove_outgoing(
        sender.storage->outgoing_by_peer_and_name(receiver_id, "gone.bin").front().first);
    places.clear();
    auto ended = gone.wait();
    ASSERT_TRUE(ended.ok());
    EXPECT_TRUE(ended->ok()) << error_debug(ended->error());
    auto sent = next.wait();
    ASSERT_TRUE(sent.ok() && sent->ok());
    EXPECT_FALSE(outgoing("gone.bin"));
    EXPECT_FALSE(incoming("gone.bin"));
    EXPECT_FALSE(std::filesystem::exists(downloads() / "gone.bin"));
    EXPECT_EQ(read_file(downloads() / "next.bin"), content(100, 8));
}

TEST_F(FileStreamTest, ManyFilesSentAtOnceAllArrive) {
    // More than the receiver's server holds connections: each send is a connection of its own.
    constexpr int count = 300;
    std::vector<async::Task<Result<void>>> sends;
    for (int i = 0; i < count; ++i) {
        const std::string name = "many-" + std::to_string(i) + ".bin";
        write_file(source_dir() / name, content(100, static_cast<char>(i)));
    }
    for (int i = 0; i < count; ++i) {
        const std::string name = "many-" + std::to_string(i) + ".bin";
        sends.push_back(async::spawn(sender.runtime.handle(), send_of(name)));
    }
    int failed = 0;
    std::string first_failure;
    for (auto& send : sends) {
        auto outcome = send.wait();
        if (outcome.ok() && outcome->ok()) continue;
        if (++failed == 1)
            first_failure = outcome.ok() ? error_debug(outcome->error()) : "the task ended";
    }
    EXPECT_EQ(failed, 0) << first_failure;
    for (int i = 0; i < count; ++i) {
        const std::string name = "many-" + std::to_string(i) + ".bin";
        EXPECT_EQ(read_file(downloads() / name), content(100, static_cast<char>(i))) << name;
        auto sent = outgoing(name);
        EXPECT_TRUE(sent && sent->sync_record.action == SyncAction::Complete) << name;
    }
    EXPECT_TRUE(testing::wait_until([&] {
        for (int i = 0; i < count; ++i) {
            auto file = incoming("many-" + std::to_string(i) + ".bin");
            if (!file || file->status != TransferState::Paused ||
                file->sync_record.action != SyncAction::Complete)
                return false;
        }
        return true;
    }));
}

// How the chat shows the sender's row of `name` to a peer of the gRPC peer service alone, which
// nothing but a send's own call takes up again.
voc::TransferStatus shown(const Storage& storage, const std::string& name) {
    const OutgoingList list = storage.subscribe_outgoing().get();
    for (const auto& [id, record] : list)
        if (record.name == name)
            return outgoing_to_message(id, record, TakenUpBy::user).file().transfer_status();
    return voc::TransferStatus{};
}

// The receiver has no place for the file (another host holds its only one): the send goes again
// by itself, each time a little later, and arrives once the place is free; the refusal shows on
// the record meanwhile, and the record is held waiting for its turn, as the chat shows it. A
// Pause while it waits ends the send with the refusal it had, and leaves the record paused.
TEST_F(FileStreamTest, ASendRefusedAPlaceGoesAgainByItselfUntilItArrives) {
    auto receives = std::make_shared<OpenReceives>(1);
    receiver.service->open_receives = receives;
    write_file(source_dir() / "later.bin", content(5'000, 3));
    write_file(source_dir() / "paused.bin", content(5'000, 4));
    auto held = receives->admit(asio::ip::make_address("127.0.0.9"));
    ASSERT_TRUE(held);
    const TaError refused = TaError::other("too many open receives");
    auto refused_now = [&](const std::string& name) {
        auto file = outgoing(name);
        return file && file->error == refused && file->status == TransferState::Indeterminate;
    };

    auto later = async::spawn(sender.runtime.handle(), send_of("later.bin"));
    ASSERT_TRUE(testing::wait_until([&] { return refused_now("later.bin"); }));
    EXPECT_FALSE(later.is_finished()) << "the send gave up at the first refusal";
    EXPECT_EQ(shown(*sender.storage, "later.bin"), voc::indeterminate);
    held.reset();
    auto sent = later.wait();
    ASSERT_TRUE(sent.ok());
    EXPECT_TRUE(sent->ok()) << error_debug(sent->error());
    EXPECT_EQ(read_file(downloads() / "later.bin"), content(5'000, 3));
    EXPECT_EQ(outgoing("later.bin")->sync_record.action, SyncAction::Complete);
    EXPECT_FALSE(outgoing("later.bin")->error);

    // The other host takes the place again once that receive has let go of it.
    std::optional<OpenReceives::Place> again;
    ASSERT_TRUE(testing::wait_until([&] {
        auto place = receives->admit(asio::ip::make_address("127.0.0.9"));
        if (place) again.emplace(std::move(*place));
        return again.has_value();
    }));
    auto paused = async::spawn(sender.runtime.handle(), send_of("paused.bin"));
    ASSERT_TRUE(testing::wait_until([&] { return refused_now("paused.bin"); }));
    const RecordId id =
        sender.storage->outgoing_by_peer_and_name(receiver_id, "paused.bin")[0].first;
    (void)sender.storage->merge_outgoing_user_act(id, sync_record_now(SyncAction::Pause));
    (void)sender.storage->set_outgoing_state(id, TransferState::Stopping);
    auto stopped = paused.wait();
    ASSERT_TRUE(stopped.ok());
    ASSERT_FALSE(stopped->ok());
    EXPECT_EQ(stopped->error(), refused);
    EXPECT_FALSE(std::filesystem::exists(downloads() / "paused.bin"));
    EXPECT_EQ(outgoing("paused.bin")->status, TransferState::Paused);
    EXPECT_EQ(shown(*sender.storage, "paused.bin"), voc::paused);
}

// A send whose call ends while it waits for a place (its caller went, the program stops) has
// nobody left to send it: its record is paused with the refusal, for the user to resume.
TEST_F(FileStreamTest, ASendWhoseCallEndsWhileItWaitsForAPlaceIsLeftPausedWithItsRefusal) {
    auto receives = std::make_shared<OpenReceives>(1);
    receiver.service->open_receives = receives;
    write_file(source_dir() / "left.bin", content(5'000, 5));
    auto held = receives->admit(asio::ip::make_address("127.0.0.9"));
    ASSERT_TRUE(held);
    const TaError refused = TaError::other("too many open receives");

    auto send = async::spawn(sender.runtime.handle(), send_of("left.bin"));
    ASSERT_TRUE(testing::wait_until([&] {
        auto file = outgoing("left.bin");
        return file && file->error == refused && file->status == TransferState::Indeterminate;
    }));
    EXPECT_EQ(shown(*sender.storage, "left.bin"), voc::indeterminate);
    send.abort();
    (void)send.wait();
    const auto left = outgoing("left.bin");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->status, TransferState::Paused);
    EXPECT_EQ(left->sync_record.action, SyncAction::Resume);
    EXPECT_EQ(left->error, refused);
    EXPECT_EQ(shown(*sender.storage, "left.bin"), voc::paused)
        << "shown waiting, though nothing takes it up";
}

TEST_F(FileStreamTest, AnInterruptedFileResumesFromThePartialLength) {
    const std::string bytes = content(9'000, 2);
    write_file(source_dir() / "b.bin", bytes);
    // What an interrupted earlier stream left behind.
    left_off("b.bin", bytes.substr(0, 5'000), bytes.size());
    ASSERT_TRUE(send("b.bin").ok());
    EXPECT_EQ(read_file(downloads() / "b.bin"), bytes);
}

TEST_F(FileStreamTest, ChangedLastPieceOrLongerPartialRestartsFromZero) {
    const std::string bytes = content(6'000, 3);
    write_file(source_dir() / "c.bin", bytes);
    std::string stale = bytes.substr(0, 4'000);
    stale[3'990] ^= 0x55;
    left_off("c.bin", stale, bytes.size());
    testing::LogCapture log;
    auto changed = send("c.bin");
    if (!changed.ok())
        for (auto& l : log.lines()) std::cerr << l << "\n";
    ASSERT_TRUE(changed.ok()) << changed.error();
    EXPECT_EQ(read_file(downloads() / "c.bin"), bytes);

    // A partial file longer than the file to send: whatever it holds, it is not this file.
    write_file(source_dir() / "d.bin", bytes.substr(0, 100));
    left_off("d.bin", bytes, bytes.size());
    auto longer = send("d.bin");
    ASSERT_TRUE(longer.ok()) << longer.error();
    EXPECT_EQ(read_file(downloads() / "d.bin"), bytes.substr(0, 100));
}

// A new version saved by rename just after the send opened its source: the send's one handle
// holds the old version, whose every byte and hash go out.
TEST_F(FileStreamTest, ASourceReplacedByRenameAfterTheOpenArrivesWholeInItsOldVersion) {
    const std::string old_bytes = content(50'000, 6);
    write_file(source_dir() / "saved.bin", old_bytes);
    int opened = 0;
    sender.os->wrap_files_for_read([&](std::unique_ptr<OsFile> inner) {
        if (++opened == 1) {
            write_file(source_dir() / "saved.bin.new", content(50'000, 7));
            std::filesystem::rename(source_dir() / "saved.bin.new", source_dir() / "saved.bin");
        }
        return inner;
    });
    auto sent = send("saved.bin");
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(read_file(downloads() / "saved.bin"), old_bytes);
    EXPECT_EQ(outgoing("saved.bin")->sync_record.action, SyncAction::Complete);
}

// Holds the reads of a file from `at` on until a signal.
struct HeldFrom {
    std::uint64_t at;
    std::shared_ptr<async::Signal> go = std::make_shared<async::Signal>();
    asio::awaitable<std::size_t> admit(std::uint64_t position, std::size_t wanted) {
        if (position + wanted > at) co_await go->wait();
        co_return wanted;
    }
};

// The source changes while the send holds in its middle. A change of its bytes commits
// nothing, the receiver keeps none of the mixed bytes, and the next send delivers the new
// version; any other change leaves the open file's bytes as they were, and they arrive whole.
TEST_F(FileStreamTest, OnlyAChangeOfTheBytesFailsTheSendAndTheNextSendIsWhole) {
    for (const auto& c : test_support::source_change_cases_in(source_dir())) {
        SCOPED_TRACE(c.name);
        const std::string old_bytes = content(50'000, 8);
        write_file(source_dir() / c.name, old_bytes);
        HeldFrom hold{20'000};
        sender.os->wrap_files_for_read([hold](std::unique_ptr<OsFile> inner) {
            return test_support::hold_reads(std::move(inner), hold);
        });
        auto sending = async::spawn(sender.runtime.handle(), send_of(c.name));
        ASSERT_TRUE(testing::wait_until([&] {
            std::error_code ec;
            return std::filesystem::file_size(partial(c.name), ec) >= 16'000 && !ec;
        }));
        test_support::make_source_change(c.change, source_dir() / c.name);
        hold.go->fire();
        auto ended = sending.wait();
        sender.os->wrap_files_for_read([](std::unique_ptr<OsFile> inner) { return inner; });
        ASSERT_TRUE(ended.ok());
        if (!c.fails) {
            if (!ended->ok()) {
                ADD_FAILURE() << "the send failed: " << ended->error();
                continue;
            }
            EXPECT_EQ(read_file(downloads() / c.name), old_bytes);
            EXPECT_EQ(outgoing(c.name)->sync_record.action, SyncAction::Complete);
            continue;
        }
        ASSERT_FALSE(ended->ok());
        EXPECT_EQ(ended->error(), TaError::user_friendly(std::string(source_changed_text)));
        EXPECT_FALSE(std::filesystem::exists(downloads() / c.name));
        EXPECT_NE(outgoing(c.name)->sync_record.action, SyncAction::Complete);

        auto again = send(c.name);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(read_file(downloads() / c.name), test_support::other_version(old_bytes));
    }
}

// Counts the bytes the sender asks of its file.
struct CountBytes {
    std::shared_ptr<std::atomic<std::uint64_t>> asked =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    asio::awaitable<std::size_t> admit(std::uint64_t, std::size_t wanted) {
        *asked += wanted;
        co_return wanted;
    }
};

// The bytes the receiver has are hashed before the rest goes out, through the same handle: the
// file is read once, not once more after its last chunk.
TEST_F(FileStreamTest, AResumedSendReadsItsFileOnce) {
    const std::string bytes = content(1 << 20, 5);
    write_file(source_dir() / "once.bin", bytes);
    left_off("once.bin", bytes.substr(0, 600'000), bytes.size());
    CountBytes count;
    sender.os->wrap_files_for_read([count](std::unique_ptr<OsFile> inner) {
        return test_support::hold_reads(std::move(inner), count);
    });
    auto sent = send("once.bin");
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(read_file(downloads() / "once.bin"), bytes);
    // The receiver's last piece, the file, and the read that meets its end.
    EXPECT_LE(count.asked->load(), bytes.size() + 2 * send_chunk_size);
}

// Holds a file of the sender at its first byte until a signal: a hash that takes as long as the
// test wants.
struct UntilSignalled {
    async::Signal go;
    async::Signal reached;
    asio::awaitable<std::size_t> admit(std::uint64_t position, std::size_t wanted) {
        if (position == 0) {
            reached.fire();
            co_await go.wait();
        }
        co_return wanted;
    }
};

// The sender hashes the bytes the receiver has for several times the receiver's wait for a
// message: the receiver waits. With bytes still missing the sender's empty chunks keep it
// waiting; with every byte there it waits for the hash without a limit.
TEST_F(FileStreamTest, AResumedFileCompletesHoweverLongTheSenderHashes) {
    receiver.service->chunk_wait_limit = std::chrono::milliseconds(150);
    sender_keep_alive = std::chrono::milliseconds(50);
    const std::string bytes = content(40'000, 4);
    struct Case {
        const char* name;
        std::size_t there;  // the bytes the receiver has
    };
    for (const Case& c : {Case{"tail.bin", bytes.size() - 4096}, Case{"all.bin", bytes.size()}}) {
        SCOPED_TRACE(c.name);
        write_file(source_dir() / c.name, bytes);
        left_off(c.name, bytes.substr(0, c.there), bytes.size());
        UntilSignalled hold;
        sender.os->wrap_files_for_read([hold](std::unique_ptr<OsFile> inner) {
            return test_support::hold_reads(std::move(inner), hold);
        });
        std::thread release([&] {
            (void)testing::wait_until([&] { return hold.reached.fired(); });
            const auto held = std::chrono::steady_clock::now();
            (void)testing::wait_until([&] {
                return std::chrono::steady_clock::now() - held > std::chrono::milliseconds(600);
            });
            hold.go.fire();
        });
        auto sent = send(c.name);
        release.join();
        ASSERT_TRUE(sent.ok()) << sent.error();
        EXPECT_EQ(read_file(downloads() / c.name), bytes);
    }
}

// Pauses the sender's record once, when a read of its file meets the end: every chunk has been
// read and the hash has not gone out.
struct PauseAtTheEnd {
    Storage* storage;  // the sender's, which holds this hold through its platform
    std::string name;
    std::uint64_t size = 0;
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    asio::awaitable<std::size_t> admit(std::uint64_t position, std::size_t wanted) {
        if (position >= size && !paused->exchange(true)) {
            const RecordId id = storage->outgoing_by_peer_and_name(receiver_id, name).at(0).first;
            (void)storage->merge_outgoing_sync_record(id, sync_record_now(SyncAction::Pause));
            (void)storage->set_outgoing_state(id, TransferState::Stopping);
        }
        co_return wanted;
    }
};

// A pause that comes after the last chunk was read and before the hash went out ends the send
// as any pause does: no error on the record, nothing committed, the receiver's record paused
// (or gone when no byte had reached it); a resume then completes the file.
TEST_F(FileStreamTest, APauseAtTheEndOfTheFileEndsAsAPauseAndTheResumeCompletes) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t there;  // the bytes the receiver has from an earlier stream
    };
    const Case cases[] = {{"one-chunk.bin", 3'000, 0},
                          {"chunks.bin", 50'000, 0},
                          {"tail.bin", 20'000, 12'000},
                          {"all-there.bin", 20'000, 20'000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = content(c.size, 6);
        write_file(source_dir() / c.name, bytes);
        if (c.there > 0) left_off(c.name, bytes.substr(0, c.there), bytes.size());
        PauseAtTheEnd hold{sender.storage.get(), c.name, c.size};
        sender.os->wrap_files_for_read([hold](std::unique_ptr<OsFile> inner) {
            return test_support::hold_reads(std::move(inner), hold);
        });
        auto paused = send(c.name);
        EXPECT_TRUE(hold.paused->load());
        ASSERT_TRUE(paused.ok()) << error_debug(paused.error());
        ASSERT_TRUE(outgoing(c.name));
        EXPECT_EQ(outgoing(c.name)->status, TransferState::Paused);
        EXPECT_EQ(outgoing(c.name)->sync_record.action, SyncAction::Pause);
        EXPECT_FALSE(outgoing(c.name)->error) << error_debug(*outgoing(c.name)->error);
        // A receiver whose call ended before its first byte keeps no record.
        ASSERT_TRUE(testing::wait_until([&] {
            auto file = incoming(c.name);
            return !file || file->status == TransferState::Paused;
        }));
        if (auto file = incoming(c.name)) {
            EXPECT_NE(file->sync_record.action, SyncAction::Complete);
        }
        EXPECT_FALSE(std::filesystem::exists(downloads() / c.name));

        const RecordId id = sender.storage->outgoing_by_peer_and_name(receiver_id, c.name)[0].first;
        (void)sender.storage->merge_outgoing_sync_record(id, sync_record_now(SyncAction::Resume));
        auto resumed = send(c.name);
        ASSERT_TRUE(resumed.ok()) << error_debug(resumed.error());
        EXPECT_EQ(outgoing(c.name)->sync_record.action, SyncAction::Complete);
        EXPECT_FALSE(outgoing(c.name)->error);
        EXPECT_EQ(read_file(downloads() / c.name), bytes);
    }
}

// Pauses the sender's record once, when a read of its file reaches `at`, and holds that read
// until `go`.
struct PauseAt {
    Storage* storage;  // the sender's, which holds this hold through its platform
    std::string name;
    std::uint64_t at = 0;
    std::shared_ptr<async::Signal> go = std::make_shared<async::Signal>();
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    asio::awaitable<std::size_t> admit(std::uint64_t position, std::size_t wanted) {
        if (position >= at && !paused->exchange(true)) {
            const RecordId id = storage->outgoing_by_peer_and_name(receiver_id, name).at(0).first;
            (void)storage->merge_outgoing_sync_record(id, sync_record_now(SyncAction::Pause));
            (void)storage->set_outgoing_state(id, TransferState::Stopping);
            co_await go->wait();
        }
        co_return wanted;
    }
};

// The source changes while its send is paused in the middle: rewritten whole at another size,
// or changed inside the part the receiver has, before the piece it answers with, and grown.
// The one resume sends the new version whole in its call, and reads the file once.
TEST_F(FileStreamTest, AResumeOfASourceThatChangedWhilePausedSendsTheNewVersionWhole) {
    const std::string old_bytes = content(60'000, 8);
    std::string inside = old_bytes;
    inside.replace(5'000, 5'000, test_support::other_version(old_bytes.substr(5'000, 5'000)));
    inside += content(7'000, 9);
    struct Case {
        const char* name;
        std::string bytes;  // of the new version
    };
    for (const Case& c : {Case{"whole.bin", content(45'000, 9)}, Case{"inside.bin", inside}}) {
        SCOPED_TRACE(c.name);
        write_file(source_dir() / c.name, old_bytes);
        PauseAt hold{sender.storage.get(), c.name, 30'000};
        sender.os->wrap_files_for_read([hold](std::unique_ptr<OsFile> inner) {
            return test_support::hold_reads(std::move(inner), hold);
        });
        auto sending = async::spawn(sender.runtime.handle(), send_of(c.name));
        ASSERT_TRUE(testing::wait_until([&] { return hold.paused->load(); }));
        // The send sees the pause at its next report, a second after the last at most.
        const auto paused_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(testing::wait_until([&] {
            return std::chrono::steady_clock::now() - paused_at > std::chrono::milliseconds(1100);
        }));
        hold.go->fire();
        auto paused = sending.wait();
        ASSERT_TRUE(paused.ok() && paused->ok());
        ASSERT_TRUE(testing::wait_until([&] {
            auto file = incoming(c.name);
            return file && file->status == TransferState::Paused;
        }));
        const std::uint64_t held = std::filesystem::file_size(partial(c.name));
        ASSERT_GE(held, 30'000u);
        ASSERT_LT(held, old_bytes.size());

        write_file(source_dir() / c.name, c.bytes);
        CountBytes count;
        sender.os->wrap_files_for_read([count](std::unique_ptr<OsFile> inner) {
            return test_support::hold_reads(std::move(inner), count);
        });
        const RecordId id = sender.storage->outgoing_by_peer_and_name(receiver_id, c.name)[0].first;
        (void)sender.storage->merge_outgoing_sync_record(id, sync_record_now(SyncAction::Resume));
        auto resumed = send(c.name);
        sender.os->wrap_files_for_read([](std::unique_ptr<OsFile> inner) { return inner; });
        ASSERT_TRUE(resumed.ok()) << error_debug(resumed.error());
        EXPECT_EQ(outgoing(c.name)->sync_record.action, SyncAction::Complete);
        EXPECT_TRUE(read_file(downloads() / c.name) == c.bytes);
        EXPECT_LE(count.asked->load(), c.bytes.size() + 2 * send_chunk_size);
    }
}

// Holds the receiver's writes until a signal.
struct WritesHeld {
    async::Signal go;
    async::Signal reached;
    asio::awaitable<void> admit_write() {
        reached.fire();
        co_await go.wait();
    }
};

// Every chunk and the hash are queued (the sender waits for the receiver's answer) while the
// receiver still writes the first bytes, as over a slow link: a pause then ends the send at once
// as a pause, the receiver commits nothing, and a resume completes the file.
TEST_F(FileStreamTest, APauseWhileTheReceiverStillTakesTheLastBytesEndsAsAPause) {
    const std::string bytes = content(20'000, 9);
    write_file(source_dir() / "slow-end.bin", bytes);
    WritesHeld hold;
    receiver_os->wrap_files_in_downloads([hold](std::unique_ptr<OsFile> inner) {
        return test_support::hold_reads(std::move(inner), hold);
    });
    auto sending = async::spawn(sender.runtime.handle(), send_of("slow-end.bin"));
    ASSERT_TRUE(testing::wait_until([&] {
        auto out = outgoing("slow-end.bin");
        return hold.reached.fired() && out && out->transferred == bytes.size();
    }));
    const RecordId id =
        sender.storage->outgoing_by_peer_and_name(receiver_id, "slow-end.bin")[0].first;
    (void)sender.storage->merge_outgoing_sync_record(id, sync_record_now(SyncAction::Pause));
    (void)sender.storage->set_outgoing_state(id, TransferState::Stopping);
    const bool ended = testing::wait_until([&] { return sending.is_finished(); });
    hold.go.fire();
    EXPECT_TRUE(ended) << "the send waited for the receiver's answer after the pause";
    auto paused = sending.wait();
    ASSERT_TRUE(paused.ok());
    EXPECT_TRUE(paused->ok()) << error_debug(paused->error());
    EXPECT_EQ(outgoing("slow-end.bin")->status, TransferState::Paused);
    EXPECT_EQ(outgoing("slow-end.bin")->sync_record.action, SyncAction::Pause);
    EXPECT_FALSE(outgoing("slow-end.bin")->error);
    ASSERT_TRUE(testing::wait_until([&] {
        auto file = incoming("slow-end.bin");
        return file && file->status == TransferState::Paused;
    }));
    EXPECT_NE(incoming("slow-end.bin")->sync_record.action, SyncAction::Complete);

    (void)sender.storage->merge_outgoing_sync_record(id, sync_record_now(SyncAction::Resume));
    auto resumed = send("slow-end.bin");
    ASSERT_TRUE(resumed.ok()) << error_debug(resumed.error());
    EXPECT_EQ(outgoing("slow-end.bin")->sync_record.action, SyncAction::Complete);
    EXPECT_EQ(read_file(downloads() / "slow-end.bin"), bytes);
}

// The sender gives up while the receiver gives the file its own name: the rename still
// happens and the receiver records the transfer Complete; the sender's next attempt is answered
// that the file is there, and ends Complete too, with the file left as it was.
TEST_F(FileStreamTest, ACallEndedDuringTheRenameStillCompletesOnBothSides) {
    const std::string bytes = content(10'000, 5);
    write_file(source_dir() / "r.bin", bytes);
    receiver_os->hold_renames();
    auto sending = async::spawn(sender.runtime.handle(), send_of("r.bin"));
    ASSERT_TRUE(testing::wait_until([&] { return receiver_os->renames().entered() == 1; }));
    sending.abort();
    // The receiver's call has ended.
    ASSERT_TRUE(testing::wait_until([&] {
        auto file = incoming("r.bin");
        return file && file->status == TransferState::Paused;
    }));
    receiver_os->renames().open();
    ASSERT_TRUE(
        testing::wait_until([&] { return std::filesystem::exists(downloads() / "r.bin"); }));
    EXPECT_TRUE(testing::wait_until(
        [&] { return incoming("r.bin")->sync_record.action == SyncAction::Complete; }));
    EXPECT_NE(outgoing("r.bin")->sync_record.action, SyncAction::Complete);
    const auto written = std::filesystem::last_write_time(downloads() / "r.bin");

    auto again = send("r.bin");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(outgoing("r.bin")->sync_record.action, SyncAction::Complete);
    EXPECT_EQ(incoming("r.bin")->sync_record.action, SyncAction::Complete);
    EXPECT_EQ(read_file(downloads() / "r.bin"), bytes);
    EXPECT_EQ(std::filesystem::last_write_time(downloads() / "r.bin"), written);
    EXPECT_FALSE(std::filesystem::exists(partial("r.bin")));
}

// Holds every read until a signal, counting the reads that came.
struct UntilFired {
    async::Signal go;
    std::shared_ptr<std::atomic<int>> came = std::make_shared<std::atomic<int>>(0);
    asio::awaitable<std::size_t> admit(std::uint64_t, std::size_t wanted) {
        ++*came;
        co_await go.wait();
        co_return wanted;
    }
};

// The user removes a send's record while it waits for the receiver's position, or in Progress
// before its first byte, and sends another file, whose record takes the id: the send stops with
// its reads still held, writes nothing on the new record, and its file never arrives (the
// receiver's record ends as for any call that ends early); the new record's own send completes
// it.
TEST_F(FileStreamTest, ARemovedSendStopsAndLeavesTheRecordThatTookItsIdAlone) {
    struct Case {
        const char* removed;
        const char* added;
        bool in_progress;  // else the receiver's answer with the position is held
    };
    const Case cases[] = {{"pos.bin", "pos-next.bin", false},
                          {"first.bin", "first-next.bin", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed);
        const std::string bytes = content(50'000, 7);
        write_file(source_dir() / c.removed, bytes);
        UntilFired hold;
        if (c.in_progress) {
            sender.os->wrap_files_for_read([hold](std::unique_ptr<OsFile> inner) {
                return test_support::hold_reads(std::move(inner), hold);
            });
        } else {
            // The receiver reads the piece before the end of what it holds before it answers.
            left_off(c.removed, bytes.substr(0, 3'000), bytes.size());
            receiver_os->wrap_files_in_downloads([hold](std::unique_ptr<OsFile> inner) {
                return test_support::hold_reads(std::move(inner), hold);
            });
        }
        auto sending = async::spawn(sender.runtime.handle(), send_of(c.removed));
        const TransferState waiting =
            c.in_progress ? TransferState::Progress : TransferState::Starting;
        ASSERT_TRUE(testing::wait_until([&] {
            auto out = outgoing(c.removed);
            return *hold.came > 0 && out && out->status == waiting;
        }));
        RecordId x = 0;
        for (const auto& [id, file] : sender.storage->subscribe_outgoing().get())
            if (file.name == c.removed) x = id;
        sender.storage->remove_outgoing(x);
        write_file(source_dir() / c.added, content(20'000, 8));
        OutgoingFile next;
        next.peer = receiver_id;
        next.name = c.added;
        next.uri = Uri::from_path(source_dir() / c.added);
        next.sync_record = sync_record_now(SyncAction::Resume);
        next.ts = UtcTime::now();
        // A run never gives an id out twice; a load may put another record under it.
        sender.storage->restore_outgoing({{x, next}});
        const OutgoingFile added = sender.storage->outgoing_by_id(x).at(0).second;

        EXPECT_TRUE(testing::wait_until([&] { return sending.is_finished(); }));
        hold.go.fire();
        ASSERT_TRUE(
            testing::wait_until([&] { return sending.is_finished(); }, std::chrono::seconds(60)));
        EXPECT_EQ(sender.storage->outgoing_by_id(x).at(0).second, added);
        EXPECT_FALSE(std::filesystem::exists(downloads() / c.removed));
        if (c.in_progress) {
            // No byte came: the receiver keeps no record.
            EXPECT_TRUE(testing::wait_until([&] { return !incoming(c.removed); }));
        } else {
            ASSERT_TRUE(testing::wait_until([&] {
                auto file = incoming(c.removed);
                return file && file->status == TransferState::Paused;
            }));
            EXPECT_NE(incoming(c.removed)->sync_record.action, SyncAction::Complete);
        }

        auto sent = send(c.added);
        ASSERT_TRUE(sent.ok()) << sent.error();
        EXPECT_EQ(outgoing(c.added)->sync_record.action, SyncAction::Complete);
        EXPECT_EQ(read_file(downloads() / c.added), content(20'000, 8));
    }
}

// A file of the name and size is already in the downloads folder when a send starts, with the
// sender's bytes or others, or the name is a link to such a file outside the folder: the
// receiver refuses it "already exists" at once and never opens it. Only a file that the
// transfer's own commit wrote is compared (the rename race above).
TEST_F(FileStreamTest, AFileOfTheNameAndSizeIsRefusedAndNeverOpened) {
    struct Case {
        const char* name;
        std::size_t changed_at;  // a byte that differs from the source; npos for none
        bool link;               // the name links to the file, which lies outside the folder
    };
    const Case cases[] = {
        {"same.bin", std::string::npos, false},
        {"tail.bin", 9'990, false},
        {"head.bin", 10, false},
        {"link.bin", std::string::npos, true},
    };
    std::atomic<int> opened{0};
    receiver_os->wrap_files_for_read([&opened](std::unique_ptr<OsFile> file) {
        ++opened;
        return file;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = content(10'000, 6);
        write_file(source_dir() / c.name, bytes);
        std::string there = bytes;
        if (c.changed_at != std::string::npos) there[c.changed_at] ^= 0x55;
        const auto file = c.link ? receiver_os->root() / c.name : downloads() / c.name;
        write_file(file, there);
        if (c.link) std::filesystem::create_symlink(file, downloads() / c.name);
        write_file(partial(c.name), bytes.substr(0, 3'000));
        const auto written = std::filesystem::last_write_time(file);
        auto sent = send(c.name);
        EXPECT_FALSE(sent.ok());
        if (!sent.ok()) {
            EXPECT_EQ(sent.error(), TaError::other("already exists"));
        }
        EXPECT_NE(incoming(c.name)->sync_record.action, SyncAction::Complete);
        EXPECT_NE(outgoing(c.name)->sync_record.action, SyncAction::Complete);
        EXPECT_EQ(read_file(file), there);
        EXPECT_EQ(std::filesystem::last_write_time(file), written);
        EXPECT_EQ(std::filesystem::is_symlink(downloads() / c.name), c.link);
        EXPECT_FALSE(std::filesystem::exists(partial(c.name)));
    }
    EXPECT_EQ(opened, 0);
}

TEST_F(FileStreamTest, SenderFailures) {
    write_file(source_dir() / "e.bin", "e");
    // The final name is taken at the receiver.
    write_file(downloads() / "e.bin", "other");
    auto taken = send("e.bin");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().text(), "already exists");
    EXPECT_EQ(outgoing("e.bin")->status, TransferState::Paused);
    EXPECT_EQ(read_file(downloads() / "e.bin"), "other");
    EXPECT_FALSE(std::filesystem::exists(partial("e.bin")));

    // The receiver does not know us.
    receiver.storage->remove_peer_by_ip(asio::ip::make_address("127.0.0.1"));
    auto unknown = send("e.bin");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), TaError::other("not authenticated"));

    // We no longer list the peer.
    sender.storage->remove_peer_by_ip(asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(send("e.bin").error(), TaError::user_friendly("not connected"));
}

// Into the home folder no name beginning with a dot is received: a shell or a session would
// run it from there. The refusal comes before any file is made and ends the sender's call;
// other names still arrive there, and into any other folder such a name arrives too.
TEST_F(FileStreamTest, DotNamesAreNotReceivedIntoTheHomeFolder) {
    for (const auto& c : test_support::dot_name_cases) {
        SCOPED_TRACE(c.name);
        receiver_os->set_home(c.downloads_is_home ? downloads() : receiver_os->root() / "home");
        const auto before = test_support::folder_entries(downloads());
        const std::string bytes = content(60, 4);
        write_file(source_dir() / c.name, bytes);
        auto sent = send(c.name);
        if (c.arrives) {
            ASSERT_TRUE(sent.ok()) << sent.error();
            EXPECT_EQ(read_file(downloads() / c.name), bytes);
        } else {
            ASSERT_FALSE(sent.ok());
            EXPECT_EQ(sent.error(), TaError::other(test_support::dot_name_refusal));
            ASSERT_TRUE(outgoing(c.name));
            EXPECT_EQ(outgoing(c.name)->status, TransferState::Paused);
            EXPECT_NE(outgoing(c.name)->sync_record.action, SyncAction::Complete);
            EXPECT_FALSE(incoming(c.name));
            EXPECT_EQ(test_support::folder_entries(downloads()), before);
        }
    }
}

// Names up to the file system's 255 bytes arrive, also where the plain partial name would be
// too long; the resumed attempt finds the partial file of the first.
TEST_F(FileStreamTest, NamesUpToTheLimitArriveAndResume) {
    for (std::size_t length : {218u, 219u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".bin";
        const std::string bytes = content(7'000, static_cast<char>(length));
        write_file(source_dir() / name, bytes);
        left_off(name, bytes.substr(0, 3'000), bytes.size());
        auto sent = send(name);
        ASSERT_TRUE(sent.ok()) << sent.error();
        EXPECT_EQ(read_file(downloads() / name), bytes);
        EXPECT_FALSE(std::filesystem::exists(partial(name)));
        EXPECT_EQ(incoming(name)->size, 7'000u);
    }
}

// A peer's file named as the partial file of another name would be taken up by that name's next
// receive, cut and renamed away: such a name is refused before anything is stored, in both
// forms, and the other name's file then arrives beside nothing of it.
TEST_F(FileStreamTest, ANameOfAPartialFilesFormIsRefused) {
    for (const std::string& other : {std::string("foo.txt"), std::string(240, 'n') + ".bin"}) {
        const std::string name = partial_file_name(other);
        SCOPED_TRACE(name);
        write_file(source_dir() / name, content(1'000, 8));
        auto sent = send(name);
        EXPECT_FALSE(sent.ok());
        if (!sent.ok()) {
            EXPECT_EQ(sent.error(), TaError::other("invalid file name"));
        }
        EXPECT_FALSE(incoming(name));
        EXPECT_FALSE(std::filesystem::exists(downloads() / name));

        const std::string bytes = content(1'000, 9);
        write_file(source_dir() / other, bytes);
        sent = send(other);
        ASSERT_TRUE(sent.ok()) << sent.error();
        EXPECT_EQ(read_file(downloads() / other), bytes);
    }
}

// The receiver's answers to scripted streams from a listed peer at 127.0.0.2.
class ReceiverTest : public ::testing::Test {
protected:
    using Stream = grpc::ClientReaderWriter<::api::SendFileReq, ::api::SendFileRep>;

    // `platform` in place of a plain fake.
    explicit ReceiverTest(std::shared_ptr<fakes::FakeOs> platform = nullptr)
        : device{receiver_id, "receiver", true, std::move(platform)} {
        EXPECT_TRUE(device.storage->add_peer_if_unknown(
            Peer{sender_id, "sender", asio::ip::make_address("127.0.0.2")}));
    }

    struct Call {
        std::unique_ptr<::api::Api::Stub> stub;
        grpc::ClientContext context;
        std::unique_ptr<Stream> stream;
    };
    std::unique_ptr<Call> open(const std::string& from = "127.0.0.2") {
        auto call = std::make_unique<Call>();
        call->stub = testing::stub_from(from, device.listener->address(), device.port());
        call->stream = call->stub->SendFile(&call->context);
        return call;
    }
    // Sends the messages, ends the stream, and gives every answer.
    std::vector<::api::SendFileRep> exchange(const std::vector<::api::SendFileReq>& messages,
                                             const std::string& from = "127.0.0.2") {
        auto call = open(from);
        for (const auto& m : messages) call->stream->Write(m);
        call->stream->WritesDone();
        std::vector<::api::SendFileRep> answers;
        ::api::SendFileRep answer;
        while (call->stream->Read(&answer)) answers.push_back(answer);
        EXPECT_TRUE(call->stream->Finish().ok());
        return answers;
    }

    std::optional<std::pair<RecordId, IncomingFile>> incoming(const std::string& name) {
        for (const auto& entry : device.storage->subscribe_incoming().get()) {
            if (entry.second.name == name) return entry;
        }
        return std::nullopt;
    }

    testing::Device device;
};

::api::SendFileReq reset(std::uint64_t pos) {
    ::api::SendFileReq m;
    m.set_reset_pos(pos);
    return m;
}
// Sends `bytes` and their hash and ends the stream: the file is committed, and the call ends
// well.
::testing::AssertionResult commits(
    grpc::ClientReaderWriter<::api::SendFileReq, ::api::SendFileRep>& stream,
    const std::string& bytes) {
    stream.Write(chunk(bytes));
    stream.Write(hash_of(bytes));
    stream.WritesDone();
    ::api::SendFileRep answer;
    if (!stream.Read(&answer)) return ::testing::AssertionFailure() << "no answer";
    const std::string first = answer.DebugString();
    const bool committed = answer.has_committed();
    while (stream.Read(&answer)) {
    }
    const grpc::Status status = stream.Finish();
    if (!committed) return ::testing::AssertionFailure() << "answered " << first;
    if (!status.ok()) return ::testing::AssertionFailure() << status.error_message();
    return ::testing::AssertionSuccess();
}

std::string last_error(const std::vector<::api::SendFileRep>& answers) {
    return answers.empty() || !answers.back().has_error() ? "<none>" : answers.back().error();
}

TEST_F(ReceiverTest, AnswersToScriptedStreams) {
    ::api::SendFileReq short_hash;
    short_hash.set_hash("1234");
    struct Case {
        const char* name;
        std::vector<::api::SendFileReq> messages;
        std::string error;  // the last answer's error text
        bool pos_first;     // a FilePosExt came before it
    };
    const std::vector<Case> cases = {
        {"chunk first", {chunk("x")}, "expected meta", false},
        {"nothing at all", {}, "expected meta", false},
        {"slash in the name", {meta("a/b")}, "invalid file name", false},
        {"backslash in the name", {meta("a\\b")}, "invalid file name", false},
        {"dot dot", {meta("..")}, "invalid file name", false},
        {"up and out", {meta("../../x")}, "invalid file name", false},
        {"empty name", {meta("")}, "invalid file name", false},
        {"name no file can have", {meta(std::string(256, 'n'))}, "file name is too long", false},
        {"no hash", {meta("f1", 3), chunk("abc")}, "expected hash", true},
        {"hash of 4 bytes", {meta("f2", 3), chunk("abc"), short_hash}, "expected hash", true},
        {"hash mismatch", {meta("f3", 3), chunk("abc"), hash_of("abd")}, "hash mismatch", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answers = exchange(c.messages);
        EXPECT_EQ(last_error(answers), c.error);
        EXPECT_EQ(!answers.empty() && answers.front().has_pos(), c.pos_first);
        // A refused name leaves no record behind.
        if (!c.pos_first) {
            for (const auto& [id, file] : device.storage->subscribe_incoming().get())
                EXPECT_TRUE(is_plain_file_name(file.name)) << file.name;
        }
    }
    // The bad partial file is gone, so a resumed send starts from 0.
    EXPECT_FALSE(std::filesystem::exists(device.os->default_downloads() / partial_file_name("f3")));
    // Nothing was written outside the downloads folder.
    EXPECT_FALSE(std::filesystem::exists(device.os->root() / "b"));
}

TEST_F(ReceiverTest, AnAttemptEndingBeforeItsFirstByteLeavesNoFileAndNoRecord) {
    device.service->chunk_wait_limit = std::chrono::milliseconds(300);
    // A partial file with bytes from an earlier attempt, and the record that counts them.
    left_by_an_earlier_stream(*device.storage, device.os->default_downloads(), "had", "abc", 10);
    enum class End { Done, Silent, Canceled };
    struct Case {
        const char* name;
        std::vector<::api::SendFileReq> messages;
        End end;
        std::optional<std::string> partial;  // what the partial file holds afterwards, if any
    };
    const std::vector<Case> cases = {
        {"stream ends after the offer", {meta("e1", 10)}, End::Done, std::nullopt},
        {"an empty chunk and a hash",
         {meta("e2", 10), chunk(""), hash_of("")},
         End::Done,
         std::nullopt},
        {"a chunk past the announced size", {meta("e3", 2), chunk("abc")}, End::Done, std::nullopt},
        {"back to the start", {meta("e4", 10), reset(0)}, End::Done, std::nullopt},
        {"silent after the offer", {meta("e5", 10)}, End::Silent, std::nullopt},
        {"the sender cancels the call", {meta("e6", 10)}, End::Canceled, std::nullopt},
        // Neighbours that keep theirs: a byte came now, or in an earlier attempt.
        {"a byte came", {meta("b1", 10), chunk("1")}, End::Done, "1"},
        {"bytes of an earlier attempt", {meta("had", 10)}, End::Done, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.messages.front().meta().name();
        auto call = open();
        for (const auto& m : c.messages) call->stream->Write(m);
        ::api::SendFileRep answer;
        ASSERT_TRUE(call->stream->Read(&answer));
        ASSERT_TRUE(answer.has_pos());
        if (c.end == End::Canceled) {
            call->context.TryCancel();
        } else {
            if (c.end == End::Done) call->stream->WritesDone();
            while (call->stream->Read(&answer)) {
            }
        }
        (void)call->stream->Finish();
        const auto partial = device.os->default_downloads() / partial_file_name(name);
        if (c.partial) {
            EXPECT_TRUE(testing::wait_until([&] { return incoming(name).has_value(); }));
            EXPECT_TRUE(testing::wait_until([&] {
                return incoming(name) && incoming(name)->second.status == TransferState::Paused;
            }));
            EXPECT_EQ(read_file(partial), *c.partial);
            continue;
        }
        EXPECT_TRUE(testing::wait_until([&] { return !incoming(name); }));
        EXPECT_TRUE(testing::wait_until([&] { return !std::filesystem::exists(partial); }));
    }
    // The file never opened under its own name either.
    EXPECT_FALSE(std::filesystem::exists(device.os->default_downloads() / "e1"));
}

TEST_F(ReceiverTest, AnEmptyFileOfferedAndNeverFinishedEndsAtTheLimit) {
    device.service->chunk_wait_limit = std::chrono::milliseconds(300);
    auto stub = testing::stub_from("127.0.0.2", device.listener->address(), device.port());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto stream = stub->SendFile(&context);
    stream->Write(meta("empty", 0));
    std::vector<::api::SendFileRep> answers;
    ::api::SendFileRep answer;
    while (stream->Read(&answer)) answers.push_back(answer);
    const grpc::Status status = stream->Finish();
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_EQ(last_error(answers), "failed to receive next chunk");
    // Nothing of it stays: no partial file, no record.
    const auto partial = device.os->default_downloads() / partial_file_name("empty");
    EXPECT_TRUE(testing::wait_until([&] { return !incoming("empty"); }));
    EXPECT_TRUE(testing::wait_until([&] { return !std::filesystem::exists(partial); }));
}

TEST_F(ReceiverTest, OpenReceivesHoldPlacesOfTheOneBound) {
    auto receives = std::make_shared<OpenReceives>(2);
    device.service->open_receives = receives;
    const auto other = asio::ip::make_address("127.0.0.9");
    // Another host holds both places: the offer takes one, and that host's oldest receive is
    // told to give up.
    auto held = receives->admit(other);
    auto kept = receives->admit(other);
    ASSERT_TRUE(held && kept);
    auto call = open();
    call->stream->Write(meta("p1", 10));
    ::api::SendFileRep answer;
    ASSERT_TRUE(call->stream->Read(&answer));
    EXPECT_TRUE(answer.has_pos());
    EXPECT_TRUE(held->give_up().fired());
    EXPECT_FALSE(kept->give_up().fired());
    held.reset();
    // Each host holds one place: the next offer would only swap one. It is refused and makes no
    // record.
    const auto refused = exchange({meta("p2", 10)});
    EXPECT_EQ(last_error(refused), "too many open receives");
    EXPECT_FALSE(incoming("p2"));
    EXPECT_FALSE(kept->give_up().fired());
    // Once this host holds both, the other host's offer makes the oldest receive give up: it
    // ends refused for now, as an offer without a place is, and its sender tries again.
    kept.reset();
    auto second = open();
    second->stream->Write(meta("p3", 10));
    ASSERT_TRUE(second->stream->Read(&answer));
    EXPECT_TRUE(answer.has_pos());
    auto taken = receives->admit(other);
    ASSERT_TRUE(taken);
    ASSERT_TRUE(call->stream->Read(&answer));
    EXPECT_EQ(answer.error(), "too many open receives") << "not refused for now";
    EXPECT_FALSE(call->stream->Read(&answer));
    EXPECT_TRUE(call->stream->Finish().ok());
    EXPECT_TRUE(commits(*second->stream, "0123456789"));
    // Once they have let go, their places are free again.
    taken.reset();
    EXPECT_TRUE(testing::wait_until([&] {
        auto again = receives->admit(other);
        auto besides = receives->admit(other);
        return again && besides;
    }));
}

TEST_F(ReceiverTest, UnknownCallerIsNotAuthenticated) {
    const auto answers = exchange({meta("x")}, "127.0.0.3");
    EXPECT_EQ(last_error(answers), "not authenticated");
    EXPECT_TRUE(device.storage->subscribe_incoming().borrow_and_update()->empty());
}

TEST_F(ReceiverTest, ResetPosCutsThePartialFileAndAHashLaterCommits) {
    // Left by an earlier, longer version of the file.
    left_by_an_earlier_stream(*device.storage, device.os->default_downloads(), "g",
                              std::string(50, 'z'), 50);
    auto call = open();
    call->stream->Write(meta("g", 10));
    ::api::SendFileRep answer;
    ASSERT_TRUE(call->stream->Read(&answer));
    EXPECT_EQ(answer.pos().pos(), 50u);
    EXPECT_EQ(answer.pos().piece(), std::string(50, 'z'));
    call->stream->Write(reset(0));
    call->stream->Write(hash_of("0123456789"));
    call->stream->Write(chunk("0123456789"));
    call->stream->WritesDone();
    ASSERT_TRUE(call->stream->Read(&answer));
    EXPECT_TRUE(answer.has_committed()) << answer.DebugString();
    EXPECT_FALSE(call->stream->Read(&answer));
    EXPECT_TRUE(call->stream->Finish().ok());
    EXPECT_EQ(read_file(device.os->default_downloads() / "g"), "0123456789");
}

TEST_F(ReceiverTest, SecondConcurrentReceiveOfOneNameIsRefused) {
    // Another peer's file of the same name would share the partial file.
    ASSERT_TRUE(device.storage->add_peer_if_unknown(
        Peer{sender_id + 1, "other", asio::ip::make_address("127.0.0.3")}));
    auto first = open();
    first->stream->Write(meta("h", 2));
    ::api::SendFileRep answer;
    ASSERT_TRUE(first->stream->Read(&answer));
    ASSERT_TRUE(answer.has_pos());
    EXPECT_EQ(last_error(exchange({meta("h")})), "[2] canceled");
    // Another device's offer learns not even that a receive runs: the file is the first one's.
    EXPECT_EQ(last_error(exchange({meta("h"), chunk("x"), hash_of("x")}, "127.0.0.3")),
              "already exists");
    // Its record is there, untouched.
    const auto list = device.storage->subscribe_incoming().get();
    EXPECT_EQ(list.size(), 2u);
    for (const auto& [id, file] : list) {
        if (file.peer == sender_id + 1) {
            EXPECT_EQ(file.status, TransferState::Paused);
        }
    }
    first->stream->Write(chunk("hh"));
    first->stream->Write(hash_of("hh"));
    first->stream->WritesDone();
    ASSERT_TRUE(first->stream->Read(&answer));
    EXPECT_TRUE(answer.has_committed());
    first->stream->Read(&answer);
    EXPECT_TRUE(first->stream->Finish().ok());
}

// A partial file is its sender's alone. Another device's offer of its name is refused at once,
// whatever it sends after it: no position, no piece, nothing cut or written, nothing committed;
// and the owner then goes on from where it stopped.
TEST_F(ReceiverTest, AnotherDevicesOfferOfAPartialFilesNameLearnsAndTouchesNothing) {
    using namespace test_support;
    ASSERT_TRUE(device.storage->add_peer_if_unknown(
        Peer{sender_id + 1, "other", asio::ip::make_address("127.0.0.3")}));
    const auto downloads = device.os->default_downloads();
    const auto partial = downloads / partial_file_name(shared_name);
    const std::string owner = shared_bytes(owner_salt);
    const std::string other = shared_bytes(other_salt);
    // The owner's stream ends after its first bytes: its record is Paused with that count.
    auto answers = exchange({meta(shared_name, shared_size), chunk(owner.substr(0, owner_sent))});
    ASSERT_FALSE(answers.empty());
    ASSERT_TRUE(answers.front().has_pos());
    auto owners_record = [&] {
        for (const auto& [id, file] : device.storage->subscribe_incoming().get())
            if (file.peer == sender_id) return file;
        return IncomingFile{};
    };
    ASSERT_TRUE(testing::wait_until([&] {
        return owners_record().status == TransferState::Paused &&
               owners_record().transferred == owner_sent;
    }));
    ASSERT_TRUE(read_file(partial) == owner.substr(0, owner_sent));

    for (const ForeignOffer& offer : foreign_offers) {
        SCOPED_TRACE(offer.name);
        std::vector<::api::SendFileReq> messages = {meta(shared_name, shared_size)};
        switch (offer.bytes) {
            case ForeignBytes::Other:
                messages.insert(messages.end(), {chunk(other), hash_of(other)});
                break;
            case ForeignBytes::Same:
                messages.insert(messages.end(), {chunk(owner), hash_of(owner)});
                break;
            case ForeignBytes::ResetToZero:
                messages.insert(messages.end(), {reset(0), chunk(other), hash_of(other)});
                break;
        }
        answers = exchange(messages, "127.0.0.3");
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.size(), 1u);
        EXPECT_FALSE(answers.front().has_pos()) << "pos " << answers.front().pos().pos();
        EXPECT_EQ(last_error(answers), foreign_refusal);
        EXPECT_TRUE(read_file(partial) == owner.substr(0, owner_sent))
            << "the partial file changed";
        EXPECT_FALSE(std::filesystem::exists(downloads / shared_name));
        EXPECT_EQ(owners_record().transferred, owner_sent);
        EXPECT_NE(owners_record().sync_record.action, SyncAction::Complete);
    }

    // The owner goes on from its own bytes and completes.
    answers =
        exchange({meta(shared_name, shared_size), chunk(owner.substr(owner_sent)), hash_of(owner)});
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front().pos().pos(), owner_sent);
    EXPECT_TRUE(answers.front().pos().piece() == owner.substr(owner_sent - 100, 100));
    EXPECT_TRUE(answers.back().has_committed()) << answers.back().DebugString();
    EXPECT_TRUE(read_file(downloads / shared_name) == owner) << "not the owner's file";
    EXPECT_FALSE(std::filesystem::exists(partial));
}

// A partial file that no record claims (the receiver stopped before it saved its record of the
// transfer) is nobody's: an offer of its name starts it anew, and learns nothing of it.
TEST_F(ReceiverTest, APartialFileNoRecordClaimsStartsAnew) {
    const auto downloads = device.os->default_downloads();
    write_file(downloads / partial_file_name("left.bin"), std::string(600, 'q'));
    const std::string bytes = test_support::shared_bytes('l');
    const auto answers = exchange({meta("left.bin", bytes.size()), chunk(bytes), hash_of(bytes)});
    ASSERT_FALSE(answers.empty());
    ASSERT_TRUE(answers.front().has_pos()) << answers.front().DebugString();
    EXPECT_EQ(answers.front().pos().pos(), 0u);
    EXPECT_EQ(answers.front().pos().piece().size(), 0u);
    EXPECT_TRUE(answers.back().has_committed()) << answers.back().DebugString();
    EXPECT_TRUE(read_file(downloads / "left.bin") == bytes);
}

// The receiver takes no byte past the announced size and commits only a file of exactly
// that size.
TEST_F(ReceiverTest, NothingPastTheAnnouncedSize) {
    const std::string ten = "0123456789";
    struct Case {
        const char* name;
        std::uint64_t size;
        std::vector<::api::SendFileReq> messages;
        std::string error;      // the last answer's error text, "" for a commit
        std::uint64_t partial;  // bytes in the partial file afterwards (0: there is none)
    };
    const std::vector<Case> cases = {
        {"s1",
         10,
         {chunk(std::string(50'000, 'x')), hash_of(std::string(50'000, 'x'))},
         "more bytes than announced",
         0},
        {"s2",
         10,
         {chunk("012345"), chunk("678901"), hash_of(ten + "01")},
         "more bytes than announced",
         6},
        {"s3", 0, {chunk("x"), hash_of("x")}, "more bytes than announced", 0},
        {"s4", 10, {reset(11)}, "reset position beyond the announced size", 0},
        {"s5", 10, {reset(std::uint64_t{10} << 30)}, "reset position beyond the announced size", 0},
        {"s6",
         std::uint64_t{1} << 63,
         {chunk(ten), hash_of(ten)},
         "fewer bytes than announced",
         10},
        {"s7", 11, {chunk(ten), hash_of(ten)}, "fewer bytes than announced", 10},
        {"s8", 10, {chunk("01234"), chunk("56789"), hash_of(ten)}, "", 0},
        {"s9", 0, {hash_of("")}, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<::api::SendFileReq> messages = {meta(c.name, c.size)};
        messages.insert(messages.end(), c.messages.begin(), c.messages.end());
        const auto answers = exchange(messages);
        ASSERT_FALSE(answers.empty());
        EXPECT_TRUE(answers.front().has_pos());
        const auto downloads = device.os->default_downloads();
        if (c.error.empty()) {
            EXPECT_TRUE(answers.back().has_committed()) << answers.back().DebugString();
            EXPECT_EQ(std::filesystem::file_size(downloads / c.name), c.size);
            continue;
        }
        EXPECT_EQ(last_error(answers), c.error);
        EXPECT_FALSE(std::filesystem::exists(downloads / c.name));
        // An attempt that wrote no byte leaves no partial file.
        const auto partial = downloads / partial_file_name(c.name);
        if (c.partial == 0) {
            EXPECT_FALSE(std::filesystem::exists(partial));
            continue;
        }
        EXPECT_EQ(std::filesystem::file_size(partial), c.partial);
    }
    for (const auto& [id, file] : device.storage->subscribe_incoming().get())
        EXPECT_LE(file.transferred, *file.size) << file.name;
}

// A name taken in the downloads folder is refused when the stream starts, before a byte flows,
// and what an earlier attempt left of it goes. Nothing of the file that has the name reaches
// the peer, whatever its size and bytes: no position, no piece, and the file is never opened;
// nor is a link of that name followed to a file outside the folder.
TEST_F(ReceiverTest, TakenNameIsRefusedAtTheStart) {
    const auto downloads = device.os->default_downloads();
    std::atomic<int> opened{0};
    device.os->wrap_files_for_read([&opened](std::unique_ptr<OsFile> file) {
        ++opened;
        return file;
    });
    struct Case {
        const char* name;
        std::string there;  // what the file of the name holds; 8 bytes are offered
        bool link;          // the name links to the file, which lies outside the folder
    };
    const Case cases[] = {
        {"other-size.txt", "mine", false},
        {"same-size.txt", "mine too", false},
        {"same-bytes.txt", "earlier!", false},
        {"link.txt", "outside!", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = c.link ? device.os->root() / c.name : downloads / c.name;
        write_file(file, c.there);
        if (c.link) std::filesystem::create_symlink(file, downloads / c.name);
        write_file(downloads / partial_file_name(c.name), "earl");
        const auto answers = exchange({meta(c.name, 8), chunk("earlier!"), hash_of("earlier!")});
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.size(), 1u) << answers.front().DebugString();
        EXPECT_FALSE(answers.front().has_pos()) << answers.front().DebugString();
        EXPECT_EQ(last_error(answers), "already exists");
        EXPECT_EQ(read_file(file), c.there);
        EXPECT_FALSE(std::filesystem::exists(downloads / partial_file_name(c.name)));
    }
    EXPECT_EQ(opened, 0);
    for (const auto& [id, file] : device.storage->subscribe_incoming().get()) {
        EXPECT_NE(file.sync_record.action, SyncAction::Complete) << file.name;
        EXPECT_EQ(file.transferred, 0u) << file.name;
    }
}

// The file that the transfer's own commit wrote is compared when the same transfer comes again
// (its answer may have been lost): its length and last piece go to its sender. A link put in its
// place is not followed, even to a file of the same bytes.
TEST_F(ReceiverTest, OnlyTheFileItsOwnCommitWroteIsCompared) {
    const auto downloads = device.os->default_downloads();
    auto answers = exchange({meta("own.txt", 8), chunk("earlier!"), hash_of("earlier!")});
    ASSERT_FALSE(answers.empty());
    ASSERT_TRUE(answers.back().has_committed()) << answers.back().DebugString();

    answers = exchange({meta("own.txt", 8), hash_of("earlier!")});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers.front().pos().pos(), 8u);
    EXPECT_EQ(answers.front().pos().piece(), "earlier!");
    EXPECT_TRUE(answers.back().has_committed()) << answers.back().DebugString();

    write_file(device.os->root() / "outside.txt", "earlier!");
    std::filesystem::remove(downloads / "own.txt");
    std::filesystem::create_symlink(device.os->root() / "outside.txt", downloads / "own.txt");
    answers = exchange({meta("own.txt", 8), hash_of("earlier!")});
    ASSERT_EQ(answers.size(), 1u) << answers.front().DebugString();
    EXPECT_EQ(last_error(answers), "already exists");
}

// The commit's answer never reached the sender, and it comes back only after the receiver's
// finished record went: the file that commit wrote for that sender is still compared, and the
// transfer ends Complete. Another peer's offer of the name learns nothing of it.
TEST_F(ReceiverTest, ACommitOfThisRunIsKnownToItsSenderAfterItsRecordWent) {
    ASSERT_TRUE(device.storage->add_peer_if_unknown(
        Peer{sender_id + 1, "other", asio::ip::make_address("127.0.0.3")}));
    auto answers = exchange({meta("late.txt", 8), chunk("earlier!"), hash_of("earlier!")});
    ASSERT_FALSE(answers.empty());
    ASSERT_TRUE(answers.back().has_committed()) << answers.back().DebugString();
    ASSERT_TRUE(testing::wait_until(
        [&] { return incoming("late.txt")->second.status == TransferState::Paused; }));
    device.storage->remove_incoming(incoming("late.txt")->first);

    answers = exchange({meta("late.txt", 8), hash_of("earlier!")}, "127.0.0.3");
    ASSERT_EQ(answers.size(), 1u) << answers.front().DebugString();
    EXPECT_EQ(last_error(answers), "already exists");
    ASSERT_TRUE(testing::wait_until(
        [&] { return incoming("late.txt")->second.status == TransferState::Paused; }));
    device.storage->remove_incoming(incoming("late.txt")->first);

    answers = exchange({meta("late.txt", 8), hash_of("earlier!")});
    ASSERT_EQ(answers.size(), 2u) << answers.front().DebugString();
    EXPECT_EQ(answers.front().pos().pos(), 8u);
    EXPECT_TRUE(answers.back().has_committed()) << answers.back().DebugString();
    EXPECT_EQ(incoming("late.txt")->second.sync_record.action, SyncAction::Complete);
    EXPECT_EQ(read_file(device.os->default_downloads() / "late.txt"), "earlier!");
}

// The transfer's own commit wrote the file, and then the user put another file of the same
// length under its name (written over, replaced, or another downloads folder chosen that holds
// one). The transfer's next offer, with the right guess of the user's bytes, is refused
// "already exists" at once: no position, no piece, and nothing of that file is read.
TEST_F(ReceiverTest, AFileItsCommitDidNotWriteIsRefusedUnread) {
    std::atomic<int> reads{0};
    device.os->wrap_files_for_read([&reads](std::unique_ptr<OsFile> file) {
        return test_support::hold_reads(std::move(file), test_support::CountReads{&reads});
    });
    for (const auto& c : fakes::other_file_cases) {
        SCOPED_TRACE(c.name);
        device.os->set_downloads(nullptr);
        auto answers = exchange({meta(c.name, 8), chunk("earlier!"), hash_of("earlier!")});
        ASSERT_FALSE(answers.empty());
        ASSERT_TRUE(answers.back().has_committed()) << answers.back().DebugString();
        const auto there = fakes::put_other_file(*device.os, c.name, "the user", c.how);
        ASSERT_FALSE(there.empty());

        answers = exchange({meta(c.name, 8), hash_of("the user")});
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.size(), 1u) << answers.front().DebugString();
        EXPECT_FALSE(answers.front().has_pos()) << answers.front().DebugString();
        EXPECT_EQ(last_error(answers), "already exists");
        EXPECT_EQ(read_file(there), "the user");
    }
    EXPECT_EQ(reads, 0);
}

// The user removes a record while its call runs, another file's offer comes, and another record
// stands under the removed one's id (a run never gives an id out twice, but a load may put a
// record under it). The call that began with the removed record writes nothing on either when it
// ends, neither a count nor a state; the new transfer goes on to its end with its own count.
TEST_F(ReceiverTest, AnEndingCallWritesOnlyToTheRecordItBeganWith) {
    auto first = open();
    first->stream->Write(meta("first.bin", 100));
    ::api::SendFileRep answer;
    ASSERT_TRUE(first->stream->Read(&answer));
    ASSERT_TRUE(answer.has_pos());
    first->stream->Write(chunk("12345"));
    const auto partial = device.os->default_downloads() / partial_file_name("first.bin");
    ASSERT_TRUE(testing::wait_until([&] { return read_file(partial).size() == 5; }));
    const RecordId removed = incoming("first.bin")->first;
    device.storage->remove_incoming(removed);

    auto second = open();
    second->stream->Write(meta("second.bin", 10));
    ASSERT_TRUE(second->stream->Read(&answer));
    ASSERT_TRUE(answer.has_pos());
    IncomingFile stand_in;
    stand_in.peer = 99;
    stand_in.name = "stand-in.bin";
    stand_in.transferred = 3;
    device.storage->restore_incoming({{removed, stand_in}});

    first->stream->WritesDone();
    while (first->stream->Read(&answer)) {
    }
    EXPECT_TRUE(first->stream->Finish().ok());
    EXPECT_EQ(device.storage->incoming_by_id(removed), (IncomingList{{removed, stand_in}}));
    IncomingFile now = incoming("second.bin")->second;
    EXPECT_EQ(now.status, TransferState::Progress);
    EXPECT_EQ(now.transferred, 0u);
    EXPECT_EQ(now.error, std::nullopt);

    EXPECT_TRUE(commits(*second->stream, "0123456789"));
    now = incoming("second.bin")->second;
    EXPECT_EQ(now.status, TransferState::Paused);
    EXPECT_EQ(now.sync_record.action, SyncAction::Complete);
    EXPECT_EQ(now.transferred, 10u);
    EXPECT_EQ(now.error, std::nullopt);
}

// A finished file whose file the user moved away is sent again and cut short: the record is a
// transfer again, counts what arrived, and the next call goes on from there.
TEST_F(ReceiverTest, AFinishedRecordReceivedAgainCountsItsNewBytes) {
    const auto downloads = device.os->default_downloads();
    auto answers = exchange({meta("again.bin", 8), chunk("earlier!"), hash_of("earlier!")});
    ASSERT_FALSE(answers.empty());
    ASSERT_TRUE(answers.back().has_committed()) << answers.back().DebugString();
    std::filesystem::rename(downloads / "again.bin", device.os->root() / "again.bin");

    // The new version is longer: the record shows the size offered now.
    answers = exchange({meta("again.bin", 10), chunk("new!")});
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front().pos().pos(), 0u);
    ASSERT_TRUE(testing::wait_until(
        [&] { return incoming("again.bin")->second.status == TransferState::Paused; }));
    const IncomingFile now = incoming("again.bin")->second;
    EXPECT_NE(now.sync_record.action, SyncAction::Complete);
    EXPECT_FALSE(now.committed.has_value());
    EXPECT_EQ(now.transferred, 4u);
    EXPECT_EQ(now.size, 10u);

    answers = exchange({meta("again.bin", 10), chunk("bytes!"), hash_of("new!bytes!")});
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front().pos().pos(), 4u);
    EXPECT_EQ(answers.front().pos().piece(), "new!");
    EXPECT_TRUE(answers.back().has_committed()) << answers.back().DebugString();
    EXPECT_EQ(read_file(downloads / "again.bin"), "new!bytes!");
}

// Every byte is there and the sender hashes its file (a large one takes minutes) when the user
// pauses or removes the record: the hash that comes then commits nothing, and the sender hears
// Canceled, which keeps its record resumable. A pause goes on later from the whole partial file.
TEST_F(ReceiverTest, APauseOrRemovalWhileTheHashIsAwaitedCommitsNothing) {
    const auto downloads = device.os->default_downloads();
    struct Case {
        const char* name;
        bool removed;
    };
    for (const Case c : {Case{"paused.bin", false}, Case{"removed.bin", true}}) {
        SCOPED_TRACE(c.name);
        auto call = open();
        call->stream->Write(meta(c.name, 6));
        ::api::SendFileRep answer;
        ASSERT_TRUE(call->stream->Read(&answer));
        ASSERT_TRUE(answer.has_pos());
        call->stream->Write(chunk("abcdef"));
        const auto partial = downloads / partial_file_name(c.name);
        ASSERT_TRUE(testing::wait_until([&] { return read_file(partial) == "abcdef"; }));
        const RecordId id = incoming(c.name)->first;
        if (c.removed) {
            device.storage->remove_incoming(id);
        } else {
            (void)device.storage->merge_incoming_sync_record(id,
                                                             sync_record_now(SyncAction::Pause));
            ASSERT_TRUE(device.storage->set_incoming_state(id, TransferState::Stopping));
        }
        call->stream->Write(hash_of("abcdef"));
        call->stream->WritesDone();
        std::vector<::api::SendFileRep> rest;
        while (call->stream->Read(&answer)) rest.push_back(answer);
        EXPECT_TRUE(call->stream->Finish().ok());
        ASSERT_EQ(rest.size(), 1u);
        EXPECT_TRUE(rest.back().has_canceled()) << rest.back().DebugString();
        EXPECT_FALSE(std::filesystem::exists(downloads / c.name));
        if (c.removed) continue;

        ASSERT_TRUE(testing::wait_until(
            [&] { return incoming(c.name)->second.status == TransferState::Paused; }));
        const IncomingFile now = incoming(c.name)->second;
        EXPECT_NE(now.sync_record.action, SyncAction::Complete);
        EXPECT_EQ(now.transferred, 6u);
        EXPECT_EQ(read_file(partial), "abcdef");
        const auto resumed = exchange({meta(c.name, 6), hash_of("abcdef")});
        ASSERT_FALSE(resumed.empty());
        EXPECT_EQ(resumed.front().pos().pos(), 6u);
        EXPECT_TRUE(resumed.back().has_committed()) << resumed.back().DebugString();
        EXPECT_EQ(read_file(downloads / c.name), "abcdef");
    }
}

// The user chooses the home folder right after the receiver's first look at where files go.
class HomeChosenAfterTheFirstLook final : public fakes::FakeOs {
public:
    HomeChosenAfterTheFirstLook() {
        std::filesystem::create_directory(home());
        set_home(home());
    }
    Path home() const { return root() / "home"; }

    asio::awaitable<Result<bool>> downloads_is_home() override {
        auto is_home = co_await FakeOs::downloads_is_home();
        set_downloads([home = home()] { return Uri::from_path(home.string()); });
        co_return is_home;
    }
};

class ReceiverChoosingHomeTest : public ReceiverTest {
protected:
    ReceiverChoosingHomeTest() : ReceiverTest(std::make_shared<HomeChosenAfterTheFirstLook>()) {}

    std::filesystem::path home() const { return device.os->root() / "home"; }
};

// A name beginning with a dot is offered while the downloads folder is another folder, and the
// user chooses home before the partial file is opened: the name is refused for the folder the
// file would open in, and nothing is written in home.
TEST_F(ReceiverChoosingHomeTest, ADotNameIsRefusedWhereThePartialFileWouldOpen) {
    const auto answers = exchange({meta(".bash_aliases", 5), chunk("alias"), hash_of("alias")});
    ASSERT_FALSE(answers.empty());
    EXPECT_FALSE(answers.front().has_pos()) << answers.front().DebugString();
    EXPECT_EQ(last_error(answers), test_support::dot_name_refusal);
    EXPECT_EQ(test_support::folder_entries(home()), std::set<std::string>{});
}

// The receiver's writes run as jobs on the blocking pool, as on the desktop, and the test
// holds one of them.
class ReceiverJobTest : public ReceiverTest {
protected:
    using JobHold = transfer::testing::JobHold;
    ReceiverJobTest() {
        device.os->wrap_files_in_downloads([hold = hold](std::unique_ptr<OsFile> inner) {
            return std::unique_ptr<OsFile>(
                std::make_unique<transfer::testing::PoolOsFile>(std::move(inner), hold));
        });
    }
    // A job still held would keep the pool from ending.
    ~ReceiverJobTest() override { hold->release(); }

    std::shared_ptr<JobHold> hold = std::make_shared<JobHold>();
};

// A write that an ended call left on the pool lands in that call's partial file before the
// next attempt may open it, never in the file a later attempt committed.
TEST_F(ReceiverJobTest, AWriteLeftRunningLandsBeforeTheNextAttemptOpensThePartial) {
    const std::uint64_t mib = 1024 * 1024;
    hold->hold(JobHold::Kind::write, 1);
    auto first = open();
    first->stream->Write(meta("w", mib));
    ::api::SendFileRep answer;
    ASSERT_TRUE(first->stream->Read(&answer));
    ASSERT_TRUE(answer.has_pos());
    first->stream->Write(chunk(std::string(mib, 'a')));
    ASSERT_TRUE(testing::wait_until([&] { return hold->holding(); }));
    first->context.TryCancel();
    EXPECT_FALSE(first->stream->Finish().ok());
    // The first attempt lets go of the name only once its write has landed.
    ASSERT_TRUE(testing::wait_until(
        [&] { return device.storage->partial_receives().claim("w").has_value(); }));

    auto second = open();
    second->stream->Write(meta("w", 4));
    ASSERT_TRUE(second->stream->Read(&answer));
    ASSERT_TRUE(answer.has_pos());
    // The sender's piece cannot match what the first attempt left: it starts over.
    if (answer.pos().pos() != 0) second->stream->Write(reset(0));
    EXPECT_TRUE(commits(*second->stream, "bbbb"));

    hold->release();
    ASSERT_TRUE(testing::wait_until([&] { return hold->finished(JobHold::Kind::write) == 2; }));
    const std::string committed = read_file(device.os->default_downloads() / "w");
    EXPECT_EQ(committed.size(), 4u);
    EXPECT_EQ(committed.substr(0, 4), "bbbb");
}

// Holds one of the receiver's calls to the platform until the test lets it go on: the look for
// a file of the offered name, which comes after the claim and before the partial file opens, or
// the open of the partial file, once the file is made.
class HeldOpen final : public fakes::FakeOs {
public:
    enum class Step { LookForTheName, OpenThePartial };
    explicit HeldOpen(Step step) : step_(step) {}

    async::Signal reached;
    async::Signal go_on;

    asio::awaitable<Result<bool>> exists_in_downloads(const std::string& name) override {
        if (step_ == Step::LookForTheName) co_await hold();
        co_return co_await FakeOs::exists_in_downloads(name);
    }
    asio::awaitable<Result<std::unique_ptr<OsFile>>> open_in_downloads(
        std::string name, std::string final_name) override {
        auto opened = co_await FakeOs::open_in_downloads(std::move(name), std::move(final_name));
        if (step_ == Step::OpenThePartial) co_await hold();
        co_return opened;
    }

private:
    asio::awaitable<void> hold() {
        reached.fire();
        co_await go_on.wait();
    }
    Step step_;
};

class ReceiverDroppedTest : public ReceiverTest,
                            public ::testing::WithParamInterface<HeldOpen::Step> {
protected:
    ReceiverDroppedTest() : ReceiverTest(std::make_shared<HeldOpen>(GetParam())) {}
    HeldOpen& os() { return static_cast<HeldOpen&>(*device.os); }
};

// The sender drops the call while the receive is still making its partial file: the platform's
// call goes on after the receive is gone, and what it makes goes with the attempt, as for any
// attempt that ends before its first byte.
TEST_P(ReceiverDroppedTest, ACallDroppedBeforeItsFileOpensLeavesNoFileAndNoRecord) {
    auto active = device.storage->subscribe_api_transfer_active();
    auto call = open();
    call->stream->Write(meta("d", 10));
    ASSERT_TRUE(testing::wait_until([&] { return os().reached.fired(); }));
    call->context.TryCancel();
    (void)call->stream->Finish();
    ASSERT_TRUE(testing::wait_until([&] { return !active.get(); }));
    os().go_on.fire();
    EXPECT_TRUE(testing::wait_until([&] { return !incoming("d"); }));
    const auto partial = device.os->default_downloads() / partial_file_name("d");
    EXPECT_TRUE(testing::wait_until([&] { return !std::filesystem::exists(partial); }));
    // Its claim went too: the next offer of the name is served.
    auto next = open();
    next->stream->Write(meta("d", 1));
    ::api::SendFileRep answer;
    ASSERT_TRUE(next->stream->Read(&answer));
    EXPECT_TRUE(answer.has_pos()) << answer.DebugString();
    EXPECT_TRUE(commits(*next->stream, "d"));
}

INSTANTIATE_TEST_SUITE_P(Steps, ReceiverDroppedTest,
                         ::testing::Values(HeldOpen::Step::LookForTheName,
                                           HeldOpen::Step::OpenThePartial),
                         [](const auto& step) {
                             return step.param == HeldOpen::Step::LookForTheName ? "AfterTheClaim"
                                                                                 : "WhileOpening";
                         });

// Calls `on_line` with each line the back end logs while it lives.
class LogHook : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LogHook(std::function<void(const std::string&)> on_line)
        : on_line_(std::move(on_line)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        on_line_(std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::function<void(const std::string&)> on_line_;
};

TEST_F(ReceiverTest, PeerGoneRightAfterTheCheckStillOwnsItsRecord) {
    // A Bye lands between the address check and the making of the record.
    auto hook = std::make_shared<LogHook>([&](const std::string& line) {
        if (line == "received file meta")
            device.storage->remove_peer_by_ip(asio::ip::make_address("127.0.0.2"));
    });
    net::install_log_config(spdlog::level::trace, {}, {hook});
    const auto answers = exchange({meta("gone", 1), chunk("g"), hash_of("g")});
    net::install_log_config(spdlog::level::off, {}, {});
    ASSERT_FALSE(answers.empty());
    EXPECT_TRUE(answers.back().has_committed()) << answers.back().DebugString();
    const auto list = device.storage->subscribe_incoming().get();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().second.peer, sender_id);
}

TEST_F(ReceiverTest, SilentStreamTakesTheFailedChunkPath) {
    device.service->chunk_wait_limit = std::chrono::milliseconds(300);
    testing::LogCapture log;
    // Silent after pos with bytes still missing: the limit ends the wait, the receive answers
    // once, keeps what it has and frees the record.
    auto call = open();
    call->stream->Write(meta("quiet", 10));
    ::api::SendFileRep answer;
    ASSERT_TRUE(call->stream->Read(&answer));
    ASSERT_TRUE(answer.has_pos());
    call->stream->Write(chunk("12345"));
    ASSERT_TRUE(call->stream->Read(&answer));
    EXPECT_EQ(answer.error(), "failed to receive next chunk");
    EXPECT_FALSE(call->stream->Read(&answer));
    EXPECT_TRUE(call->stream->Finish().ok());
    EXPECT_TRUE(testing::wait_until([&] {
        return device.storage->subscribe_incoming().get().front().second.status ==
               TransferState::Paused;
    }));
    EXPECT_EQ(log.count("error [tavirin::service::api] failed to receive next chunk, "), 1u);
    EXPECT_EQ(read_file(device.os->default_downloads() / partial_file_name("quiet")), "12345");
}

// A file whose every read waits far longer than any test.
class EndlessFile final : public AsyncFile {
public:
    asio::awaitable<Result<std::size_t>> read(std::span<std::byte>) override {
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await never.async_wait(asio::use_awaitable);
        co_return std::size_t{0};
    }
    asio::awaitable<Result<std::size_t>> write(std::span<const std::byte>) override {
        co_return std::size_t{0};
    }
    asio::awaitable<Result<std::uint64_t>> seek(Whence, std::int64_t) override {
        co_return std::uint64_t{0};
    }
    asio::awaitable<Result<void>> set_len(std::uint64_t) override { co_return Result<void>{}; }
    asio::awaitable<Result<std::uint64_t>> len() override { co_return std::uint64_t{0}; }
    asio::awaitable<Result<FileIdentity>> identity() override { co_return FileIdentity{}; }
    asio::awaitable<Result<void>> sync_all() override { co_return Result<void>{}; }
};

TEST(FileHash, AHashGivenUpHalfWayLeavesNothingBehind) {
    // The leak checker of the test run sees what an abandoned hash would keep.
    async::Runtime runtime{async::RuntimeOptions{.workers = 1}};
    EndlessFile file;
    auto hashed = async::block_on(
        runtime.handle(), async::with_timeout(std::chrono::milliseconds(1), file_hash(file)));
    ASSERT_TRUE(hashed.ok());
    EXPECT_FALSE(hashed->has_value());
    runtime.shutdown();
}

// A pause refuses the reports after it; the record still ends with what the partial file holds.
TEST_F(ReceiverTest, APausedReceiveEndsWithTheBytesItWrote) {
    const auto path = device.os->default_downloads() / partial_file_name("n");
    left_by_an_earlier_stream(*device.storage, device.os->default_downloads(), "n", "12345", 100);
    auto call = open();
    call->stream->Write(meta("n", 100));
    ::api::SendFileRep answer;
    ASSERT_TRUE(call->stream->Read(&answer));
    ASSERT_EQ(answer.pos().pos(), 5u);
    const RecordId id = device.storage->subscribe_incoming().borrow_and_update()->front().first;
    call->stream->Write(chunk("abc"));
    ASSERT_TRUE(testing::wait_until([&] { return read_file(path) == "12345abc"; }));
    ASSERT_TRUE(device.storage->set_incoming_state(id, TransferState::Stopping));
    call->stream->Write(chunk("de"));
    call->stream->WritesDone();
    while (call->stream->Read(&answer)) {
    }
    EXPECT_TRUE(call->stream->Finish().ok());
    ASSERT_TRUE(testing::wait_until([&] {
        return device.storage->subscribe_incoming().get().front().second.status ==
               TransferState::Paused;
    }));
    const auto record = device.storage->subscribe_incoming().get().front().second;
    EXPECT_EQ(record.transferred, read_file(path).size());
    EXPECT_EQ(record.transferred, 10u);
}

TEST_F(ReceiverTest, PausedTransferIsCanceledAtItsNextReport) {
    auto call = open();
    call->stream->Write(meta("k"));
    ::api::SendFileRep answer;
    ASSERT_TRUE(call->stream->Read(&answer));
    const RecordId id = device.storage->subscribe_incoming().borrow_and_update()->front().first;
    ASSERT_TRUE(device.storage->set_incoming_state(id, TransferState::Stopping));
    call->stream->Write(reset(0));
    ASSERT_TRUE(call->stream->Read(&answer));
    EXPECT_TRUE(answer.has_canceled());
    call->stream->WritesDone();
    EXPECT_FALSE(call->stream->Read(&answer));
    EXPECT_TRUE(call->stream->Finish().ok());
    EXPECT_TRUE(testing::wait_until([&] {
        return device.storage->subscribe_incoming().borrow_and_update()->front().second.status ==
               TransferState::Paused;
    }));
}

}  // namespace
}  // namespace tavirin::service::api
