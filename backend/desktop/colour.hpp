#pragma once
// Whether the console log writes its level names in colour. Decided once from the switches
// CLICOLOR, NO_COLOR and CLICOLOR_FORCE and whether standard output is a terminal.

#include <optional>

#include "desktop/environment.hpp"

namespace tavirin::desktop {

struct ColourChoice {
    // From CLICOLOR and the terminal test.
    bool flag = false;
    // From CLICOLOR_FORCE and NO_COLOR; absent when neither decides.
    std::optional<bool> forced;
};

// flag: off when CLICOLOR is "0", otherwise on exactly when standard output is a terminal.
// forced: on when CLICOLOR_FORCE holds anything but "0"; else off when NO_COLOR is set to any
// value, the empty text included; else absent. A value that is not UTF-8 counts as not set.
// The terminal test runs only when CLICOLOR does not already switch colour off.
ColourChoice colours_enabled_by_env(const EnvLookup& env, bool (*stdout_is_terminal)());

// The forced choice when present, else the flag.
bool colours_wanted(const ColourChoice& choice);

// Whether the descriptor is a terminal.
bool is_terminal(int fd);
bool stdout_is_terminal();

}  // namespace tavirin::desktop
