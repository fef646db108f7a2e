#include "service/cli/transport.hpp"

namespace tavirin::service::cli {

Transport choose_transport(const Storage& storage, DeviceId id) {
    if (auto device = storage.device_by_id(id)) {
        const bool live = device->connection && !device->connection->is_closed();
        if (live) return Api2Connected{std::move(*device)};
        return Api2Waiting{std::move(*device)};
    }
    if (auto peer = storage.peer_by_id(id)) return GrpcPeer{std::move(*peer)};
    return NotReachable{};
}

TaError sending_will_continue() {
    return TaError::user_friendly("sending will continue when connected");
}

TaError not_connected() {
    return TaError::user_friendly("not connected");
}

}  // namespace tavirin::service::cli
