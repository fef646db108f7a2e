#pragma once
// SIGTERM, SIGHUP and SIGINT end the program as closing its window does: the windows close, the
// event loop ends, and the window's teardown stops the back end, which saves. A desktop session,
// the service manager at shutdown and Ctrl+C in a terminal end a program that way. The handler
// only writes the signal's number into a pipe, whichever thread it runs on (the back end's and
// gRPC's threads take signals too); the GUI thread reads the pipe and quits. Once the program
// stops, a further SIGTERM or SIGHUP changes nothing, so that the stop ends with its save; a
// further SIGINT ends it at once, by the signal's default action.

namespace tavirin::ui {

// Once, after the application object exists and before the back end starts. Where the pipe
// cannot be made the signals keep their default action, and the program runs on.
void quit_on_stop_signals();

}  // namespace tavirin::ui
