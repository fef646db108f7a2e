// A link slower than the receiver's low-water mark: bytes that reach the receiver's kernel
// count as life although no read has woken for them, so a file whose bytes keep coming,
// however slowly, arrives whole; a receive that ends keeps what came for the next attempt.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <chrono>
#include <string>
#include <string_view>

#include "async/select.hpp"
#include "backend/transfer/scripted_sender.hpp"
#include "backend/transfer/two_devices.hpp"
#include "support/files.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer::testing {
namespace {

using test_support::read_file;

constexpr std::uint64_t KiB = 1024;

// `bytes` in pieces of `piece`, one every `every`: a link far slower than the receiver's
// low-water mark fills in the byte wait.
asio::awaitable<bool> trickle(Stream& transport, std::string_view bytes, std::size_t piece,
                              std::chrono::milliseconds every) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (at > 0) co_await async::sleep(every);
        auto written = co_await transport.writer.write_all(asio::buffer(bytes.substr(at, piece)));
        if (written) co_return false;
    }
    co_return true;
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return bytes;
}

class SlowLink : public TwoDevices {
protected:
    // Each trickle below takes more than two byte waits before it has moved the low-water
    // mark, with a piece every twentieth of one.
    static constexpr std::chrono::milliseconds byte_wait{1000};
    static constexpr std::chrono::milliseconds every{50};
    explicit SlowLink(std::chrono::milliseconds wait = byte_wait)
        : TwoDevices(ReceiveLimits{.byte_wait = wait}) {}

    std::optional<TaskMsg> next_of(ScriptedSender& sender) {
        auto read =
            async::block_on(rt(), async::with_timeout(std::chrono::seconds(10), sender.next()));
        return read.ok() && read->has_value() ? **read : std::optional<TaskMsg>();
    }

    // Offers `name` of `size` bytes: the FilePos b answered, if any.
    std::optional<std::uint64_t> offer(ScriptedSender& sender, const std::string& name,
                                       std::uint64_t size) {
        auto accepted = async::block_on(rt(), sender.offer(name));
        if (!accepted.ok() || !*accepted) return std::nullopt;
        sender.send(file_size_msg(size));
        auto pos = next_of(sender);
        if (!pos || !pos->has_file_pos()) return std::nullopt;
        return pos->file_pos();
    }

    std::optional<Stream> open_transport(ScriptedSender& sender) {
        auto opened = async::block_on(rt(), sender.open_transport(b->address, a->id));
        if (!opened.ok() || !opened->has_value()) return std::nullopt;
        return std::move(**opened);
    }

    bool trickled(Stream& transport, std::string_view bytes, std::size_t piece) {
        auto done = async::block_on(rt(), trickle(transport, bytes, piece, every));
        return done.ok() && *done;
    }
};

// Before the low-water mark fills, and with a tail below it after a read that it woke.
TEST_F(SlowLink, AFileWhoseBytesTrickleInSlowerThanTheLowWaterMarkArrivesWhole) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::size_t piece;
    };
    for (const Case c : {Case{"below.bin", 200 * KiB, 4 * KiB},
                         Case{"past.bin", receive_low_water + 150 * KiB, 8 * KiB}}) {
        SCOPED_TRACE(c.name);
        const std::string bytes = pattern(c.size);
        ScriptedSender sender(link(*a, *b));
        ASSERT_EQ(offer(sender, c.name, bytes.size()), 0u);
        {
            auto transport = open_transport(sender);
            ASSERT_TRUE(transport);
            ASSERT_TRUE(trickled(*transport, bytes, c.piece));
        }
        sender.send(hash_msg(XXH3_64bits(bytes.data(), bytes.size())));
        auto answer = next_of(sender);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->has_recv_ok()) << debug_read(answer);
        EXPECT_TRUE(read_file(b->downloads() / c.name) == bytes)
            << "the file holds " << file_len(b->downloads() / c.name) << " bytes";
    }
}

// The receive ends mid-way, in the middle of a chunk: the sender goes silent, the user pauses
// the file, the control connection drops, or the sender reports a failure. The bytes that came,
// all below the low-water mark, are in the partial file and on the record, and the next attempt
// goes on from them.
TEST_F(SlowLink, AReceiveThatEndsMidWayKeepsWhatArrivedForTheResume) {
    enum class End { Silent, Paused, Disconnected, SenderFailed };
    struct Case {
        const char* name;
        End end;
    };
    const std::size_t first = 120 * KiB;
    for (const Case c :
         {Case{"silent.bin", End::Silent}, Case{"paused.bin", End::Paused},
          Case{"failed.bin", End::SenderFailed}, Case{"disconnected.bin", End::Disconnected}}) {
        SCOPED_TRACE(c.name);
        const std::string bytes = pattern(300 * KiB);
        ScriptedSender sender(link(*a, *b));
        ASSERT_EQ(offer(sender, c.name, bytes.size()), 0u);
        auto transport = open_transport(sender);
        ASSERT_TRUE(transport);
        ASSERT_TRUE(trickled(*transport, std::string_view(bytes).substr(0, first), 8 * KiB));
        // On loopback the bytes written are in b's kernel when the write returns.
        switch (c.end) {
            case End::Silent:
                break;
            case End::Paused: {
                const RecordId id = *incoming_id(c.name);
                (void)b->storage->merge_incoming_sync_record(id,
                                                             sync_record_now(SyncAction::Pause));
                ASSERT_TRUE(b->storage->set_incoming_state(id, TransferState::Stopping));
                break;
            }
            case End::Disconnected:
                disconnect();
                break;
            case End::SenderFailed:
                sender.send(send_fail_msg(TaError::other("the sender gave up")));
                break;
        }
        if (c.end == End::Silent || c.end == End::Paused) {
            auto answer = next_of(sender);
            EXPECT_TRUE(answer && answer->has_cancel()) << debug_read(answer);
        }
        // A sender closes a cancelled exchange as its own send stands: not every byte went.
        if (c.end == End::Paused) sender.send(send_ok_msg());
        ASSERT_TRUE(wait_until(
            [&] {
                auto in = incoming(c.name);
                return in && in->status == TransferState::Paused;
            },
            std::chrono::seconds(10)))
            << "no paused record";
        EXPECT_EQ(incoming(c.name)->transferred, first);
        EXPECT_TRUE(read_file(b->partial(c.name)) == bytes.substr(0, first))
            << "the partial file holds " << file_len(b->partial(c.name)) << " bytes";
        transport.reset();
        if (c.end == End::Disconnected) connect();

        ScriptedSender again(link(*a, *b));
        ASSERT_EQ(offer(again, c.name, bytes.size()), first);
        ASSERT_TRUE(
            async::block_on(rt(), again.send_bytes(b->address, a->id, bytes.substr(first))).ok());
        again.send(hash_msg(XXH3_64bits(bytes.data(), bytes.size())));
        auto done = next_of(again);
        ASSERT_TRUE(done);
        EXPECT_TRUE(done->has_recv_ok()) << debug_read(done);
        EXPECT_TRUE(read_file(b->downloads() / c.name) == bytes);
    }
}

// The sender holds in the middle of the file with the last bytes it sent below the low-water mark
// (its source is slow, or it waits itself): the reads took the bytes before them, and no more
// come to wake the next one. The partial file gets those bytes all the same, well within the byte
// wait, and the receive goes on when the rest comes.
class HeldSender : public SlowLink {
protected:
    HeldSender() : SlowLink(std::chrono::seconds(3)) {}
};

TEST_F(HeldSender, BytesLeftBelowTheLowWaterMarkReachThePartialFileAndTheReceiveGoesOn) {
    const std::string bytes = pattern(chunk_size + 200 * KiB);
    // Three pieces at a time fill the mark, and the read each time takes them; the last two
    // pieces of the chunk stay below it.
    const std::size_t piece = 96 * KiB;
    static_assert(3 * 96 * KiB > receive_low_water && 2 * 96 * KiB < receive_low_water);
    ScriptedSender sender(link(*a, *b));
    ASSERT_EQ(offer(sender, "held.bin", bytes.size()), 0u);
    auto transport = open_transport(sender);
    ASSERT_TRUE(transport);
    ASSERT_TRUE(trickled(*transport, std::string_view(bytes).substr(0, chunk_size), piece));
    ASSERT_TRUE(wait_until([&] { return file_len(b->partial("held.bin")) >= chunk_size; },
                           std::chrono::seconds(10)));
    ASSERT_TRUE(trickled(*transport, std::string_view(bytes).substr(chunk_size), piece));
    transport.reset();
    sender.send(hash_msg(XXH3_64bits(bytes.data(), bytes.size())));
    auto answer = next_of(sender);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->has_recv_ok()) << debug_read(answer);
    EXPECT_TRUE(read_file(b->downloads() / "held.bin") == bytes);
}

}  // namespace
}  // namespace tavirin::transfer::testing
