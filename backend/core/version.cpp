/*
 * Reads a version text number by number, from full stop to full stop, and keeps the whole text for
 * the error messages.
 */
#include "core/version.hpp"

#include <charconv>

namespace tavirin {

namespace {

bool parse_u32(std::string_view part, uint32_t* out) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty() || part.front() < '0' || part.front() > '9') return false;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *out);
    // from_chars stops at the first non-digit without an error, so without the end check "4x"
    // would read as 4.
    return ec == std::errc() && end == part.data() + part.size();
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
    Version version{std::string(text)};
    uint32_t* numbers[] = {&version.major, &version.minor, &version.patch};
    std::string_view rest = text;
    for (size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (rest.empty()) return TaError::other("invalid version \"" + version.text + "\"");
            rest.remove_prefix(1);  // the full stop
        }
        // The last number also ends at a full stop: "1.5.4.beta" gives patch 4, but "1.5.4-beta"
        // fails on "4-beta".
        size_t stop = std::min(rest.find('.'), rest.size());
        if (!parse_u32(rest.substr(0, stop), numbers[i])) {
            return TaError::other("invalid version \"" + version.text + "\"");
        }
        rest.remove_prefix(stop);
    }
    return version;
}

Version current_version() {
    // Dereferenced unchecked, so the constant must always parse.
    return *parse_version(current_version_text);
}

}  // namespace tavirin
