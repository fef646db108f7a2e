#pragma once
// The changelog: the change lines of each release, in ascending version order.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/version.hpp"

namespace voc {
class VersionDescription;
}

namespace tavirin {

using Changelog = std::map<Version, std::vector<std::string>>;

// Built anew at each call.
Changelog build_changelog();

// The entries strictly newer than `since`, ascending; none when no version ran before.
Changelog changelog_since(const std::optional<Version>& since);

// One element per entry, in the map's order.
std::vector<voc::VersionDescription> collect_display_strings(Changelog part);

}  // namespace tavirin
