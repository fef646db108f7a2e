/*
 * Runs a table of environments through colours_enabled_by_env and colours_wanted, with a map
 * standing in for the real environment and a fixed answer for the terminal check, so the outcome
 * does not depend on where the tests run.
 */
#include "desktop/colour.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tavirin::desktop {
namespace {

bool yes() {
    return true;
}
bool no() {
    return false;
}

// The switch matrix: unset variables are absent from the map.
TEST(Colour, SwitchMatrix) {
    const std::string not_utf8 = "\xff\xfe";
    struct Case {
        const char* label;
        std::map<std::string, std::string> env;
        bool terminal;
        bool expected;
    };
    // The expected order is CLICOLOR_FORCE unless it is exactly "0", then NO_COLOR with any value,
    // then CLICOLOR equal to "0", and last the terminal check. With CLICOLOR_FORCE=0 and
    // NO_COLOR=1 on a terminal, the first decides nothing and the second turns colour off.
    const Case cases[] = {
        {"terminal, nothing set", {}, true, true},
        {"file, nothing set", {}, false, false},
        {"force 1 on a file", {{"CLICOLOR_FORCE", "1"}}, false, true},
        {"force 1 beats NO_COLOR", {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false, true},
        {"force empty text forces", {{"CLICOLOR_FORCE", ""}}, false, true},
        {"force 0 does not force", {{"CLICOLOR_FORCE", "0"}}, false, false},
        {"force 0 leaves the terminal on", {{"CLICOLOR_FORCE", "0"}}, true, true},
        {"force 0 then NO_COLOR is off", {{"CLICOLOR_FORCE", "0"}, {"NO_COLOR", "1"}}, true, false},
        {"NO_COLOR empty is off", {{"NO_COLOR", ""}}, true, false},
        {"NO_COLOR 0 is off", {{"NO_COLOR", "0"}}, true, false},
        {"CLICOLOR 0 on a terminal", {{"CLICOLOR", "0"}}, true, false},
        {"CLICOLOR 0 forced", {{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "yes"}}, false, true},
        {"CLICOLOR 1 on a file", {{"CLICOLOR", "1"}}, false, false},
        {"CLICOLOR 1 on a terminal", {{"CLICOLOR", "1"}}, true, true},
        {"CLICOLOR 00 is not 0", {{"CLICOLOR", "00"}}, true, true},
        {"CLICOLOR not UTF-8 counts as unset", {{"CLICOLOR", "0\xff"}}, true, true},
        {"NO_COLOR not UTF-8 counts as unset", {{"NO_COLOR", not_utf8}}, true, true},
        {"force not UTF-8 counts as unset", {{"CLICOLOR_FORCE", not_utf8}}, false, false},
    };
    for (const auto& c : cases) {
        // Returning nullopt for a missing name keeps unset apart from set but empty, which the
        // empty CLICOLOR_FORCE and NO_COLOR rows depend on.
        EnvLookup env = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        auto choice = colours_enabled_by_env(env, c.terminal ? yes : no);
        EXPECT_EQ(colours_wanted(choice), c.expected) << c.label;
    }
}

}  // namespace
}  // namespace tavirin::desktop
