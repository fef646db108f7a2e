#pragma once
// The task message channel of one transfer task: a bounded queue that the forwarder fills with
// the task messages of its task id, read by the task alone.

#include <asio/awaitable.hpp>
#include <optional>

#include "api2.pb.h"
#include "async/broadcast.hpp"
#include "async/mutex.hpp"
#include "async/queue.hpp"
#include "async/task.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer {

using MsgReceiver = async::Broadcast<::api2::Msg>::Receiver;

// Moves the task messages of `task_id` from the device's incoming broadcast into the channel,
// waiting while it is full. Ends silently when the broadcast closes or lags, or when the
// channel's receiver is gone; its sender goes with it, so the task's reads then end.
asio::awaitable<void> forward_task_messages(TransferId task_id, MsgReceiver incoming,
                                            async::QueueSender<TaskMsg> channel);

class TaskChannel {
public:
    // Subscribes nothing itself: `incoming` must be subscribed before the task is announced to
    // the peer, so that no message of the task is missed. Starts the forwarder.
    TaskChannel(const async::Handle& runtime, TransferId task_id, MsgReceiver incoming);
    ~TaskChannel();
    TaskChannel(const TaskChannel&) = delete;
    TaskChannel& operator=(const TaskChannel&) = delete;

    // The next task message, or none once the forwarder has ended and the queue is empty.
    asio::awaitable<std::optional<TaskMsg>> read();

private:
    async::Mutex<std::optional<async::QueueReceiver<TaskMsg>>> receiver_;
    async::Task<void> forwarder_;
};

}  // namespace tavirin::transfer
