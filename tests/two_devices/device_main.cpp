// The desktop program started exactly as its own entry starts it (the window with the back end in
// the same process), plus a command channel through which a test drives the window: commands on
// standard input, one answer per line on standard output (see window_driver.hpp). Everything the
// program logs goes to standard error, so that standard output carries only the answers.

#include <unistd.h>

#include "two_devices/window_driver.hpp"
#include "ui/main_window.hpp"
#include "ui/program.hpp"

int main(int argc, char** argv) {
    const int answers = ::dup(STDOUT_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    return tavirin::ui::run_program(argc, argv, [answers](tavirin::ui::MainWindow& window) {
        new tavirin::two_devices::WindowDriver(window, STDIN_FILENO, answers);
    });
}
