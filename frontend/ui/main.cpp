// The desktop program: the window of the front end with the back end running inside the same
// process. The back end starts when the window connects to it and stops when the window goes.

#include "ui/program.hpp"

int main(int argc, char** argv) {
    return tavirin::ui::run_program(argc, argv);
}
