/*
 * Connects the transfer tasks to a known api2 device through its record and the control connection
 * it was made with. Messages leave on the record's broadcast and arrive through its inboxes, while
 * the peer's address, the closing signal and the progress of frames come from the connection,
 * which may be null. The handlers built at the end get a lookup that makes such a link from the
 * store by device id.
 */
#include "transfer/api2_peer_link.hpp"

#include "core/silent_peer_watch.hpp"
#include "core/storage.hpp"
#include "transfer/limits.hpp"
#include "transfer/transfer_handlers.hpp"

namespace tavirin::transfer {

// The record must not be null. outgoing_ reads the member record_ because the parameter has been
// moved from by then, so record_ has to stay declared before outgoing_.
Api2PeerLink::Api2PeerLink(std::shared_ptr<api2::Api2> record,
                           std::shared_ptr<api2::Api2Connection> connection,
                           std::shared_ptr<PeerSockets> sockets)
    : record_(std::move(record)),
      connection_(std::move(connection)),
      sockets_(std::move(sockets)),
      outgoing_(record_->outgoing()) {}

std::shared_ptr<PeerLink> Api2PeerLink::of(const KnownDevice& device,
                                           std::shared_ptr<PeerSockets> sockets) {
    return std::make_shared<Api2PeerLink>(device.api2, device.connection, std::move(sockets));
}

MsgInbox Api2PeerLink::subscribe(MsgWanted wanted) {
    return record_->subscribe(std::move(wanted), task_channel_capacity);
}

// Answers for the connection given at construction, also after the device has made a new one.
std::optional<LinkConnection> Api2PeerLink::connection() const {
    if (!connection_) return std::nullopt;
    return LinkConnection{connection_->peer_address(), connection_->closed()};
}

std::optional<api2::WriteProgress::Watch> Api2PeerLink::watch_frame(std::uint64_t id) {
    if (!connection_) return std::nullopt;
    return connection_->written().watch(id);
}

std::optional<std::chrono::milliseconds> Api2PeerLink::heard_from() const {
    if (!connection_ || !sockets_) return std::nullopt;
    // Every connection of the process to that address: the control connection and the
    // transports, whichever side opened them.
    return sockets_->heard_from(connection_->peer_address());
}

api2::TransferHandlers transfer_handlers(std::shared_ptr<OpenReceives> open) {
    // Null stands for an id the store does not know as well as for a device without an api2
    // record.
    DeviceLookup lookup = [](Storage& storage, DeviceId id) -> std::shared_ptr<PeerLink> {
        auto device = storage.device_by_id(id);
        if (!device || !device->api2) return nullptr;
        return Api2PeerLink::of(*device, storage.peer_sockets());
    };
    // One bound for the receives of every device.
    if (!open) open = std::make_shared<OpenReceives>(max_open_receives);
    // The lambdas hold copies of the lookup, and the first also shares ownership of `open`, so
    // both outlive this call.
    return api2::TransferHandlers{
        .start_send_task =
            [lookup, open](DeviceId id, std::weak_ptr<Storage> storage, api2::MsgInbox incoming,
                           api2::MsgBroadcast outgoing) {
                return handle_start_send_task(id, std::move(storage), std::move(incoming),
                                              std::move(outgoing), lookup, ReceiveLimits{}, open);
            },
        .recv_task =
            [lookup](DeviceId id, std::weak_ptr<Storage> storage, api2::MsgInbox incoming,
                     api2::MsgBroadcast outgoing) {
                return handle_recv_task(id, std::move(storage), std::move(incoming),
                                        std::move(outgoing), lookup);
            },
    };
}

}  // namespace tavirin::transfer
