/*
 * Renders a task's message for the log and wraps an error as an answer, to which the sender must
 * add the id.
 */
#include "service/cli2/cli2_task.hpp"

#include "core/proto_debug.hpp"

namespace tavirin::service::cli2 {

std::string message_debug(const Cli2Task& task) {
    if (!task.message) return "None";
    return debug_oneof(*task.message, "variant");
}

::cli2::Cli2Message error_message(const TaError& error) {
    ::cli2::Cli2Message message;
    *message.mutable_error() = error_to_proto(error);
    return message;
}

}  // namespace tavirin::service::cli2
