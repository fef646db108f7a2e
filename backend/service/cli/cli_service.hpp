#pragma once
// CliService: what every call of the control service shares for one run of its server.

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/peer_port.hpp"
#include "core/storage.hpp"
#include "service/api/client_channel.hpp"

namespace tavirin::service::cli {

inline constexpr const char* cli_log_target = "tavirin::service::cli";

struct CliService {
    std::shared_ptr<Storage> storage;
    // Size of the pieces of a file streamed to a peer of the gRPC peer service.
    std::uint64_t chunk_size = 4096;
    // Where peers of the gRPC peer service listen; a test points it at its stub peer.
    std::uint16_t peer_port = tavirin::peer_port;
    // How long such a peer may take to accept a connection; a test makes it short.
    std::chrono::milliseconds peer_connect_limit = api::connect_timeout;
};

}  // namespace tavirin::service::cli
