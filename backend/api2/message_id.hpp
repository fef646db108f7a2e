#pragma once
// Message ids: one counter for the whole process, from 0. Every request, publication and task
// message this device originates takes a fresh id; an answer repeats the id of its request.
// The peer counts its own ids, so ids are unique only among our own messages.

#include <cstdint>

namespace tavirin::api2 {

std::uint64_t next_message_id();

}  // namespace tavirin::api2
