#pragma once
// The back end's two exported functions, as the program's entry and window call them. The first
// call of either starts the back end in this process.

#include <cstdint>

extern "C" {

// The control port; starts the back end on the first call, without waiting for it to listen.
std::uint16_t backend_get_port();
// Stops the back end and returns once its thread has ended.
void backend_terminate();
}
