/*
 * Turns stored state into live streams for the control service. A function here pairs a small
 * builder lambda with one or more Storage subscriptions and hands both to make_state_flow, which
 * runs the builder for the first reply and again after a followed value changes. The builders keep
 * no state of their own: they borrow the current values and convert them to a protobuf reply. The
 * chat stream alone checks its request first and can answer with a failed status instead of a
 * stream.
 */
#include "service/cli/state_flows.hpp"

#include "core/vocabulary_conv.hpp"
#include "core/vocabulary_conv_chat.hpp"
#include "net/log.hpp"
#include "service/cli/state_flow.hpp"
#include "service/cli/transport.hpp"

namespace tavirin::service::cli {

StreamResult name_state_flow(const CliService& service, const ::cli::NameReq&) {
    auto build = [](Storage::Subscriber<std::string>& name) {
        ::cli::NameRep reply;
        reply.set_name(*name.borrow());
        return reply;
    };
    // The subscription is taken during the call, before the first reply is built, so a change in
    // between is either in that first reply or wakes the stream for another.
    return make_state_flow(service.storage, "terminating name_state_flow", build,
                           service.storage->subscribe_name());
}

StreamResult network_interface_state_flow(const CliService& service,
                                          const ::cli::NetworkInterfaceReq&) {
    auto build = [](Storage::Subscriber<NetworkInterface>& selected) {
        ::cli::NetworkInterfaceRep reply;
        *reply.mutable_inner() = network_interface_to_proto(*selected.borrow());
        return reply;
    };
    // The exit trace says ip_state_flow, so that is the text to search for in the log.
    return make_state_flow(service.storage, "terminating ip_state_flow", build,
                           service.storage->subscribe_current_interface());
}

StreamResult network_interfaces_state_flow(const CliService& service,
                                           const ::cli::NetworkInterfacesReq&) {
    // Written at the call itself, while the exit trace needs a first reply; a stream dropped
    // before that leaves this line without a matching end.
    net::logger(cli_log_target)->trace("network_interfaces_state_flow");
    auto build = [](Storage::Subscriber<NetworkInterfaces>& list) {
        ::cli::NetworkInterfacesRep reply;
        *reply.mutable_inner() = network_interfaces_to_proto(*list.borrow()).inner();
        return reply;
    };
    return make_state_flow(service.storage, "terminating network_interfaces_state_flow", build,
                           service.storage->subscribe_interfaces());
}

StreamResult peers_state_flow(const CliService& service, const ::cli::PeersReq&) {
    net::logger(cli_log_target)->trace("peers_state_flow");
    // The device list is read from Storage itself, so that each connection's closed flag is
    // read now; the receivers only say when to look again.
    auto build = [storage = service.storage.get()](Storage::Subscriber<std::vector<Peer>>& peers,
                                                   Storage::Subscriber<std::vector<KnownDevice>>&) {
        // Copied so that the borrow ends with this statement and is not held while Storage is
        // asked for the connected devices.
        std::vector<Peer> listed = *peers.borrow();
        ::cli::PeersRep reply;
        *reply.mutable_peers() = peer_list(listed, storage_connected_devices(*storage)).inner();
        return reply;
    };
    // The order of the subscriptions must match the builder's parameters. The builder's raw
    // Storage pointer stays valid because the stream holds the shared pointer passed here.
    return make_state_flow(service.storage, "terminating peers_state_flow", build,
                           service.storage->subscribe_peers(),
                           service.storage->subscribe_devices());
}

StreamResult chat_state_flow(const CliService& service, const ::cli::ChatReq& request) {
    if (!request.has_deviceid()) {
        return status_from_error(TaError::invariant("device id is required"));
    }
    const DeviceId device = device_id_from_proto(request.deviceid());
    const Storage& storage = *service.storage;
    // Checked once, at opening: a device that disappears later does not end the stream.
    if (!storage.peer_by_id(device) && !storage.device_by_id(device)) {
        return status_from_error(TaError::user_friendly("not connected"));
    }
    net::logger(cli_log_target)->trace("chat state flow for {}", device_id_text(device));
    // The device id is captured by value because the request is only a reference and the builder
    // runs long after this call.
    auto build = [device, storage = service.storage.get()](
                     Storage::Subscriber<IncomingList>& incoming,
                     Storage::Subscriber<OutgoingList>& outgoing,
                     Storage::Subscriber<TextList>& texts) {
        // Read at each build: the device may have become a known api2 device since.
        const TakenUpBy taken_up_by = transfers_taken_up_by(*storage, device);
        // The three collections are seen at one moment.
        auto in = incoming.borrow();
        auto out = outgoing.borrow();
        auto text = texts.borrow();
        ::cli::ChatRep reply;
        *reply.mutable_inner() = chat_list(*in, *out, *text, device, taken_up_by);
        return reply;
    };
    // These subscriptions are not limited to one device, so a change in another device's chat also
    // wakes this stream; chat_list is given the id to build the reply for.
    return make_state_flow(
        service.storage, "terminating chat state flow for " + device_id_text(device), build,
        storage.subscribe_incoming(), storage.subscribe_outgoing(), storage.subscribe_texts());
}

StreamResult prevent_screen_lock_state_flow(const CliService& service, const ::voc::None&) {
    auto build = [](Storage::Subscriber<bool>& on) {
        ::voc::Bool reply;
        reply.set_inner(*on.borrow());
        return reply;
    };
    return make_state_flow(service.storage, "terminating prevent_screen_lock_state_flow", build,
                           service.storage->subscribe_prevent_screen_lock());
}

StreamResult downloads_dir_state_flow(const CliService& service, const ::voc::None&) {
    auto build = [](Storage::Subscriber<std::optional<Uri>>& dir) {
        ::cli::DownloadsDirRep reply;
        // Held in a local so that the test and the conversion see the same value.
        auto value = dir.borrow();
        // With no folder chosen, inner stays unset in the reply, whereas the downloads_dir call
        // answers the default folder.
        if (*value) *reply.mutable_inner() = uri_to_proto(**value);
        return reply;
    };
    return make_state_flow(service.storage, "terminating downloads_dir_state_flow", build,
                           service.storage->subscribe_downloads_dir());
}

}  // namespace tavirin::service::cli
