// A send stopped on one side while megabytes it wrote still wait in the sockets of a narrow link:
// the other side's row hears of it within seconds, not once the queued bytes have crossed. A
// receive that ends so keeps every byte it took, and never confirms bytes it did not take.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "backend/transfer/paced_reads.hpp"
#include "backend/transfer/two_devices.hpp"
#include "core/vocabulary_conv.hpp"
#include "support/files.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer::testing {
namespace {

using test_support::read_file;

class BackedUpStop : public TwoDevices {
protected:
    // b takes 2 KiB every 20 ms, about 100 KB/s: the megabytes a's socket queues by the time b
    // has its first bytes take far longer than this to cross.
    static constexpr auto stop_limit = std::chrono::seconds(10);

    BackedUpStop() {
        *b->wrap_transports = [](std::shared_ptr<ByteStream> transport) {
            return std::make_shared<PacedReads>(std::move(transport), 2 * 1024,
                                                std::chrono::milliseconds(20));
        };
    }
};

TEST_F(BackedUpStop, TheOtherSideEndsAsAPauseWithinSeconds) {
    enum class Stop { SenderPauses, SenderRemoves, ReceiverPauses };
    struct Case {
        const char* name;
        Stop stop;
    };
    const Case cases[] = {{"paused-by-a.bin", Stop::SenderPauses},
                          {"removed-by-a.bin", Stop::SenderRemoves},
                          {"paused-by-b.bin", Stop::ReceiverPauses}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto src = source(c.name, 16 * MiB);
        auto to_a = a->record.tap();
        const RecordId x = add_outgoing(c.name, src);
        start_send(x);
        ASSERT_TRUE(wait_until([&] {
            auto in = incoming(c.name);
            return in && in->status == TransferState::Progress && in->transferred >= 128 * 1024;
        }));
        const RecordId y = *incoming_id(c.name);
        switch (c.stop) {
            case Stop::SenderPauses:
                (void)a->storage->merge_outgoing_sync_record(x, sync_record_now(SyncAction::Pause));
                ASSERT_TRUE(a->storage->set_outgoing_state(x, TransferState::Stopping));
                break;
            case Stop::SenderRemoves:
                a->storage->remove_outgoing(x);
                break;
            case Stop::ReceiverPauses:
                (void)b->storage->merge_incoming_sync_record(y, sync_record_now(SyncAction::Pause));
                ASSERT_TRUE(b->storage->set_incoming_state(y, TransferState::Stopping));
                break;
        }
        const auto stopped = std::chrono::steady_clock::now();
        EXPECT_TRUE(wait_until(
            [&] {
                auto out = outgoing(x);
                return incoming(c.name)->status == TransferState::Paused &&
                       (!out || out->status == TransferState::Paused);
            },
            stop_limit))
            << "b's row: " << incoming(c.name)->transferred << " bytes";
        const auto took = std::chrono::steady_clock::now() - stopped;
        SCOPED_TRACE(
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
            " ms");

        // b keeps what it took, its record counts just that, and nothing was committed.
        const IncomingFile in = *incoming(c.name);
        EXPECT_EQ(in.error, std::nullopt);
        EXPECT_NE(in.sync_record.action, SyncAction::Complete);
        EXPECT_FALSE(std::filesystem::exists(b->downloads() / c.name));
        const std::string kept = read_file(b->partial(c.name));
        EXPECT_GE(kept.size(), 128u * 1024);
        EXPECT_LT(kept.size(), 16 * MiB);
        EXPECT_EQ(in.transferred, kept.size());
        EXPECT_TRUE(kept == read_file(src).substr(0, kept.size()))
            << "the partial file is no prefix of the file";

        // a's record ends as a pause, or is gone.
        if (c.stop == Stop::SenderRemoves) {
            EXPECT_EQ(outgoing(x), std::nullopt);
        } else {
            ASSERT_TRUE(outgoing(x));
            EXPECT_EQ(outgoing(x)->error, std::nullopt);
            EXPECT_EQ(outgoing(x)->sync_record.action,
                      c.stop == Stop::SenderPauses ? SyncAction::Pause : SyncAction::Resume);
        }
        // a's stop waited for b's answer, which confirms no byte b did not take.
        if (c.stop == Stop::ReceiverPauses) continue;
        for (auto msg = to_a.try_recv(); msg.ok(); msg = to_a.try_recv())
            EXPECT_FALSE(msg->has_send_task_msg() && msg->send_task_msg().has_recv_ok());
    }
}

}  // namespace
}  // namespace tavirin::transfer::testing
