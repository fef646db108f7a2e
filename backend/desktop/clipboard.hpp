#pragma once
// The one call from the back end into the front end: put a text on the system clipboard. The
// front end registers its function before it starts the back end; the function only queues the
// work to the GUI thread and returns at once.

#include <cstddef>
#include <string_view>

#include "core/result.hpp"

extern "C" {

// Copies `length` bytes of UTF-8 at `text` for the clipboard. Returns 0 once the text is
// queued; otherwise non-zero, with a NUL-terminated reason (cut to fit) written to `error`,
// which has room for `error_capacity` bytes.
typedef int (*tavirin_copy_to_clipboard_fn)(const char* text, size_t length, char* error,
                                            size_t error_capacity);

// Registers the front end's clipboard function; a null pointer unregisters it.
void backend_set_copy_to_clipboard(tavirin_copy_to_clipboard_fn fn);
}

namespace tavirin::desktop {

// Hands the text to the registered function. Fails with an Other carrying the front end's
// reason, or "no clipboard" when nothing is registered.
Result<void> copy_to_clipboard(std::string_view text);

}  // namespace tavirin::desktop
