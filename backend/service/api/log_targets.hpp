#pragma once
// Log targets of the peer service: its server and receiver, and the sending side that the
// control handlers drive.

namespace tavirin::service::api {

inline constexpr const char* api_log_target = "tavirin::service::api";
inline constexpr const char* cli_log_target = "tavirin::service::cli";
inline constexpr const char* process_log_target = "tavirin::process";

}  // namespace tavirin::service::api
