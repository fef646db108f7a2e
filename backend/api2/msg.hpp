#pragma once
// The api2 message and the channels that carry it inside the back end.
//
// The protobuf package is also called api2, so inside tavirin::api2 the generated classes are
// spelled ::api2::...; the aliases below keep that to this file.

#include <cstddef>
#include <functional>

#include "api2.pb.h"
#include "async/broadcast.hpp"
#include "async/inboxes.hpp"

namespace tavirin::api2 {

using Msg = ::api2::Msg;
using MsgBroadcast = async::Broadcast<Msg>;
using MsgReceiver = MsgBroadcast::Receiver;
// Incoming messages go only to the inboxes of the handlers and tasks that asked for them.
using MsgInboxes = async::Inboxes<Msg>;
using MsgInbox = MsgInboxes::Inbox;
using MsgWanted = MsgInboxes::Wanted;

inline bool any_msg(const Msg&) {
    return true;
}

// What a handler of one kind of message asks for.
inline auto of_kind(Msg::InnerCase kind) {
    return [kind](const Msg& msg) { return msg.inner_case() == kind; };
}

// The outgoing channel of a device holds at most this many messages (a writer further behind
// loses the oldest ones and ends the connection); each inbox of incoming holds at most this many
// of its own.
inline constexpr std::size_t channel_capacity = 128;

}  // namespace tavirin::api2
