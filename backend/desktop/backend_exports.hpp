#pragma once
// The two functions the front end calls to start and stop the back end, which lives in the
// same process. The first call of either starts the back end (once per process); neither lets
// a failure reach its caller: a failure ends the process after a line on standard error.

#include <cstdint>

extern "C" {

// The control port, 37788, at once; the back end starts in the background and the caller
// retries its connection until the control server listens.
std::uint16_t backend_get_port(void);

// Stops the back end and returns once its thread has ended. A second call returns at once; a
// later backend_get_port starts nothing.
void backend_terminate(void);
}
