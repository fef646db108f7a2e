#pragma once
// The functions the front end calls to start and stop the back end, which lives in the same
// process. The first call of any starts the back end (once per process); none lets a failure
// reach its caller: a failure ends the process after a line on standard error.

#include <cstdint>

extern "C" {

// The control port, 37788, at once; the back end starts in the background and the caller
// retries its connection until the control server listens.
std::uint16_t backend_get_port(void);

// Waits until the back end has started (its control service listening on the port, its data
// folder claimed and its user data loaded) or has failed to, starting it first as
// backend_get_port does. Null when it started; else why it could not (its control service
// cannot listen, a text that names the port; another instance holds its data folder; it was
// terminated before it started), a NUL-terminated UTF-8 text that stays valid for the rest of
// the process. A back end that failed has stopped by itself; backend_terminate still ends its
// thread.
const char* backend_start_failure(void);

// Stops the back end and returns once its thread has ended. A second call returns at once; a
// later backend_get_port starts nothing.
void backend_terminate(void);
}
