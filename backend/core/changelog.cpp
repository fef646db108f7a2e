/*
 * Keeps the release notes as a table in code, builds from it a map sorted by version, drops what
 * an earlier version already had, and turns the rest into protobuf messages.
 */
#include "core/changelog.hpp"

#include <utility>

#include "vocabulary.pb.h"

namespace tavirin {

namespace {

struct Entry {
    std::string_view version;
    std::vector<std::string> changes;
};

}  // namespace

Changelog build_changelog() {
    const Entry entries[] = {
        {"1.5.2",
         {"Remember user choice when removing incoming partial file.",
          "Fix: adjust networks dropdown width when the list changes.",
          "Fix: don't show ourselves in the peer list."}},
        {"1.5.3",
         {"Support macOS 12.", "Fix occasional forgetting user preferences.",
          "Select downloads directory."}},
    };
    Changelog changelog;
    for (const Entry& entry : entries) {
        // Every version literal in the table must parse, as the result is dereferenced unchecked.
        changelog.insert_or_assign(*parse_version(entry.version), entry.changes);
    }
    return changelog;
}

Changelog changelog_since(const std::optional<Version>& since) {
    if (!since) return {};
    Changelog changelog = build_changelog();
    // upper_bound gives the first version above `since`, so `since` itself goes too: 1.5.2 leaves
    // only 1.5.3, and 1.5.3 leaves nothing.
    changelog.erase(changelog.begin(), changelog.upper_bound(*since));
    return changelog;
}

std::vector<voc::VersionDescription> collect_display_strings(Changelog part) {
    std::vector<voc::VersionDescription> out;
    out.reserve(part.size());
    for (auto& [version, changes] : part) {
        voc::VersionDescription& description = out.emplace_back();
        description.set_version(version.text);
        // The lines can be moved out because `part` is this function's own copy.
        for (std::string& line : changes) description.add_changes(std::move(line));
    }
    return out;
}

}  // namespace tavirin
