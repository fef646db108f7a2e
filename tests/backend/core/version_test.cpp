/*
 * Checks that parse_version takes three numeric parts and keeps the original text, and that
 * comparison goes by the numbers alone.
 */
#include "core/version.hpp"

#include <gtest/gtest.h>

namespace tavirin {
namespace {

TEST(Version, Parse) {
    struct Case {
        std::string_view text;
        bool ok;
        // The defaults let rows that must fail leave the numbers out.
        uint32_t major = 0, minor = 0, patch = 0;
    };
    // 4294967295 is the largest 32-bit value, and one more is refused, not wrapped. A part may
    // have leading zeros or a single plus sign.
    const Case cases[] = {
        {"1.5.4", true, 1, 5, 4},
        {"1.5.4.7", true, 1, 5, 4},
        {"1.5.+4", true, 1, 5, 4},
        {"01.05.3", true, 1, 5, 3},
        {"0.0.4294967295", true, 0, 0, 4294967295u},
        {"1.5", false},
        {"1..4", false},
        {"1.5.x", false},
        {"1.5.-1", false},
        {"1.5.4294967296", false},
        {"1.5.++4", false},
        {"1.5.+", false},
        {" 1.5.4", false},
        {"1.5.4 ", false},
        {"", false},
        {"1.5.", false},
        {"1.5.4x.2", false},
    };
    for (const Case& c : cases) {
        Result<Version> v = parse_version(c.text);
        ASSERT_EQ(v.ok(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(v->text, c.text);
        EXPECT_EQ(v->major, c.major) << c.text;
        EXPECT_EQ(v->minor, c.minor) << c.text;
        EXPECT_EQ(v->patch, c.patch) << c.text;
    }
}

TEST(Version, OrderIgnoresText) {
    auto v = [](std::string_view text) { return *parse_version(text); };
    EXPECT_LT(v("1.5.3"), v("1.5.4"));
    // As text "10" would sort before "9".
    EXPECT_GT(v("1.5.10"), v("1.5.9"));
    EXPECT_GT(v("2.0.0"), v("1.99.99"));
    EXPECT_GT(v("1.10.0"), v("1.9.9"));
    EXPECT_EQ(v("1.5.3"), v("1.05.3"));
    EXPECT_EQ(v("1.5.3.9"), v("1.5.3"));
    // Tied to the current version, so this line has to change along with it.
    EXPECT_EQ(current_version().text, "1.5.4");
}

}  // namespace
}  // namespace tavirin
