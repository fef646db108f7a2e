#pragma once
// SendFile and SendText: record what is sent for the device's chat, then send it the way the
// device is reached (transport.hpp). Over api2 the background tasks send and the call answers
// at once; to a peer of the gRPC peer service the call itself sends and answers when done.

#include <asio/awaitable.hpp>

#include "cli.pb.h"
#include "core/result.hpp"
#include "service/cli/cli_service.hpp"

namespace tavirin::service::cli {

// Invariant "device_id and uri are required" without either. The uri must name a regular file
// by a path with a plain last component; otherwise the call fails and nothing is stored. From
// then on the outgoing record (reused for the same device and file name) stays, whatever the
// answer: "sending will continue when connected" for an api2 device without a live
// connection, "not connected" for an unknown device, the sending's error for a peer.
asio::awaitable<Result<::cli::SendFileRep>> send_file(const CliService& service,
                                                      ::cli::SendFileReq request);

// Invariant "device_id and text are required" without the device. For an api2 device the
// text is stored at once as not delivered; for a peer it is stored only once delivered; for an
// unknown device ("not connected") it is not stored.
asio::awaitable<Result<::cli::SendTextRep>> send_text(const CliService& service,
                                                      ::cli::SendTextReq request);

}  // namespace tavirin::service::cli
