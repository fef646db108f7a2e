#pragma once
// The handler tasks of a device's record. Each reads its own inbox of the device's incoming
// messages, which holds only its own kind, one at a time in arrival order. Requests are
// answered with the request's id on the device's outgoing channel (which reaches the peer only
// while a connection is live). A full inbox holds the connection's reader back, so a handler
// loses nothing; it ends when its record aborts it, logging its exit line.
//
// The store is reached through a weak handle for one message at a time, so that no record
// keeps Storage alive.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "api2/msg.hpp"
#include "core/records.hpp"

namespace tavirin {
class Storage;
}

namespace tavirin::api2 {

// ClosePub: a close notice; it is logged and changes nothing.
asio::awaitable<void> handle_close_pub(DeviceId device, MsgInbox incoming);

// SetNamePub: the peer's new name becomes this device's stored name, as it comes.
asio::awaitable<void> handle_set_name_pub(DeviceId device, std::weak_ptr<Storage> storage,
                                          MsgInbox incoming);

// SendMessageReq: stores the text as an incoming text of the device and answers
// SendMessageRep.
asio::awaitable<void> handle_send_text_message(DeviceId device, std::weak_ptr<Storage> storage,
                                               MsgInbox incoming, MsgBroadcast outgoing);

// The shape of a request handler: device id, store, its own inbox of incoming, a sending end
// of outgoing.
using RequestHandler =
    std::function<asio::awaitable<void>(DeviceId, std::weak_ptr<Storage>, MsgInbox, MsgBroadcast)>;

// The two handlers of transfer requests (SendTaskReq, RecvTaskReq) live with the transfer
// tasks, above this folder; the back end hands them in at start-up. One left empty is not
// started.
struct TransferHandlers {
    RequestHandler start_send_task;
    RequestHandler recv_task;
};

}  // namespace tavirin::api2
