/*
 * Two waits that run beside a transfer: one for a single kind of task message, one for the end of
 * the control connection. Each completes once, and neither stops the transfer itself; its
 * completion is the signal.
 */
#include "transfer/task_watch.hpp"

#include "transfer/task_log.hpp"

namespace tavirin::transfer {

asio::awaitable<std::variant<TaskMsg, std::string>> watch_for_case(PeerLink& link,
                                                                   TransferId task_id,
                                                                   TaskCase wanted) {
    auto incoming = link.subscribe([task_id, wanted](const ::api2::Msg& msg) {
        return is_task_msg_of(msg, task_id) && msg.send_task_msg().inner_case() == wanted;
    });
    auto received = co_await incoming.recv();
    // A lagged result also tests false, so it must be told apart before the general check, or it
    // would be reported as Closed.
    if (received.lagged()) co_return "Lagged(" + std::to_string(received.missed()) + ")";
    if (!received) co_return std::string("Closed");
    co_return std::move(*received->mutable_send_task_msg());
}

asio::awaitable<void> watch_disconnect(std::optional<LinkConnection> connection) {
    if (!connection) {
        task_log()->info("no control connection: the transfer ends");
        co_return;
    }
    // A copy of the connection's own receiver: a close it has not seen counts as a change.
    auto closed = connection->closed;
    co_await closed.changed();
    task_log()->info("the control connection closed: the transfer ends");
}

}  // namespace tavirin::transfer
