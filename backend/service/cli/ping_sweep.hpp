#pragma once
// PingSweep: which addresses of the selected network answer an ICMP echo, one reply each, as
// the sweep finds them.

#include <chrono>
#include <cstdint>

#include "cli.pb.h"
#include "service/cli/call_steps.hpp"
#include "service/cli/cli_service.hpp"

namespace tavirin::service::cli {

// The sweep's wait between passes and its passes, as the back end's own scan uses them.
inline constexpr std::chrono::seconds ping_sweep_wait{1};
inline constexpr std::uint8_t ping_sweep_attempts = 10;

// With a loopback address selected (no real network): status 2 with the plain text "probably,
// the device is not connected to a network". A socket that cannot be opened: the status of its
// I/O error (io_status.hpp). Otherwise a stream over the network of the selected address (a
// network larger than /16 is swept as the /16 that holds the address) that ends with the
// sweep. The sweep lives as long as the stream.
StreamResult ping_sweep(const CliService& service, const ::cli::PingSweepReq& request);

}  // namespace tavirin::service::cli
