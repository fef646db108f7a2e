#pragma once
// The routing of the control service: every call first passes the caller check, then runs the
// method of its path; any other path is answered "unimplemented" (status 12, no message)
// without its body being read.

#include <memory>

#include "service/api/server_call.hpp"
#include "service/cli/caller_check.hpp"
#include "service/cli/cli_service.hpp"

namespace tavirin::service::cli {

// The text of the status 7 that a caller of another user gets.
inline constexpr const char* caller_refused_text =
    "the control service answers only the user who runs the program";

api::CallRoute cli_route(std::shared_ptr<const CliService> service,
                         std::shared_ptr<const CallerCheck> check);

}  // namespace tavirin::service::cli
