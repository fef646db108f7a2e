#pragma once
// The task message channel of one transfer task: an inbox of the device's incoming messages
// that takes the task messages of its task id only, read by the task alone. Other tasks'
// messages never take its room, however late the task runs.

#include <asio/awaitable.hpp>
#include <optional>

#include "transfer/peer_link.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer {

class TaskChannel {
public:
    // Subscribes at once: it must be made before the task is announced to the peer, so that no
    // message of the task is missed. It holds task_channel_capacity messages at most.
    TaskChannel(PeerLink& link, TransferId task_id);

    // The next task message; none once the inbox was cut off or closed and is empty.
    asio::awaitable<std::optional<TaskMsg>> read();

    // The peer sent the task more messages than it holds, and the rest were dropped: the
    // attempt ends as after a closed connection, its record free to go on by itself.
    bool cut_off() const { return incoming_.cut_off(); }

private:
    MsgInbox incoming_;
};

}  // namespace tavirin::transfer
