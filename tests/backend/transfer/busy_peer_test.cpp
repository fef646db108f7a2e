// A receive whose sender's bytes wait their turn behind the same peer's other bytes (many
// transfers sharing a slow link) is not waiting on a silent peer: it waits as long as bytes of
// that peer keep arriving on any of its connections, at each of its waits for the sender, and
// ends at the byte wait once they stop.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <atomic>

#include "async/select.hpp"
#include "backend/transfer/scripted_sender.hpp"
#include "backend/transfer/two_devices.hpp"
#include "support/files.hpp"
#include "transfer/recv_task.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer::testing {
namespace {

constexpr auto byte_wait = std::chrono::milliseconds(200);

// b's link to a, but the bytes of a arrive on its other connections while `busy` holds, and
// came long ago otherwise.
class BusyPeerLink final : public PeerLink {
public:
    BusyPeerLink(std::shared_ptr<PeerLink> inner, const std::atomic<bool>& busy)
        : inner_(std::move(inner)), busy_(busy) {}

    DeviceId device_id() const override { return inner_->device_id(); }
    bool publish(Msg msg) override { return inner_->publish(std::move(msg)); }
    MsgInbox subscribe(MsgWanted wanted) override { return inner_->subscribe(std::move(wanted)); }
    std::optional<LinkConnection> connection() const override { return inner_->connection(); }
    std::optional<std::chrono::milliseconds> heard_from() const override {
        return busy_ ? std::chrono::milliseconds(0) : std::chrono::milliseconds(3'600'000);
    }

private:
    std::shared_ptr<PeerLink> inner_;
    const std::atomic<bool>& busy_;
};

// Where the sender stays silent for eight byte waits.
enum class Silent {
    BeforeSize,
    BeforeTransport,
    BeforeFirstByte,
    BetweenBytes,
    BeforeEmptyFilesHash
};

class BusyPeer : public TwoDevices {
protected:
    // Takes `name` as b's handler would, over a link whose peer is busy while `busy` holds; the
    // receive waits a byte wait for the size as well.
    void receive(const ScriptedSender& sender, const std::string& name) {
        auto created = RecvTask::create(std::make_shared<BusyPeerLink>(link(*b, *a), busy),
                                        sender.task_id(), name, sync_record_now(SyncAction::Resume),
                                        b->storage, rt(), byte_wait, byte_wait);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RecvTask>>(created));
        async::spawn(rt(), RecvTask::run(std::move(std::get<1>(created)))).detach();
    }

    // The sender goes through the exchange of `bytes`, silent for eight byte waits at `silent`;
    // the receiver's last word.
    std::optional<TaskMsg> exchange(ScriptedSender& sender, const std::string& bytes,
                                    Silent silent) {
        auto silence = [&](Silent here) -> asio::awaitable<void> {
            if (here == silent) co_await async::sleep(8 * byte_wait);
        };
        auto run = [&]() -> asio::awaitable<std::optional<TaskMsg>> {
            co_await silence(Silent::BeforeSize);
            sender.send(file_size_msg(bytes.size()));
            auto pos = co_await sender.next();
            if (!pos || !pos->has_file_pos()) co_return pos;
            co_await silence(Silent::BeforeTransport);
            auto opened = co_await sender.open_transport(b->address, a->id);
            if (!opened) co_return std::nullopt;
            Stream transport = std::move(*opened);
            co_await silence(Silent::BeforeFirstByte);
            const std::size_t half = bytes.size() / 2;
            if (co_await transport.writer.write_all(asio::buffer(bytes.data(), half)))
                co_return std::nullopt;
            co_await silence(Silent::BetweenBytes);
            if (co_await transport.writer.write_all(
                    asio::buffer(bytes.data() + half, bytes.size() - half)))
                co_return std::nullopt;
            (void)transport.writer.stream()->shutdown_send();
            co_await silence(Silent::BeforeEmptyFilesHash);
            sender.send(hash_msg(XXH3_64bits(bytes.data(), bytes.size())));
            co_return co_await sender.next();
        };
        auto ended = async::block_on(rt(), async::with_timeout(std::chrono::seconds(30), run()));
        if (!ended.ok() || !ended->has_value()) return std::nullopt;
        return **ended;
    }

    std::atomic<bool> busy{true};
};

TEST_F(BusyPeer, EachWaitForTheSenderLastsAsLongAsThePeersBytesArriveElsewhere) {
    struct Case {
        const char* name;
        Silent silent;
        std::size_t size;
    };
    const Case cases[] = {{"size.bin", Silent::BeforeSize, 64 * 1024},
                          {"transport.bin", Silent::BeforeTransport, 64 * 1024},
                          {"first.bin", Silent::BeforeFirstByte, 64 * 1024},
                          {"between.bin", Silent::BetweenBytes, 64 * 1024},
                          {"empty.bin", Silent::BeforeEmptyFilesHash, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes(c.size, 'b');
        ScriptedSender sender(link(*a, *b));
        receive(sender, c.name);
        auto answer = exchange(sender, bytes, c.silent);
        ASSERT_TRUE(answer) << "the receiver said nothing";
        EXPECT_TRUE(answer->has_recv_ok()) << debug_read(answer);
        EXPECT_TRUE(wait_until([&] {
            auto in = incoming(c.name);
            return in && in->sync_record.action == SyncAction::Complete &&
                   in->status == TransferState::Paused;
        }));
        EXPECT_TRUE(test_support::read_file(b->downloads() / c.name) == bytes);
    }
}

// Once the peer's bytes stop arriving anywhere, the silent sender is cut at the byte wait.
TEST_F(BusyPeer, ASilentSenderIsCutOnceThePeersOtherBytesStop) {
    ScriptedSender sender(link(*a, *b));
    receive(sender, "quiet.bin");
    auto run = [&]() -> asio::awaitable<std::optional<std::optional<TaskMsg>>> {
        sender.send(file_size_msg(64 * 1024));
        auto pos = co_await sender.next();
        if (!pos || !pos->has_file_pos()) co_return std::nullopt;
        auto opened = co_await sender.open_transport(b->address, a->id);
        if (!opened) co_return std::nullopt;
        auto early = co_await async::select(sender.next(), async::sleep(10 * byte_wait));
        if (early.index() == 0) co_return std::nullopt;
        busy = false;
        co_return co_await sender.next();
    };
    auto ended = async::block_on(rt(), async::with_timeout(std::chrono::seconds(30), run()));
    ASSERT_TRUE(ended.ok() && ended->has_value() && **ended)
        << "the receiver answered while the peer was busy, or never";
    const std::optional<TaskMsg>& answer = ***ended;
    EXPECT_TRUE(answer && answer->has_cancel()) << debug_read(answer);
}

}  // namespace
}  // namespace tavirin::transfer::testing
