// Temporary definitions of the back end's exported functions for the program, until the back end
// exports them itself: this file is compiled only into the executable and goes once it does.
// Without a back end the window's 5 s wait for the control channel ends in its message.

#include "ui/backend_bridge.hpp"

extern "C" {

std::uint16_t backend_get_port() { return 37788; }

void backend_terminate() {}
}
