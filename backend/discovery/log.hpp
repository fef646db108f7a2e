#pragma once
// The loggers of discovery, one per log target.

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <system_error>

namespace tavirin::discovery {

inline constexpr const char* ping_sweep_target = "tavirin::ping_sweep";
inline constexpr const char* multicast_target = "tavirin::peer_discovery::multicast";

std::shared_ptr<spdlog::logger> ping_sweep_log();
std::shared_ptr<spdlog::logger> multicast_log();

// An I/O error as it appears in log lines: "Connection refused (os error 111)".
std::string io_error_text(std::error_code error);

}  // namespace tavirin::discovery
