#pragma once
// The back end's exported functions, as the program's entry and window call them. The first call
// of any starts the back end in this process.

#include <cstdint>

extern "C" {

// The control port; starts the back end on the first call, without waiting for it to listen.
std::uint16_t backend_get_port();
// Waits until the back end has started (its control service listens) or failed to (starting it
// first): null when it runs, else why it could not start, a UTF-8 text that stays valid for the
// rest of the process.
const char* backend_start_failure();
// Stops the back end and returns once its thread has ended.
void backend_terminate();
}
