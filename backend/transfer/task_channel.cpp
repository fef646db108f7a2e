/*
 * Filters the link's incoming messages down to one task's and hands them out one at a time.
 */
#include "transfer/task_channel.hpp"

#include <utility>

namespace tavirin::transfer {

TaskChannel::TaskChannel(PeerLink& link, TransferId task_id)
    : incoming_(link.subscribe(
          [task_id](const ::api2::Msg& msg) { return is_task_msg_of(msg, task_id); })) {}

asio::awaitable<std::optional<TaskMsg>> TaskChannel::read() {
    auto received = co_await incoming_.recv();
    if (!received) co_return std::nullopt;
    // The inbox's filter lets through only messages with a send_task_msg.
    co_return std::move(*received->mutable_send_task_msg());
}

}  // namespace tavirin::transfer
