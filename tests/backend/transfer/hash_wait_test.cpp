// Every byte is there and the receiver waits for the sender's hash (a large file takes minutes
// to hash) when the user pauses or removes the record: the hash that comes then commits nothing.
// An empty file takes no time to hash: its hash is awaited only as long as a byte would be.
// A resumed send first reads the bytes the receiver has, however long or slowly that takes,
// while the receiver waits for its first byte; a sender that says nothing at all is still cut,
// and so is one that only sends notes for a receive that starts from nothing. The receiver reads
// those bytes too, however long or slowly that takes, while the sender waits for its answer. A
// sender that only notes holds its receive's place until another address has waited a turn for
// it.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/select.hpp"
#include "backend/transfer/scripted_sender.hpp"
#include "backend/transfer/two_devices.hpp"
#include "core/open_receives.hpp"
#include "core/vocabulary_conv.hpp"
#include "support/earlier_receive.hpp"
#include "support/files.hpp"
#include "support/held_file.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer::testing {
namespace {

using test_support::read_file;

class HashWait : public TwoDevices {
protected:
    explicit HashWait(ReceiveLimits limits = {}) : TwoDevices(limits) {}

    // Bounded well below the sender's own 30 s wait for an answer: none counts as none.
    std::optional<TaskMsg> next_of(ScriptedSender& sender) {
        auto read =
            async::block_on(rt(), async::with_timeout(std::chrono::seconds(10), sender.next()));
        return read.ok() && read->has_value() ? **read : std::optional<TaskMsg>();
    }

    // Offers `name` of `bytes.size()` bytes and sends what b's FilePos asks for; the hash is
    // left to the test. The FilePos b answered, if any.
    std::optional<std::uint64_t> send_bytes(ScriptedSender& sender, const std::string& name,
                                            const std::string& bytes) {
        auto accepted = async::block_on(rt(), sender.offer(name));
        if (!accepted.ok() || !*accepted) return std::nullopt;
        sender.send(file_size_msg(bytes.size()));
        auto pos = next_of(sender);
        if (!pos || !pos->has_file_pos()) return std::nullopt;
        const std::string rest = bytes.substr(pos->file_pos());
        auto sent = async::block_on(rt(), sender.send_bytes(b->address, a->id, rest));
        if (!sent.ok() || !*sent) return std::nullopt;
        return pos->file_pos();
    }

    static TaskMsg hash_of_bytes(const std::string& bytes) {
        return hash_msg(XXH3_64bits(bytes.data(), bytes.size()));
    }
};

// The sender hears Cancel, which keeps its record resumable; a pause goes on later from the
// whole partial file.
TEST_F(HashWait, APauseOrRemovalWhileTheHashIsAwaitedCommitsNothing) {
    const std::string bytes(3000, 'h');
    struct Case {
        const char* name;
        bool removed;
    };
    for (const Case c : {Case{"paused.bin", false}, Case{"removed.bin", true}}) {
        SCOPED_TRACE(c.name);
        ScriptedSender sender(link(*a, *b));
        ASSERT_EQ(send_bytes(sender, c.name, bytes), 0u);
        // The receive counts every byte once it waits for the hash.
        ASSERT_TRUE(wait_until([&] {
            auto in = incoming(c.name);
            return in && in->transferred == bytes.size();
        }));
        const RecordId id = *incoming_id(c.name);
        if (c.removed) {
            b->storage->remove_incoming(id);
        } else {
            (void)b->storage->merge_incoming_sync_record(id, sync_record_now(SyncAction::Pause));
            ASSERT_TRUE(b->storage->set_incoming_state(id, TransferState::Stopping));
        }
        sender.send(hash_of_bytes(bytes));
        auto answer = next_of(sender);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->has_cancel()) << debug_read(answer);
        EXPECT_FALSE(std::filesystem::exists(b->downloads() / c.name));
        if (c.removed) continue;

        ASSERT_TRUE(wait_until([&] { return incoming(c.name)->status == TransferState::Paused; }));
        const IncomingFile now = *incoming(c.name);
        EXPECT_NE(now.sync_record.action, SyncAction::Complete);
        EXPECT_EQ(now.transferred, bytes.size());
        EXPECT_TRUE(read_file(b->partial(c.name)) == bytes)
            << "the partial file holds " << file_len(b->partial(c.name)) << " bytes";

        ScriptedSender again(link(*a, *b));
        ASSERT_EQ(send_bytes(again, c.name, bytes), bytes.size());
        again.send(hash_of_bytes(bytes));
        auto done = next_of(again);
        ASSERT_TRUE(done);
        EXPECT_TRUE(done->has_recv_ok()) << debug_read(done);
        EXPECT_EQ(read_file(b->downloads() / c.name), bytes);
    }
}

class EmptyFileHashWait : public HashWait {
protected:
    EmptyFileHashWait() : HashWait(ReceiveLimits{.byte_wait = std::chrono::milliseconds(500)}) {}
};

// The sender of an empty file opens its transport, closes it and says nothing more: the receive
// ends as one whose sender went quiet, and leaves no record in Progress.
TEST_F(EmptyFileHashWait, AnEmptyFileWhoseHashNeverComesEndsAtTheByteWait) {
    ScriptedSender sender(link(*a, *b));
    ASSERT_EQ(send_bytes(sender, "empty.bin", ""), 0u);
    auto answer = next_of(sender);
    EXPECT_TRUE(answer && answer->has_cancel()) << debug_read(answer);
    EXPECT_TRUE(wait_until(
        [&] {
            auto in = incoming("empty.bin");
            return !in || in->status != TransferState::Progress;
        },
        std::chrono::seconds(10)))
        << "still in Progress";
    EXPECT_FALSE(std::filesystem::exists(b->downloads() / "empty.bin"));
}

// The first read of the sender's file takes `hold`: a slow disk under the hash of the bytes the
// receiver has. Then every read goes at once.
struct SlowFirstRead {
    std::chrono::milliseconds hold;
    std::shared_ptr<std::atomic<bool>> began = std::make_shared<std::atomic<bool>>(false);
    asio::awaitable<std::size_t> admit(std::uint64_t, std::size_t wanted) {
        if (!began->exchange(true)) co_await async::sleep(hold);
        co_return wanted;
    }
};

// Every read of the file goes at `per_second`, in pieces of 64 KiB: a network share, an optical
// disc or a worn card under the hash of the bytes the receiver has.
struct ReadsAt {
    std::uint64_t per_second;
    asio::awaitable<std::size_t> admit(std::uint64_t, std::size_t wanted) {
        const std::size_t piece = std::min<std::size_t>(wanted, 64 * 1024);
        co_await async::sleep(std::chrono::microseconds(piece * 1'000'000 / per_second));
        co_return piece;
    }
};

// A resume of a file of which b has `there` bytes.
struct Resumed {
    const char* name;
    std::uint64_t there;
};

class ResumeHashWait : public HashWait {
protected:
    static constexpr std::chrono::milliseconds byte_wait{300};
    // `max_open`: b's places for receives.
    explicit ResumeHashWait(std::size_t max_open = max_open_receives)
        : HashWait(ReceiveLimits{.byte_wait = byte_wait, .max_open = max_open}) {
        note_every = byte_wait / 6;
    }

    // b keeps the first `there` of `bytes` from an earlier receive of `name` from a.
    void there_from_before(const std::string& name, const std::string& bytes, std::size_t there) {
        test_support::left_by_an_earlier_receive(*b->storage, a->id, b->downloads(), name,
                                                 bytes.substr(0, there), bytes.size());
    }

    // The source of `name`, `size` bytes, of which b keeps the first `there` from an earlier
    // receive; with its bytes.
    std::pair<std::filesystem::path, std::string> resumable(const std::string& name,
                                                            std::uint64_t size, std::size_t there) {
        auto src = source(name, size);
        std::string bytes = read_file(src);
        there_from_before(name, bytes, there);
        return {std::move(src), std::move(bytes)};
    }

    // `sender` offers `name` of `bytes`, of which b keeps the first 2 MiB, and opens its
    // transport (kept in `transport`) when b answers that FilePos.
    void resumed_up_to_transport(ScriptedSender& sender, const std::string& name,
                                 const std::string& bytes, std::optional<Stream>& transport) {
        there_from_before(name, bytes, 2 * MiB);
        auto offered = async::block_on(rt(), sender.offer(name));
        ASSERT_TRUE(offered.ok() && *offered);
        sender.send(file_size_msg(bytes.size()));
        auto pos = next_of(sender);
        ASSERT_TRUE(pos && pos->has_file_pos()) << debug_read(pos);
        EXPECT_EQ(pos->file_pos(), 2 * MiB);
        auto opened = async::block_on(rt(), sender.open_transport(b->address, a->id));
        ASSERT_TRUE(opened.ok() && opened->has_value());
        transport = std::move(*opened);
    }

    // The send of `name` ends Complete on both sides, without an error, and b holds `bytes`.
    void expect_delivered(RecordId id, const std::string& name, const std::string& bytes) {
        EXPECT_TRUE(wait_until([&] { return completed(id, name); }, std::chrono::seconds(10)));
        EXPECT_EQ(outgoing(id)->error, std::nullopt);
        EXPECT_EQ(incoming(name)->error, std::nullopt);
        EXPECT_TRUE(read_file(b->downloads() / name) == bytes)
            << "the file holds " << file_len(b->downloads() / name) << " bytes";
    }
};

// The sender's hash of what the receiver has takes four times the receiver's wait for a byte,
// with bytes still to come and with none: the resume completes, byte for byte.
TEST_F(ResumeHashWait, AResumeCompletesHoweverLongTheSenderReadsWhatTheReceiverHas) {
    const std::uint64_t size = 3 * MiB + 5;
    for (const Resumed c : {Resumed{"rest.bin", 2 * MiB}, Resumed{"all.bin", size}}) {
        SCOPED_TRACE(c.name);
        const auto [src, bytes] = resumable(c.name, size, c.there);
        const SlowFirstRead slow{4 * byte_wait};
        a->os->wrap_files_for_read([slow](std::unique_ptr<OsFile> inner) {
            return test_support::hold_reads(std::move(inner), slow);
        });
        const RecordId id = add_outgoing(c.name, src);
        start_send(id);
        // The receive waits while the sender reads; it ends only with the transfer.
        ASSERT_TRUE(wait_until([&] {
            auto in = incoming(c.name);
            return *slow.began && in && in->status == TransferState::Paused;
        }));
        expect_delivered(id, c.name, bytes);
    }
}

// The receiver's first read of what it has (the hash of its partial file) takes four times the
// sender's wait for its answer, with a few bytes still to come and with none: the rest and the
// Hash are across long before that read ends, and the resume completes all the same.
TEST_F(ResumeHashWait, AResumeCompletesHoweverLongTheReceiverReadsWhatItHas) {
    answer_limit = 2 * byte_wait;
    const std::uint64_t size = 3 * MiB + 5;
    for (const Resumed c : {Resumed{"few_left.bin", 3 * MiB}, Resumed{"none_left.bin", size}}) {
        SCOPED_TRACE(c.name);
        const auto [src, bytes] = resumable(c.name, size, c.there);
        const SlowFirstRead slow{
            std::chrono::duration_cast<std::chrono::milliseconds>(4 * answer_limit)};
        b->os->wrap_files_in_downloads([slow](std::unique_ptr<OsFile> inner) {
            return test_support::hold_reads(std::move(inner), slow);
        });
        const RecordId id = add_outgoing(c.name, src);
        start_send(id);
        ASSERT_TRUE(wait_until([&] { return slow.began->load(); }));
        expect_delivered(id, c.name, bytes);
    }
}

// Either side reads the 2 MiB that b has at 480 KiB/s (4.3 s), far longer than the sender's
// answer limit and b's byte wait, while the other side hears its notes: the resume completes in
// its one attempt (the test starts one; a cut one would not go on here), byte for byte.
TEST_F(ResumeHashWait, AResumeCompletesInOneAttemptHoweverSlowlyEitherSideReadsWhatTheReceiverHas) {
    answer_limit = 2 * byte_wait;
    const std::uint64_t size = 2 * MiB + 5;
    constexpr std::uint64_t per_second = 480 * 1024;
    struct Case {
        const char* name;
        bool sender_slow;  // else b's disk reads its partial file slowly
    };
    for (const Case c : {Case{"slow_source.bin", true}, Case{"slow_disk.bin", false}}) {
        SCOPED_TRACE(c.name);
        const auto [src, bytes] = resumable(c.name, size, 2 * MiB);
        auto paced = [](std::unique_ptr<OsFile> inner) {
            return test_support::hold_reads(std::move(inner), ReadsAt{per_second});
        };
        if (c.sender_slow) {
            a->os->wrap_files_for_read(paced);
        } else {
            b->os->wrap_files_in_downloads(paced);
        }
        const RecordId id = add_outgoing(c.name, src);
        start_send(id);
        // The attempt runs, then ends: delivered, not cut.
        ASSERT_TRUE(wait_until([&] {
            return outgoing(id)->status == TransferState::Progress || completed(id, c.name);
        }));
        ASSERT_TRUE(wait_until([&] { return outgoing(id)->status == TransferState::Paused; }));
        expect_delivered(id, c.name, bytes);
        a->os->wrap_files_for_read(nullptr);
        b->os->wrap_files_in_downloads(nullptr);
    }
}

// A resumed receive whose sender opens its transport and then says nothing at all ends as one
// whose sender went quiet, however many bytes the sender would have to read first.
TEST_F(ResumeHashWait, ASenderThatSaysNothingIsCutAtTheByteWait) {
    ScriptedSender sender(link(*a, *b));
    std::optional<Stream> transport;
    ASSERT_NO_FATAL_FAILURE(
        resumed_up_to_transport(sender, "quiet.bin", std::string(3 * MiB + 5, 'q'), transport));
    auto answer = next_of(sender);
    EXPECT_TRUE(answer && answer->has_cancel()) << debug_read(answer);
    EXPECT_TRUE(wait_until(
        [&] {
            auto in = incoming("quiet.bin");
            return in && in->status == TransferState::Paused;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(file_len(b->partial("quiet.bin")), 2 * MiB);
}

// Reading notes hold only a resume open: a receive that starts from nothing, whose sender opens
// its transport and then sends no byte, ends at the byte wait, with notes or without.
TEST_F(ResumeHashWait, AReceiveFromNothingWithoutBytesIsCutAtTheByteWait) {
    constexpr int rounds = 60;  // of note_every: ten byte waits
    for (const bool notes : {false, true}) {
        const std::string name = notes ? "noted.bin" : "silent.bin";
        SCOPED_TRACE(name);
        ScriptedSender sender(link(*a, *b));
        auto offered = async::block_on(rt(), sender.offer(name));
        ASSERT_TRUE(offered.ok() && *offered);
        sender.send(file_size_msg(3 * MiB));
        auto pos = next_of(sender);
        ASSERT_TRUE(pos && pos->has_file_pos()) << debug_read(pos);
        EXPECT_EQ(pos->file_pos(), 0u);
        auto transport = async::block_on(rt(), sender.open_transport(b->address, a->id));
        ASSERT_TRUE(transport.ok() && transport->has_value());
        auto noting = [&]() -> asio::awaitable<void> {
            for (int i = 0; i < rounds; ++i) {
                if (notes) sender.send(reading_note_msg());
                co_await async::sleep(note_every);
            }
        };
        auto outcome = async::block_on(rt(), async::select(noting(), sender.next()));
        ASSERT_TRUE(outcome.ok());
        ASSERT_EQ(outcome->index(), 1u) << "still open after " << rounds << " notes' time";
        const auto& answer = std::get<1>(*outcome);
        EXPECT_TRUE(answer && answer->has_cancel()) << debug_read(answer);
    }
}

class OnePlaceResumeHashWait : public ResumeHashWait {
protected:
    OnePlaceResumeHashWait() : ResumeHashWait(1) {}
};

// A resumed receive whose sender notes on and on and never sends a byte holds b's one place while
// no other address wants it, whatever the bytes it has (4 s of notes, where a disk read 2 MiB at
// 1 MiB/s and b's byte wait would take 2.3 s). Another address that offers meanwhile is refused
// until it has waited a turn; then it takes the place, and the receive ends as one that gave up
// its place: a hears Cancel, and b keeps what it had. Nothing holds a place for ever.
TEST_F(OnePlaceResumeHashWait, ASenderThatOnlyNotesHoldsItsPlaceUntilAnotherAddressWaitedATurn) {
    using Clock = std::chrono::steady_clock;
    constexpr int rounds = 80;  // of note_every: four seconds
    ScriptedSender sender(link(*a, *b));
    std::optional<Stream> transport;
    const Clock::time_point before_offer = Clock::now();
    ASSERT_NO_FATAL_FAILURE(
        resumed_up_to_transport(sender, "noting.bin", std::string(3 * MiB + 5, 'n'), transport));
    auto noting = [&](int n) -> asio::awaitable<void> {
        for (int i = 0; i < n; ++i) {
            sender.send(reading_note_msg());
            co_await async::sleep(note_every);
        }
    };
    auto held = async::block_on(rt(), async::select(noting(rounds), sender.next()));
    ASSERT_TRUE(held.ok());
    ASSERT_EQ(held->index(), 0u) << "b answered while a still noted: "
                                 << debug_read(std::get<1>(*held));

    // Another address offers again and again, as a refused sender does: within a turn of the
    // place's first moment the place stays the receive's; once it has waited a turn it is its.
    const auto other = asio::ip::make_address("127.0.0.9");
    for (auto waited = std::chrono::seconds(0); waited < OpenReceives::turn;
         waited += std::chrono::seconds(10))
        EXPECT_FALSE(b->places->admit(other, before_offer + waited)) << "taken before its turn";
    auto taken = b->places->admit(other, Clock::now() + OpenReceives::turn);
    ASSERT_TRUE(taken) << "still refused after a turn";
    auto ended = async::block_on(rt(), async::select(noting(rounds), sender.next()));
    ASSERT_TRUE(ended.ok());
    ASSERT_EQ(ended->index(), 1u) << "still open after the place was taken";
    const auto& answer = std::get<1>(*ended);
    EXPECT_TRUE(answer && answer->has_cancel()) << debug_read(answer);
    EXPECT_TRUE(wait_until([&] {
        auto in = incoming("noting.bin");
        return in && in->status == TransferState::Paused;
    }));
    EXPECT_EQ(file_len(b->partial("noting.bin")), 2 * MiB);
}

}  // namespace
}  // namespace tavirin::transfer::testing
