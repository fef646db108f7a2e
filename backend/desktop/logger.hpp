#pragma once
// The back end's console logger. Modules log through tavirin::net::logger(target) (see
// net/log.hpp); init_logger decides where those lines go and which are written.

#include <spdlog/common.h>

namespace tavirin::desktop {

// Level rules: Error for every target, Trace for targets beginning with "tavirin".
inline constexpr spdlog::level::level_enum default_log_level = spdlog::level::err;
inline constexpr const char* own_log_prefix = "tavirin";

// "2024-05-01T09:30:00.123456Z trace [tavirin::process] text", the time in UTC.
inline constexpr const char* log_line_pattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ [%n] %v";

// Installs the console logger on standard output, colours per colours_enabled_by_env, routes
// the libraries' own log lines to the targets "grpc" and "protobuf", and writes "logger is
// initialized" (trace, target tavirin_desktop_utils). Called once, first thing on the back-end
// thread.
void init_logger();

// The same logger over a given sink; init_logger passes the console sink.
void init_logger_with(spdlog::sink_ptr sink);

}  // namespace tavirin::desktop
