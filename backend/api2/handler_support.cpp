/*
 * Formats channel failures for log lines and wraps an error as an answer to its request.
 */
#include "api2/handler_support.hpp"

#include <fmt/format.h>

#include "core/proto_debug.hpp"
#include "vocabulary.pb.h"

namespace tavirin::api2 {

std::string receive_error_debug(const async::Received<Msg>& received) {
    // Anything but a lag reads as Closed, so pass only a failed receive.
    if (received.lagged()) return fmt::format("Lagged({})", received.missed());
    return "Closed";
}

std::string refused_send_debug(const Msg& msg) {
    return fmt::format("SendError({})", debug_form(msg));
}

Msg error_answer(std::uint64_t id, const TaError& error) {
    Msg msg;
    msg.set_id(id);
    *msg.mutable_error() = error_to_proto(error);
    return msg;
}

}  // namespace tavirin::api2
