#pragma once
// Cli2Task: the unit of the message-driven executor's commands and answers. Every answer
// repeats the id of the command it answers; every message of a stream, the id of its Start.

#include <cstdint>
#include <optional>
#include <string>

#include "cli2.pb.h"
#include "core/ta_error.hpp"

namespace tavirin::service::cli2 {

inline constexpr const char* cli2_log_target = "tavirin::service::cli2";

struct Cli2Task {
    std::optional<::cli2::Cli2Message> message;
    std::uint64_t id = 0;
};

// The task's message as the log shows it: Some(FaqRep("…")) or None. A message without a
// variant counts as none.
std::string message_debug(const Cli2Task& task);

// An error answer.
::cli2::Cli2Message error_message(const TaError& error);

}  // namespace tavirin::service::cli2
