#pragma once
// The one function of the front end that the back end calls: put a received text on the system
// clipboard. The program registers it with the back end (`backend_set_copy_to_clipboard`)
// before the back end starts.

#include <cstddef>

extern "C" {

// Copies `length` bytes of UTF-8 at `text` (owned by the caller, valid only during the call)
// and queues the clipboard update to the GUI thread; returns 0 at once, without waiting for it.
// Any thread may call it, even while the GUI thread is busy or blocked on the back end. Without
// an application object the text is dropped and the call still succeeds. On a failure (no
// memory) returns 1 with a NUL-terminated reason, cut to fit, in `error`.
int copy_to_clipboard(const char* text, size_t length, char* error, size_t error_capacity);
}
