// A receive that gives up, its place to another address's offer or because its sender went
// silent, tells its sender (Cancel) before it ends the transport: the sender, whose write would
// fail once the transport has ended, hears first that the receive gave up for now, even over a
// control connection that is slow to carry that word.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "async/select.hpp"
#include "backend/transfer/api2_devices.hpp"
#include "backend/transfer/scripted_sender.hpp"
#include "backend/transfer/two_devices.hpp"
#include "core/byte_stream.hpp"
#include "core/open_receives.hpp"
#include "core/stream.hpp"
#include "support/passing_stream.hpp"
#include "transfer/api2_peer_link.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long each write of b's control connection takes once the test holds them.
constexpr auto write_delay = 1000ms;

// b's end of the control connection: once `held`, each write waits write_delay before it goes.
class DelayedWrites final : public ByteStream {
public:
    DelayedWrites(std::shared_ptr<ByteStream> inner, std::shared_ptr<std::atomic<bool>> held)
        : inner_(std::move(inner)), held_(std::move(held)) {}

    asio::awaitable<IoOutcome> read_some(asio::mutable_buffer buffer) override {
        return inner_->read_some(buffer);
    }
    asio::awaitable<IoOutcome> write_some(asio::const_buffer buffer) override {
        if (held_->load()) co_await async::sleep(write_delay);
        co_return co_await inner_->write_some(buffer);
    }
    std::error_code shutdown_send() override { return inner_->shutdown_send(); }

private:
    std::shared_ptr<ByteStream> inner_;
    std::shared_ptr<std::atomic<bool>> held_;
};

class GiveUpOrder : public Api2Devices {
protected:
    GiveUpOrder()
        : GiveUpOrder(std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<OpenReceives>(2)) {}

    std::shared_ptr<std::atomic<bool>> held_;
    std::shared_ptr<OpenReceives> open_;

private:
    GiveUpOrder(std::shared_ptr<std::atomic<bool>> held, std::shared_ptr<OpenReceives> open)
        : Api2Devices(
              242, 243, 64 * 1024,
              [held](std::shared_ptr<ByteStream> end) {
                  return std::make_shared<DelayedWrites>(std::move(end), held);
              },
              open),
          held_(std::move(held)),
          open_(std::move(open)) {}
};

TEST_F(GiveUpOrder, AReceiveThatGivesUpTellsTheSenderBeforeItsTransportEnds) {
    auto device = a->storage->device_by_id(b->id);
    ASSERT_TRUE(device && device->connection);
    auto link = Api2PeerLink::of(*device);
    // a's address holds both of b's places: the first offer's receive is the oldest.
    ScriptedSender first(link);
    ScriptedSender second(link);
    auto rt = runtime.handle();
    ASSERT_TRUE(async::block_on(rt, first.offer("first.bin")).value());
    ASSERT_TRUE(async::block_on(rt, second.offer("second.bin")).value());
    first.send(file_size_msg(64 * MiB));
    auto pos = async::block_on(rt, first.next()).value();
    ASSERT_TRUE(pos && pos->has_file_pos());
    auto opened = async::block_on(rt, first.open_transport(b->address, a->id)).value();
    ASSERT_TRUE(opened);
    Stream transport = std::move(*opened);
    const std::string bytes(256 * 1024, 'x');
    auto write = [&]() -> asio::awaitable<bool> {
        auto failed = co_await transport.writer.write_all(asio::buffer(bytes));
        co_return !failed;
    };
    ASSERT_TRUE(async::block_on(rt, write()).value());
    ASSERT_TRUE(wait_until([&] {
        for (const auto& [id, file] : b->storage->subscribe_incoming().get())
            if (file.name == "first.bin") return file.status == TransferState::Progress;
        return false;
    }));

    // Another address's offer takes the oldest place; b's words to a go slowly from now on.
    held_->store(true);
    auto taken = open_->admit(asio::ip::make_address("127.0.0.9"));
    ASSERT_TRUE(taken);
    Clock::time_point ended{};
    Clock::time_point cancelled{};
    auto transport_end = [&]() -> asio::awaitable<void> {
        std::vector<char> sink(64 * 1024);
        for (;;) {
            auto [ec, n] = co_await transport.reader.read_some(asio::buffer(sink));
            if (ec) break;
        }
        ended = Clock::now();
    };
    auto word = [&]() -> asio::awaitable<std::optional<TaskMsg>> {
        auto msg = co_await first.next();
        cancelled = Clock::now();
        co_return msg;
    };
    auto both = async::block_on(rt, async::with_timeout(30s, async::join(transport_end(), word())));
    ASSERT_TRUE(both.ok() && both->has_value()) << "the transport or the word never ended";
    const std::optional<TaskMsg>& said = std::get<1>(**both);
    ASSERT_TRUE(said && said->has_cancel());
    // The word's frame went before the transport ended; it reaches a a moment later at most.
    EXPECT_LT(cancelled - ended, write_delay / 4)
        << "the Cancel came "
        << std::chrono::duration_cast<std::chrono::milliseconds>(cancelled - ended).count()
        << " ms after the transport's end";
}

// b's end of a transport it took: `ended` runs once, when b ends the transport (the end of its
// sending direction, or its close).
class WatchedEnd final : public test_support::PassingStream {
public:
    WatchedEnd(std::shared_ptr<ByteStream> inner, std::function<void()> ended)
        : PassingStream(std::move(inner)), ended_(std::move(ended)) {}
    ~WatchedEnd() override { end(); }
    WatchedEnd(const WatchedEnd&) = delete;
    WatchedEnd& operator=(const WatchedEnd&) = delete;

    std::error_code shutdown_send() override {
        end();
        return inner_->shutdown_send();
    }

private:
    void end() { std::call_once(once_, ended_); }

    std::function<void()> ended_;
    std::once_flag once_;
};

class QuietSender : public TwoDevices {
protected:
    QuietSender() : TwoDevices(ReceiveLimits{.byte_wait = 300ms}) {}
};

TEST_F(QuietSender, AReceiveCutForSilenceTellsTheSenderBeforeItsTransportEnds) {
    ScriptedSender sender(link(*a, *b));
    const TransferId task = sender.task_id();
    // What b had said of the task when it ended the transport: whether its Cancel was among it.
    struct Seen {
        explicit Seen(async::Broadcast<Msg>::Receiver said) : from_b(std::move(said)) {}
        async::Broadcast<Msg>::Receiver from_b;
        std::mutex mutex;
        std::optional<bool> cancelled_first;
    };
    auto seen = std::make_shared<Seen>(b->record.outgoing.subscribe());
    *b->wrap_transports = [seen, task](std::shared_ptr<ByteStream> end) {
        return std::make_shared<WatchedEnd>(std::move(end), [seen, task] {
            std::lock_guard lock(seen->mutex);
            bool cancelled = false;
            for (auto r = seen->from_b.try_recv(); !r.empty(); r = seen->from_b.try_recv())
                cancelled |= r.ok() && is_task_msg_of(*r, task) && r->send_task_msg().has_cancel();
            seen->cancelled_first = cancelled;
        });
    };
    ASSERT_TRUE(async::block_on(rt(), sender.offer("quiet.bin")).value());
    sender.send(file_size_msg(64 * MiB));
    auto pos = async::block_on(rt(), sender.next()).value();
    ASSERT_TRUE(pos && pos->has_file_pos());
    auto opened = async::block_on(rt(), sender.open_transport(b->address, a->id)).value();
    ASSERT_TRUE(opened);
    Stream transport = std::move(*opened);
    // Some bytes, then nothing.
    const std::string bytes(64 * 1024, 'q');
    auto write = [&]() -> asio::awaitable<bool> {
        auto failed = co_await transport.writer.write_all(asio::buffer(bytes));
        co_return !failed;
    };
    ASSERT_TRUE(async::block_on(rt(), write()).value());

    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard lock(seen->mutex);
            return seen->cancelled_first.has_value();
        },
        10s))
        << "b never ended the transport";
    {
        std::lock_guard lock(seen->mutex);
        EXPECT_TRUE(*seen->cancelled_first) << "b ended the transport before its Cancel went";
    }
    auto said = async::block_on(rt(), async::with_timeout(10s, sender.next()));
    ASSERT_TRUE(said.ok() && said->has_value() && (*said)->has_value())
        << "b said nothing of the task";
    const TaskMsg& word = ***said;
    EXPECT_TRUE(word.has_cancel()) << word.ShortDebugString();
    // A pause that goes on by itself, keeping what came.
    ASSERT_TRUE(wait_until([&] {
        auto in = incoming("quiet.bin");
        return in && in->status == TransferState::Paused;
    }));
    EXPECT_EQ(incoming("quiet.bin")->error, std::nullopt);
    EXPECT_EQ(file_len(b->partial("quiet.bin")), bytes.size());
}

}  // namespace
}  // namespace tavirin::transfer::testing
