#pragma once
// Pieces every handler task shares: the debug forms of a failed receive and of a refused
// send, and building an answer.

#include <cstdint>
#include <string>

#include "api2/msg.hpp"
#include "core/ta_error.hpp"

namespace tavirin::api2 {

// "Lagged(3)" or "Closed".
std::string receive_error_debug(const async::Received<Msg>& received);
// A send that found no subscriber, with the whole message: "SendError(Msg { ... })".
std::string refused_send_debug(const Msg& msg);
// Msg { id, Error(error) }.
Msg error_answer(std::uint64_t id, const TaError& error);

// The two answers every request handler may give before it looks at the request itself.
inline constexpr const char* no_storage_text = "no storage instance, probably shutting down";
inline constexpr const char* not_connected_text = "not connected";

}  // namespace tavirin::api2
