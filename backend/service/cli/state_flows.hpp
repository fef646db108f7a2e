#pragma once
// The seven StateFlow methods of the control service. Each answers at once: a stream whose first
// reply is the current value, or (ChatStateFlow only) a failed status.

#include <memory>

#include "cli.pb.h"
#include "service/cli/call_steps.hpp"
#include "service/cli/cli_service.hpp"
#include "vocabulary.pb.h"

namespace tavirin::service::cli {

StreamResult name_state_flow(const CliService& service, const ::cli::NameReq& request);
StreamResult network_interface_state_flow(const CliService& service,
                                          const ::cli::NetworkInterfaceReq& request);
StreamResult network_interfaces_state_flow(const CliService& service,
                                           const ::cli::NetworkInterfacesReq& request);
StreamResult peers_state_flow(const CliService& service, const ::cli::PeersReq& request);
// Invariant "device id is required" without the id; UserFriendly "not connected" for an id that
// is neither a peer of the gRPC peer service nor a known device.
StreamResult chat_state_flow(const CliService& service, const ::cli::ChatReq& request);
StreamResult prevent_screen_lock_state_flow(const CliService& service, const ::voc::None& request);
StreamResult downloads_dir_state_flow(const CliService& service, const ::voc::None& request);

}  // namespace tavirin::service::cli
