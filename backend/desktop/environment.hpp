#pragma once
// Reading the process environment through a seam, so that folder and colour rules can be
// tested with made-up variables.

#include <functional>
#include <optional>
#include <string>

namespace tavirin::desktop {

// The raw value of a variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// getenv of this process.
EnvLookup process_env();

}  // namespace tavirin::desktop
