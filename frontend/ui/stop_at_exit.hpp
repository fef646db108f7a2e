#pragma once
// The display can go from under the program: the X server ends with the session, before or
// without the signal that would end the program. Qt's platform plugin then says "The X11
// connection broke" and calls exit(1) on the GUI thread from inside the event loop, so the
// window's teardown never runs. An exit handler stops the back end there, and it saves what the
// user did as when the window closes.

namespace tavirin::ui {

// Once, on the GUI thread, after the back end started: `stop` runs when exit() is called on this
// thread (at the program's normal end too, where the window has stopped the back end already, so
// `stop` must be safe to call again). An exit() on another thread, a back end's own among them,
// leaves it alone.
void stop_at_exit(void (*stop)());

}  // namespace tavirin::ui
