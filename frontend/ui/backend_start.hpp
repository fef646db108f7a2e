#pragma once
// Whether the back end in this process could start, asked once before the window is made: a
// back end that stopped at its start (its control port is taken, another instance holds its data
// folder) leaves nothing for the window to talk to, and the control port may well be answered by
// another program, even one of another user.

#include <functional>

namespace tavirin::ui {

// backend_start_failure, or a stand-in: null when the back end runs, else why it could not
// start (UTF-8).
using StartFailureSource = std::function<const char*()>;

// True when the back end runs. Otherwise shows the reason in a critical message box (no parent,
// no title, the single button Ok), blocking until the user closes it, and answers false: the
// program then ends without a window, with a status that is not success.
bool backend_started(const StartFailureSource& start_failure);

}  // namespace tavirin::ui
