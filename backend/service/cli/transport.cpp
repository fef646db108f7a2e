/*
 * Looks a device id up in Storage to decide how it can be reached, and derives from that who takes
 * up its transfers.
 */
#include "service/cli/transport.hpp"

namespace tavirin::service::cli {

Transport choose_transport(const Storage& storage, DeviceId id) {
    if (auto device = storage.device_by_id(id)) {
        // The null test must come first, as a known device may have no connection attached.
        const bool live = device->connection && !device->connection->is_closed();
        if (live) return Api2Connected{std::move(*device)};
        return Api2Waiting{std::move(*device)};
    }
    // Reached only when no api2 device has the id, so even a disconnected one hides a peer.
    if (auto peer = storage.peer_by_id(id)) return GrpcPeer{std::move(*peer)};
    return NotReachable{};
}

TakenUpBy transfers_taken_up_by(const Storage& storage, DeviceId id) {
    const Transport transport = choose_transport(storage, id);
    const bool api2 = std::holds_alternative<Api2Connected>(transport) ||
                      std::holds_alternative<Api2Waiting>(transport);
    // NotReachable gives user too, like GrpcPeer.
    return api2 ? TakenUpBy::resumers : TakenUpBy::user;
}

TaError sending_will_continue() {
    return TaError::user_friendly("sending will continue when connected");
}

TaError not_connected() {
    return TaError::user_friendly("not connected");
}

}  // namespace tavirin::service::cli
