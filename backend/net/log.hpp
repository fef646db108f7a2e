#pragma once
// Log targets: every line of the back end carries a target, the module path of the code that
// writes it ("tavirin::process", "tavirin::net::win", "tavirin_desktop_utils"). The rules that
// init_logger (desktop/logger.hpp) installs decide per target which levels are written: a
// target takes the level of the longest rule that is a prefix of it, else the default level.
//
// How every module logs:
//
//     #include "net/log.hpp"
//     auto log = tavirin::net::logger("tavirin::process");
//     log->trace("waiting for resume signal");
//     log->error("failed to accept, {}", text);
//
// or, for a single line, TAVIRIN_LOG(trace, "tavirin::process", "waiting for resume signal").
//
// logger() is safe from any thread, before and after the rules are installed, and returns the
// same object for the same target, so keeping it in a local or a member is cheap and correct.
// Until rules are installed (unit tests, tools) nothing is written. The loggers are kept outside
// spdlog's global registry so that no library resets their levels.

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavirin::net {

struct LogRule {
    std::string prefix;
    spdlog::level::level_enum level;
};

std::shared_ptr<spdlog::logger> logger(std::string_view target);

// The level of a target: the first rule whose prefix begins the target, rules taken longest
// prefix first; the default level when none does.
spdlog::level::level_enum level_for_target(std::string_view target,
                                           const std::vector<LogRule>& rules,
                                           spdlog::level::level_enum default_level);

// Installs the level rules and the sinks that every target writes to, and applies them to the
// targets already in use. Called by init_logger; tests call it to capture lines.
void install_log_config(spdlog::level::level_enum default_level, std::vector<LogRule> rules,
                        std::vector<spdlog::sink_ptr> sinks);

}  // namespace tavirin::net

#define TAVIRIN_LOG(level, target, ...) ::tavirin::net::logger(target)->level(__VA_ARGS__)
