/*
 * Turns the colour switches into a ColourChoice, which colours_wanted reduces to one answer; the
 * environment and the terminal test are passed in by the caller.
 */
#include "desktop/colour.hpp"

#include <google/protobuf/stubs/common.h>
#include <unistd.h>

namespace tavirin::desktop {
namespace {

std::optional<std::string> switch_value(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (value && !google::protobuf::internal::IsStructurallyValidUTF8(*value)) return std::nullopt;
    return value;
}

}  // namespace

ColourChoice colours_enabled_by_env(const EnvLookup& env, bool (*stdout_is_terminal)()) {
    ColourChoice choice;
    auto clicolor = switch_value(env, "CLICOLOR");
    // An absent CLICOLOR is unequal to "0" too, so the terminal test decides.
    choice.flag = clicolor != "0" && stdout_is_terminal();
    auto no_color = switch_value(env, "NO_COLOR");
    auto force = switch_value(env, "CLICOLOR_FORCE");
    // With CLICOLOR_FORCE=1 and NO_COLOR=1 colour is on; with CLICOLOR_FORCE=0, NO_COLOR still
    // decides.
    if (force && *force != "0") {
        choice.forced = true;
    } else if (no_color) {
        choice.forced = false;
    }
    return choice;
}

bool colours_wanted(const ColourChoice& choice) {
    return choice.forced.value_or(choice.flag);
}

bool is_terminal(int fd) {
    return ::isatty(fd) == 1;
}

bool stdout_is_terminal() {
    return is_terminal(STDOUT_FILENO);
}

}  // namespace tavirin::desktop
