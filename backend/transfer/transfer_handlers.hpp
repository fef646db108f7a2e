#pragma once
// The two handler tasks of a device's api2 record that answer transfer requests:
// - handle_start_send_task (on the receiving device) answers SendTaskReq: it finds or creates
//   the incoming record, reconciles its sync record, and either answers with the newer record
//   it holds or starts a RecvTask and answers that the transfer may go on;
// - handle_recv_task (on the sending device) answers RecvTaskReq: it reconciles the sync record
//   of the outgoing record; the sending device's resumer starts the SendTask later.
// Each reads an inbox of its own kind of request (`incoming`) and answers every accepted request
// with one reply carrying the request's id; a request without the fields it needs, or with a
// sync record that does not convert, gets none.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "api2.pb.h"
#include "async/broadcast.hpp"
#include "core/open_receives.hpp"
#include "core/records.hpp"
#include "core/storage.hpp"
#include "transfer/limits.hpp"
#include "transfer/peer_link.hpp"

namespace tavirin::transfer {

// The device's link as the store knows it now, or none when the device is not known (any
// more). Given by the device's api2 record.
using DeviceLookup = std::function<std::shared_ptr<PeerLink>(Storage&, DeviceId)>;

// Each receive holds a place of `open`, the bound of all devices' receives together (one of
// limits.max_open for this device alone when none is given): an offer refused a place is
// answered, then refused at once with RecvFail, and no record is made for it.
asio::awaitable<void> handle_start_send_task(DeviceId device_id, std::weak_ptr<Storage> storage,
                                             MsgInbox incoming,
                                             async::Broadcast<::api2::Msg> outgoing,
                                             DeviceLookup lookup, ReceiveLimits limits = {},
                                             std::shared_ptr<OpenReceives> open = nullptr);

asio::awaitable<void> handle_recv_task(DeviceId device_id, std::weak_ptr<Storage> storage,
                                       MsgInbox incoming, async::Broadcast<::api2::Msg> outgoing,
                                       DeviceLookup lookup);

}  // namespace tavirin::transfer
