#include "transfer/task_channel.hpp"

#include <utility>

#include "transfer/limits.hpp"

namespace tavirin::transfer {

asio::awaitable<void> forward_task_messages(TransferId task_id, MsgReceiver incoming,
                                            async::QueueSender<TaskMsg> channel) {
    for (;;) {
        auto received = co_await incoming.recv_if(
            [&](const ::api2::Msg& msg) { return is_task_msg_of(msg, task_id); });
        // A lag ends the forwarder too: a task that missed one of its messages cannot go on.
        if (!received) co_return;
        ::api2::Msg msg = std::move(received).value();
        TaskMsg task_msg = std::move(*msg.mutable_send_task_msg());
        if (!co_await channel.push(std::move(task_msg))) co_return;
    }
}

namespace {
async::QueueReceiver<TaskMsg> start(const async::Handle& runtime, TransferId task_id,
                                    MsgReceiver incoming, async::Task<void>& forwarder) {
    auto [sender, receiver] = async::make_queue<TaskMsg>(task_channel_capacity);
    forwarder = async::spawn(
        runtime, forward_task_messages(task_id, std::move(incoming), std::move(sender)));
    return std::move(receiver);
}
}  // namespace

TaskChannel::TaskChannel(const async::Handle& runtime, TransferId task_id, MsgReceiver incoming)
    : receiver_(std::nullopt) {
    auto receiver = start(runtime, task_id, std::move(incoming), forwarder_);
    if (auto guard = receiver_.try_lock()) **guard = std::move(receiver);
}

TaskChannel::~TaskChannel() {
    forwarder_.abort();
}

asio::awaitable<std::optional<TaskMsg>> TaskChannel::read() {
    auto guard = co_await receiver_.lock();
    if (!*guard) co_return std::nullopt;
    co_return co_await (*guard)->pop();
}

}  // namespace tavirin::transfer
