#pragma once
// The api2 message and the channels that carry it inside the back end.
//
// The protobuf package is also called api2, so inside tavirin::api2 the generated classes are
// spelled ::api2::...; the aliases below keep that to this file.

#include <cstddef>

#include "api2.pb.h"
#include "async/broadcast.hpp"

namespace tavirin::api2 {

using Msg = ::api2::Msg;
using MsgBroadcast = async::Broadcast<Msg>;
using MsgReceiver = MsgBroadcast::Receiver;

// What a handler of one kind of message receives: the others are passed over, never copied.
inline auto of_kind(Msg::InnerCase kind) {
    return [kind](const Msg& msg) { return msg.inner_case() == kind; };
}

// Each direction of a device holds at most this many messages; a subscriber further behind
// loses the oldest ones and is told how many.
inline constexpr std::size_t channel_capacity = 128;

}  // namespace tavirin::api2
