#pragma once
// Version: a release of the application, ordered by its numbers alone.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tavirin {

// The version of this program.
inline constexpr std::string_view current_version_text = "1.5.4";

struct Version {
    std::string text;  // as parsed, unchanged
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;

    // The text takes no part: 1.5.3 equals 1.05.3.
    friend bool operator==(const Version& a, const Version& b) {
        return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
    }
    friend std::strong_ordering operator<=>(const Version& a, const Version& b) {
        if (auto c = a.major <=> b.major; c != 0) return c;
        if (auto c = a.minor <=> b.minor; c != 0) return c;
        return a.patch <=> b.patch;
    }
};

// "major.minor.patch[.anything]", each number an unsigned 32-bit decimal with an optional '+'.
Result<Version> parse_version(std::string_view text);

// The version of this program, parsed.
Version current_version();

}  // namespace tavirin
