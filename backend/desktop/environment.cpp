/*
 * Hands out a lookup that asks getenv anew at each call.
 */
#include "desktop/environment.hpp"

#include <cstdlib>

namespace tavirin::desktop {

EnvLookup process_env() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        // Copied, because a later setenv may invalidate the pointer.
        return std::string(value);
    };
}

}  // namespace tavirin::desktop
