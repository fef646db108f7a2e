/*
 * Remembers one callback and the thread that registered it; the exit handler runs the callback
 * only when exit() is called on that same thread.
 */
#include "ui/stop_at_exit.hpp"

#include <cstdlib>
#include <thread>

namespace tavirin::ui {
namespace {

void (*registered)() = nullptr;
std::thread::id gui_thread;

extern "C" void on_exit_of_process() {
    if (registered != nullptr && std::this_thread::get_id() == gui_thread) registered();
}

}  // namespace

void stop_at_exit(void (*stop)()) {
    registered = stop;
    gui_thread = std::this_thread::get_id();
    std::atexit(&on_exit_of_process);
}

}  // namespace tavirin::ui
