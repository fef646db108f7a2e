#pragma once
// Which way something reaches a device: the one rule that the control service's send and
// resume paths, and the message-driven executor's tasks, all follow.

#include <memory>
#include <variant>

#include "api2/connection.hpp"
#include "core/records.hpp"
#include "core/storage.hpp"
#include "core/vocabulary_conv_chat.hpp"

namespace tavirin::service::cli {

// A known api2 device with a live control connection.
struct Api2Connected {
    KnownDevice device;
};
// A known api2 device without one (none attached, or its connection has closed).
struct Api2Waiting {
    KnownDevice device;
};
// A peer of the gRPC peer service with that id (and no api2 device of that id).
struct GrpcPeer {
    Peer peer;
};
struct NotReachable {};

using Transport = std::variant<Api2Connected, Api2Waiting, GrpcPeer, NotReachable>;

// An api2 device wins over a peer of the gRPC peer service with the same id.
Transport choose_transport(const Storage& storage, DeviceId id);

// Who takes up the device's transfers that go on by themselves, by the rule above: the resumers
// for an api2 device, connected or not; the user for a peer of the gRPC peer service alone.
TakenUpBy transfers_taken_up_by(const Storage& storage, DeviceId id);

// The answers for an api2 device that is not connected now, and for a device reached no way.
TaError sending_will_continue();
TaError not_connected();

}  // namespace tavirin::service::cli
