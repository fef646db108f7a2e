#pragma once
// The PeerLink of a known api2 device: its record and the control connection it had when the
// link was made; and the two transfer request handlers as the device records start them.

#include <memory>

#include "api2/api2.hpp"
#include "api2/connection.hpp"
#include "api2/handlers.hpp"
#include "core/open_receives.hpp"
#include "core/records.hpp"
#include "core/silent_peer_watch.hpp"
#include "transfer/peer_link.hpp"

namespace tavirin::transfer {

class Api2PeerLink final : public PeerLink {
public:
    // `sockets`: the back end's watched sockets, where heard_from() looks; none tells nothing.
    Api2PeerLink(std::shared_ptr<api2::Api2> record,
                 std::shared_ptr<api2::Api2Connection> connection,
                 std::shared_ptr<PeerSockets> sockets = nullptr);

    // The link of a store entry: its record and its current connection, if any.
    static std::shared_ptr<PeerLink> of(const KnownDevice& device,
                                        std::shared_ptr<PeerSockets> sockets = nullptr);

    DeviceId device_id() const override { return record_->device_id(); }
    bool publish(::api2::Msg msg) override { return outgoing_.send(std::move(msg)) > 0; }
    MsgInbox subscribe(MsgWanted wanted) override;
    std::optional<LinkConnection> connection() const override;
    std::optional<api2::WriteProgress::Watch> watch_frame(std::uint64_t id) override;
    std::optional<std::chrono::milliseconds> heard_from() const override;

private:
    std::shared_ptr<api2::Api2> record_;
    std::shared_ptr<api2::Api2Connection> connection_;
    std::shared_ptr<PeerSockets> sockets_;
    api2::MsgBroadcast outgoing_;
};

// handle_start_send_task and handle_recv_task, finding their device in the store. The receives
// of every device hold places of `open` (one of max_open_receives when none is given).
api2::TransferHandlers transfer_handlers(std::shared_ptr<OpenReceives> open = nullptr);

}  // namespace tavirin::transfer
