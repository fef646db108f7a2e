// The removal of an incoming record while another device's receive of the same name holds the
// partial file: whatever that receive's record shows, its bytes arrive whole.

#include <gtest/gtest.h>
#include <xxhash.h>

#include "async/select.hpp"
#include "backend/transfer/scripted_sender.hpp"
#include "backend/transfer/two_devices.hpp"
#include "service/cli/transfer_control.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::service::cli {
namespace {

using transfer::TaskMsg;
using transfer::testing::ScriptedSender;

class RemovalDuringReceive : public transfer::testing::TwoDevices {
protected:
    // The sender's next message of its task, within a bound: none when nothing came.
    std::optional<TaskMsg> next_of(ScriptedSender& sender) {
        auto read =
            async::block_on(rt(), async::with_timeout(std::chrono::seconds(30), sender.next()));
        return read.ok() && read->has_value() ? **read : std::optional<TaskMsg>();
    }
};

TEST_F(RemovalDuringReceive, AnotherDevicesReceiveThatCountedNothingYetKeepsItsPartialFile) {
    // Another device's record of the name, with nothing received.
    IncomingFile others;
    others.peer = 42;
    others.name = "shared.bin";
    others.ts = UtcTime::now();
    const RecordId removed = b->storage->get_or_insert_incoming(others).first;

    // a's receive opens the partial file and answers FilePos: its record is Starting, 0 counted.
    ScriptedSender sender(link(*a, *b));
    auto accepted = async::block_on(rt(), sender.offer("shared.bin"));
    ASSERT_TRUE(accepted.ok() && *accepted);
    const std::string bytes(1000, 's');
    sender.send(transfer::file_size_msg(bytes.size()));
    auto pos = next_of(sender);
    ASSERT_TRUE(pos && pos->has_file_pos()) << transfer::debug_read(pos);
    ASSERT_EQ(pos->file_pos(), 0u);

    auto removal = async::block_on(rt(), remove_incoming_transfer(b->storage, removed));
    ASSERT_TRUE(removal.ok() && removal->has_value() && (*removal)->ok());
    EXPECT_TRUE(b->storage->incoming_by_id(removed).empty());
    EXPECT_TRUE(std::filesystem::exists(b->partial("shared.bin")));

    auto send_all = [&]() -> asio::awaitable<bool> {
        const bool sent = co_await sender.send_bytes(b->address, a->id, bytes);
        if (sent) sender.send(transfer::hash_msg(XXH3_64bits(bytes.data(), bytes.size())));
        co_return sent;
    };
    auto sent = async::block_on(rt(), send_all());
    ASSERT_TRUE(sent.ok() && *sent);
    auto done = next_of(sender);
    ASSERT_TRUE(done && done->has_recv_ok()) << transfer::debug_read(done);
    EXPECT_EQ(transfer::testing::hash_of(b->downloads() / "shared.bin"),
              XXH3_64bits(bytes.data(), bytes.size()));
}

}  // namespace
}  // namespace tavirin::service::cli
