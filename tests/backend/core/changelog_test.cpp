/*
 * Checks which changelog entries count as new since a given version, and that their display
 * strings keep their order.
 */
#include "core/changelog.hpp"

#include <gtest/gtest.h>

#include "vocabulary.pb.h"

namespace tavirin {
namespace {

std::vector<std::string> versions_since(std::optional<std::string_view> since) {
    std::optional<Version> version;
    // The parse result is used unchecked, so a given string must be a valid version.
    if (since) version = *parse_version(*since);
    std::vector<std::string> out;
    for (const voc::VersionDescription& d : collect_display_strings(changelog_since(version))) {
        out.push_back(d.version());
    }
    return out;
}

TEST(Changelog, WhatIsNewSince) {
    using V = std::vector<std::string>;
    EXPECT_EQ(versions_since("1.5.1"), (V{"1.5.2", "1.5.3"}));
    EXPECT_EQ(versions_since("1.5.2"), (V{"1.5.3"}));
    // The leading zero makes no difference: parts compare as numbers, so this equals 1.5.2.
    EXPECT_EQ(versions_since("1.05.2"), (V{"1.5.3"}));
    EXPECT_EQ(versions_since("1.5.3"), V{});
    EXPECT_EQ(versions_since("1.5.4"), V{});
    EXPECT_EQ(versions_since(std::nullopt), V{});
}

TEST(Changelog, DisplayStringsKeepLineOrder) {
    std::vector<voc::VersionDescription> all = collect_display_strings(build_changelog());
    // Fatal, since the lines below index into the list; the oldest version comes first.
    ASSERT_EQ(all.size(), 2u);
    ASSERT_EQ(all[1].changes_size(), 3);
    EXPECT_EQ(all[1].version(), "1.5.3");
    EXPECT_EQ(all[1].changes(0), "Support macOS 12.");
    EXPECT_EQ(all[1].changes(2), "Select downloads directory.");
    EXPECT_EQ(all[0].changes(2), "Fix: don't show ourselves in the peer list.");
}

}  // namespace
}  // namespace tavirin
