#pragma once
// The desktop program from start to end: the application's identity, the clipboard function the
// back end calls, the window (whose construction starts the back end in this process), the event
// loop, and the teardown in order (the window stops the back end before it goes).

#include <functional>

namespace tavirin::ui {

class MainWindow;

// Called once the window is shown, before the event loop runs.
using WindowShown = std::function<void(MainWindow&)>;

// The event loop's exit code; 1 when the back end could not start (the user was told why in a
// message box, and no window was shown). The arguments go to the toolkit unchanged.
int run_program(int argc, char** argv, const WindowShown& shown = {});

}  // namespace tavirin::ui
