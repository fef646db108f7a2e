#pragma once
// The message id of every api2 message this side originates.

#include <cstdint>

namespace tavirin::transfer {

std::uint64_t next_message_id();

}  // namespace tavirin::transfer
