// Progress over a narrow link: while bytes move, each side's count and speed move once a second,
// long before a whole block (sender) or chunk (receiver) has crossed; the sender's count is what
// the peer took, never what still waits in the link; and the speed leaves out the wait before
// the first byte.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/select.hpp"
#include "backend/transfer/scripted_sender.hpp"
#include "backend/transfer/two_devices.hpp"
#include "core/byte_stream.hpp"
#include "core/memory_stream.hpp"
#include "core/stream.hpp"
#include "core/vocabulary_conv.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer::testing {
namespace {

using PaceClock = std::chrono::steady_clock;

// The link's pace: 4 KiB every 50 ms (80 KiB/s); a MiB would take 12.8 s.
constexpr std::size_t piece = 4 * 1024;
constexpr auto every = std::chrono::milliseconds(50);
// The link stops moving bytes here, before the first block or chunk of a MiB can be whole.
constexpr std::uint64_t moved_at_most = 896 * 1024;
// How long the file's bytes wait before the first one moves, after the offer was answered.
constexpr auto first_byte_wait = std::chrono::seconds(2);

// The bytes the link moved, and when the first one did.
struct Pace {
    std::atomic<std::uint64_t> moved{0};
    std::atomic<PaceClock::rep> first_at{0};

    void note(std::size_t n) {
        if (moved == 0) first_at = PaceClock::now().time_since_epoch().count();
        moved += n;
    }
    double seconds_since_first() const {
        const PaceClock::time_point first{PaceClock::duration(first_at.load())};
        return std::chrono::duration<double>(PaceClock::now() - first).count();
    }
};

// One side's record as the test looks at it: its count and speed.
using Look = std::function<std::optional<std::pair<std::uint64_t, std::optional<float>>>()>;

// The count moved twice while the link moved bytes (it stops before a MiB), never ahead of the
// bytes that moved; the speed at the second move is the pace since the first byte, not an
// average that counts the wait before it (about a third of it here).
void expect_moving_progress(const Look& look, const Pace& pace) {
    std::vector<std::uint64_t> counts;
    std::optional<float> speed;
    std::uint64_t moved = 0;
    double since_first = 0;
    const bool moved_twice = wait_until(
        [&] {
            auto now = look();
            if (!now || now->first == 0) return false;
            if (counts.empty() || counts.back() != now->first) {
                counts.push_back(now->first);
                speed = now->second;
                moved = pace.moved;
                since_first = pace.seconds_since_first();
            }
            return counts.size() >= 2;
        },
        std::chrono::seconds(15));
    ASSERT_TRUE(moved_twice) << "the count moved " << counts.size() << " times, the link moved "
                             << pace.moved << " bytes";
    EXPECT_LE(counts.back(), moved);
    ASSERT_TRUE(speed);
    const double pace_since_first = static_cast<double>(counts.back()) / (1 << 20) / since_first;
    EXPECT_GE(*speed, 0.65 * pace_since_first) << "after " << since_first << " s";
}

// A narrow link in memory. Its sending end holds a block and a little more that the peer has not
// read, as a kernel's send buffer does, and tells how much (bytes_untaken); its receiving end
// reads `piece` every `every` until `moved_at_most` came.
class NarrowLink {
public:
    NarrowLink() {
        auto [sending, receiving] = memory_stream_pair(MiB + 64 * 1024);
        sending_ = std::make_shared<SendingEnd>(std::move(sending), pace_);
        receiving_ = std::move(receiving);
    }

    std::shared_ptr<ByteStream> sending_end() const { return sending_; }
    const Pace& pace() const { return *pace_; }

    asio::awaitable<void> read() {
        std::vector<char> bytes(piece);
        while (pace_->moved < moved_at_most) {
            co_await async::sleep(every);
            auto [error, n] = co_await receiving_->read_some(asio::buffer(bytes));
            if (error) co_return;
            pace_->note(n);
        }
        // Holds the link open, moving nothing more.
        co_await async::Signal().wait();
    }

private:
    class SendingEnd final : public ByteStream {
    public:
        SendingEnd(std::shared_ptr<ByteStream> inner, std::shared_ptr<Pace> pace)
            : inner_(std::move(inner)), pace_(std::move(pace)) {}
        asio::awaitable<IoOutcome> read_some(asio::mutable_buffer buffer) override {
            return inner_->read_some(buffer);
        }
        asio::awaitable<IoOutcome> write_some(asio::const_buffer buffer) override {
            auto outcome = co_await inner_->write_some(buffer);
            written_ += outcome.second;
            co_return outcome;
        }
        std::error_code shutdown_send() override { return inner_->shutdown_send(); }
        std::optional<std::size_t> bytes_untaken() override {
            return static_cast<std::size_t>(written_ - pace_->moved);
        }

    private:
        std::shared_ptr<ByteStream> inner_;
        std::shared_ptr<Pace> pace_;
        std::atomic<std::uint64_t> written_{0};
    };

    std::shared_ptr<Pace> pace_ = std::make_shared<Pace>();
    std::shared_ptr<ByteStream> sending_;
    std::shared_ptr<ByteStream> receiving_;
};

// Device b as the test plays it for a's send: answers the offer, then the size with FilePos(0)
// after first_byte_wait; b cannot be dialled, so a asks to be connected back, and b's
// connection is the narrow link.
asio::awaitable<void> play_receiver(async::Broadcast<Msg>::Receiver& from_a,
                                    async::Inboxes<Msg> to_a, Storage& a, DeviceId b,
                                    NarrowLink& link) {
    auto next = [&]() -> asio::awaitable<std::optional<Msg>> {
        auto msg = co_await from_a.recv();
        if (!msg) co_return std::nullopt;
        co_return std::move(msg).value();
    };
    auto offer = co_await next();
    if (!offer || !offer->has_send_task_req()) co_return;
    const TransferId task_id = id_from_proto(offer->send_task_req().task_id());
    Msg reply;
    reply.set_id(offer->id());
    reply.mutable_send_task_rep();
    co_await to_a.send(reply);
    auto size = co_await next();
    if (!size || !is_task_msg_of(*size, task_id) || !size->send_task_msg().has_file_size())
        co_return;
    co_await async::sleep(first_byte_wait);
    co_await to_a.send(task_envelope(task_id, file_pos_msg(0)));
    auto open = co_await next();
    if (!open || !is_task_msg_of(*open, task_id) || !open->send_task_msg().has_open_transport())
        co_return;
    co_await a.put_transport(b, id_from_proto(open->send_task_msg().open_transport()),
                             make_stream(link.sending_end()));
    co_await link.read();
}

// Device a as the test plays it for b's receive: offers the file, and after its position and
// first_byte_wait writes `piece` every `every` until `moved_at_most` went, over a transport
// that stays open.
asio::awaitable<void> play_sender(ScriptedSender& sender, const TestDevice& a, const TestDevice& b,
                                  std::uint64_t size, Pace& pace) {
    const bool accepted = co_await sender.offer("narrow.bin");
    if (!accepted) co_return;
    sender.send(file_size_msg(size));
    auto pos = co_await sender.next();
    if (!pos || !pos->has_file_pos()) co_return;
    co_await async::sleep(first_byte_wait);
    auto transport = co_await sender.open_transport(b.address, a.id);
    if (!transport) co_return;
    const std::string bytes(piece, 'n');
    while (pace.moved < moved_at_most) {
        if (pace.moved > 0) co_await async::sleep(every);
        auto written = co_await transport->writer.write_all(asio::buffer(bytes));
        if (written) co_return;
        pace.note(bytes.size());
    }
    co_await async::Signal().wait();
}

class SlowProgress : public TwoDevices {
protected:
    ~SlowProgress() override {
        for (auto& task : tasks) task.abort();
        for (auto& task : tasks) (void)wait_until([&] { return task.is_finished(); });
    }

    PeerRecord peer;  // b's, when the test plays b
    async::Watch<bool> peer_closed{false};
    NarrowLink narrow;
    std::optional<ScriptedSender> sender;  // a, when the test plays a
    Pace pace;
    std::list<async::Task<void>> tasks;
};

TEST_F(SlowProgress, TheSendersCountAndSpeedMoveWhileABlockIsStillOnItsWay) {
    stop_listening(*b);
    auto from_a = peer.outgoing.subscribe();
    tasks.push_back(
        async::spawn(rt(), play_receiver(from_a, peer.incoming, *a->storage, b->id, narrow)));
    const RecordId id = add_outgoing("narrow.bin", source("narrow.bin", 3 * MiB));
    auto task = std::make_unique<SendTask>(
        new_transfer_id(), id, *outgoing(id), Device{b->id, "b"},
        std::make_shared<MemoryPeerLink>(b->id, peer,
                                         LinkConnection{b->address, peer_closed.subscribe()}),
        a->storage, rt());
    tasks.push_back(async::spawn(rt(), SendTask::run(std::move(task))));
    expect_moving_progress(
        [&]() -> std::optional<std::pair<std::uint64_t, std::optional<float>>> {
            auto out = outgoing(id);
            if (!out) return std::nullopt;
            return std::pair{out->transferred, out->mbytes_per_sec};
        },
        narrow.pace());
    // The tasks end before the link they hold.
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) ASSERT_TRUE(wait_until([&] { return t.is_finished(); }));
}

TEST_F(SlowProgress, TheReceiversCountAndSpeedMoveWhileAChunkIsStillFilling) {
    sender.emplace(link(*a, *b));
    tasks.push_back(async::spawn(rt(), play_sender(*sender, *a, *b, 3 * MiB, pace)));
    expect_moving_progress(
        [&]() -> std::optional<std::pair<std::uint64_t, std::optional<float>>> {
            auto in = incoming("narrow.bin");
            if (!in) return std::nullopt;
            return std::pair{in->transferred, in->mbytes_per_sec};
        },
        pace);
}

}  // namespace
}  // namespace tavirin::transfer::testing
