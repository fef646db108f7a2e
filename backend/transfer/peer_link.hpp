#pragma once
// PeerLink: what a transfer task uses of its peer device: the device's api2 record (its
// outgoing broadcast and the inboxes of its incoming messages) and the control connection that was
// live when the task was made, and the transport connections that the acceptor files for the
// device.
//
// The back end builds one from a device's store entry; tests link two devices in memory.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <optional>

#include "api2.pb.h"
#include "api2/write_progress.hpp"
#include "async/broadcast.hpp"
#include "async/inboxes.hpp"
#include "async/watch.hpp"
#include "core/records.hpp"
#include "transfer/transfer_id.hpp"

namespace tavirin::transfer {

using MsgInbox = async::Inboxes<::api2::Msg>::Inbox;
using MsgWanted = async::Inboxes<::api2::Msg>::Wanted;

// The live control connection as a task sees it.
struct LinkConnection {
    asio::ip::address peer_ip;            // where transport connections go
    async::Watch<bool>::Receiver closed;  // turns true once the connection's reader ended
};

class PeerLink {
public:
    virtual ~PeerLink() = default;

    virtual DeviceId device_id() const = 0;

    // Publishes on the device's outgoing broadcast without waiting: false when no live
    // connection takes it (the message is dropped).
    virtual bool publish(::api2::Msg msg) = 0;

    // An inbox of the device's incoming messages that `wanted` accepts, from now on. It holds
    // task_channel_capacity of them at most; past that it is cut off.
    virtual MsgInbox subscribe(MsgWanted wanted) = 0;

    // The control connection the task was made with, if there was one.
    virtual std::optional<LinkConnection> connection() const = 0;

    // Watches how far the frame of the message `id` (published after the call) has crossed
    // that connection: a request may wait behind a long text's frame on a slow link. None
    // where the link cannot tell.
    virtual std::optional<api2::WriteProgress::Watch> watch_frame(std::uint64_t) {
        return std::nullopt;
    }

    // How long ago bytes of the peer last arrived on any of its connections (the control
    // connection, the transports of its other transfers); none where the link cannot tell. On a
    // slow link one transfer's bytes may wait their turn behind the others' for long: the peer
    // is not silent while any of its bytes arrive.
    virtual std::optional<std::chrono::milliseconds> heard_from() const { return std::nullopt; }
};

// The later of `since` and the moment bytes of the link's peer last arrived on any of its
// connections (PeerLink::heard_from), at `now`.
inline std::chrono::steady_clock::time_point last_heard(const PeerLink& link,
                                                        std::chrono::steady_clock::time_point since,
                                                        std::chrono::steady_clock::time_point now) {
    const std::optional<std::chrono::milliseconds> heard = link.heard_from();
    if (!heard) return since;
    return std::max(since, now - *heard);
}

}  // namespace tavirin::transfer
