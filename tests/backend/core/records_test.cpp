/*
 * Pins the exact values and texts that the core's records give: times, device ids, debug forms,
 * file names and the names of partial files. Times are built from milliseconds, civil fields or
 * Unix seconds and mostly read back through format_rfc3339, so a wrong conversion shows as a wrong
 * text. The name tests go from which names are accepted to the partial name derived from an
 * accepted one, whose length limit rests on the size of the prefix. The tests share no state and
 * need no order.
 */
#include "core/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/network_interface.hpp"
#include "core/os_services.hpp"
#include "core/partial_file.hpp"
#include "core/records_debug.hpp"
#include "core/time.hpp"

namespace tavirin {
namespace {

// For fields that must be valid. A refusal is reported by EXPECT, since ASSERT cannot return from
// a function with a result, and the default time lets the test go on without reading an empty
// value.
UtcTime civil(std::int32_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h, std::uint32_t mi,
              std::uint32_t s, std::uint32_t ns = 0) {
    auto t = UtcTime::from_civil({y, mo, d, h, mi, s, ns});
    EXPECT_TRUE(t.has_value());
    return t.value_or(UtcTime{});
}

TEST(UtcTime, MillisToUtcAcrossTheWholeRange) {
    // Taken from the type's own limits, so the two cases one millisecond outside follow if the
    // range changes.
    const std::int64_t min_ms = UtcTime::min().unix_millis();
    const std::int64_t max_ms = UtcTime::max().unix_millis();
    struct Case {
        std::int64_t millis;
        const char* text;  // nullptr: "invalid timestamp"
    };
    // Times before 1970 must round down: -1 is second -1 plus 999 ms, not second 0 less a
    // millisecond. -62'135'596'800'001 is the last millisecond before year 1 and so falls in year
    // 0000. Years above 9999 carry a plus sign.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {-1000, "1969-12-31T23:59:59Z"},
        {1'719'735'342'317, "2024-06-30T08:15:42.317Z"},
        {253'402'300'800'000, "+10000-01-01T00:00:00Z"},
        {-62'135'596'800'001, "0000-12-31T23:59:59.999Z"},
        {-62'167'219'200'001, "-0001-12-31T23:59:59.999Z"},
        {min_ms, "-262143-01-01T00:00:00Z"},
        {max_ms, "+262142-12-31T23:59:59.999Z"},
        {min_ms - 1, nullptr},
        {max_ms + 1, nullptr},
        {std::numeric_limits<std::int64_t>::min(), nullptr},
        {std::numeric_limits<std::int64_t>::max(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.millis);
        Result<UtcTime> time = millis_to_utc(c.millis);
        if (c.text == nullptr) {
            ASSERT_FALSE(time.ok());
            EXPECT_EQ(time.error(), TaError::invariant("invalid timestamp"));
        } else {
            ASSERT_TRUE(time.ok());
            EXPECT_EQ(format_rfc3339(*time), c.text);
            // The text alone would not show a wrong way back, so the milliseconds must return
            // unchanged too.
            EXPECT_EQ(time->unix_millis(), c.millis);
        }
    }
}

TEST(UtcTime, TextShowsAsFewFractionDigitsAsAreExact) {
    struct Case {
        std::uint32_t nanos;
        const char* text;
    };
    // Digits come in groups of three: 2'345'000 ns is whole microseconds and takes six, while
    // 2'345'600 ns is not and takes all nine, its trailing zeros kept.
    const Case cases[] = {
        {0, "2024-06-30T08:15:40Z"},
        {317'000'000, "2024-06-30T08:15:40.317Z"},
        {2'345'000, "2024-06-30T08:15:40.002345Z"},
        {2'345'600, "2024-06-30T08:15:40.002345600Z"},
        {1, "2024-06-30T08:15:40.000000001Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_rfc3339(civil(2024, 6, 30, 8, 15, 40, c.nanos)), c.text);
    }
}

TEST(UtcTime, CivilFieldsAreChecked) {
    EXPECT_TRUE(UtcTime::from_civil({2024, 2, 29, 0, 0, 0, 0}));
    EXPECT_FALSE(UtcTime::from_civil({2023, 2, 29, 0, 0, 0, 0}));
    // 2100 divides by 100 but not by 400, so it has no 29 February; 2000 divides by 400 and has
    // one.
    EXPECT_FALSE(UtcTime::from_civil({2100, 2, 29, 0, 0, 0, 0}));
    EXPECT_TRUE(UtcTime::from_civil({2000, 2, 29, 0, 0, 0, 0}));
    EXPECT_FALSE(UtcTime::from_civil({2024, 13, 1, 0, 0, 0, 0}));
    EXPECT_FALSE(UtcTime::from_civil({2024, 4, 31, 0, 0, 0, 0}));
    EXPECT_FALSE(UtcTime::from_civil({2024, 1, 1, 24, 0, 0, 0}));
    EXPECT_FALSE(UtcTime::from_civil({2024, 1, 1, 0, 0, 0, 1'000'000'000}));
    EXPECT_FALSE(UtcTime::from_civil({UtcTime::max_year + 1, 1, 1, 0, 0, 0, 0}));
    EXPECT_FALSE(UtcTime::from_civil({UtcTime::min_year - 1, 12, 31, 23, 59, 59, 0}));

    // A negative year and a lone 5 ns must both survive the way there and back.
    const CivilTime far{-4713, 11, 24, 12, 0, 0, 5};
    EXPECT_EQ(UtcTime::from_civil(far)->civil(), far);
}

TEST(UtcTime, LeapSecondSortsInsideItsMinuteAndShowsAs60) {
    // Second 60 is given here as a civil field. from_unix takes the same thing as second 59 with
    // nanoseconds from 1'000'000'000 up, which is why 1'500'000'000 is accepted at 59 and refused
    // at 0.
    const UtcTime leap = civil(2016, 12, 31, 23, 59, 60, 500'000'000);
    EXPECT_TRUE(leap.is_leap_second());
    EXPECT_EQ(format_rfc3339(leap), "2016-12-31T23:59:60.500Z");
    EXPECT_LT(civil(2016, 12, 31, 23, 59, 59, 999'999'999), leap);
    EXPECT_LT(leap, civil(2017, 1, 1, 0, 0, 0));
    EXPECT_FALSE(UtcTime::from_unix(0, 1'500'000'000)) << "a leap second ends a minute";
    const auto at59 = UtcTime::from_unix(59, 1'500'000'000);
    ASSERT_TRUE(at59);
    EXPECT_EQ(format_rfc3339(*at59), "1970-01-01T00:00:60.500Z");
}

TEST(UtcTime, TruncationDropsOnlyTheSubMillisecondPart) {
    // The last nanosecond before 1970: rounding to the nearest millisecond would carry it into
    // 1970, and cutting must leave it at -1 ms.
    const UtcTime t = civil(1969, 12, 31, 23, 59, 59, 999'999'999);
    EXPECT_EQ(format_rfc3339(t.truncated_to_millis()), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(t.truncated_to_millis().unix_millis(), -1);
    EXPECT_LT(t.truncated_to_millis(), t);
}

TEST(Records, DeviceIdsShowInFullDecimal) {
    EXPECT_EQ(device_id_text(0), "0");
    // Both 64-bit halves are filled, so losing or swapping one changes the digits.
    EXPECT_EQ(device_id_text(absl::MakeUint128(0x4780266e67c444b7, 0x41d26c0c8eef9513)),
              "95040581177398530218836432275813405971");
    EXPECT_EQ(device_id_text(absl::Uint128Max()), "340282366920938463463374607431768211455");
}

TEST(Records, DebugForms) {
    const UtcTime ts = civil(2024, 6, 30, 8, 15, 40, 2'345'600);
    // Its time differs from `ts`, so the two cannot be swapped in the output unnoticed.
    const SyncRecord sync{civil(2024, 6, 30, 8, 15, 42, 317'000'000), SyncAction::Resume};
    EXPECT_EQ(debug_string(sync), "SyncRecord { ts: 2024-06-30T08:15:42.317Z, action: Resume }");

    // The quote in the name checks escaping, and the fields set here show as Some(...); the
    // outgoing file below leaves its size, error and rate unset to show None.
    IncomingFile in{.peer = 7,
                    .name = "re\"port.pdf",
                    .size = 52,
                    .transferred = 10,
                    .status = TransferState::Progress,
                    .error = TaError::other("disk"),
                    .sync_record = sync,
                    .ts = ts,
                    .mbytes_per_sec = 2.0f};
    const IncomingList list{{1, in}};
    EXPECT_EQ(debug_string(list),
              "[(1, IncomingFile { peer: 7, name: \"re\\\"port.pdf\", size: Some(52), "
              "transferred: 10, status: Progress, error: Some(Other(\"disk\")), "
              "sync_record: SyncRecord { ts: 2024-06-30T08:15:42.317Z, action: Resume }, "
              "ts: 2024-06-30T08:15:40.002345600Z, mbytes_per_sec: Some(2.0) })]");

    OutgoingFile out{
        .peer = 7, .name = "a", .sync_record = sync, .ts = ts, .uri = Uri::from_path("/tmp/a")};
    EXPECT_EQ(debug_string(out),
              "OutgoingFile { peer: 7, name: \"a\", size: None, transferred: 0, status: Paused, "
              "error: None, sync_record: SyncRecord { ts: 2024-06-30T08:15:42.317Z, action: "
              "Resume }, ts: 2024-06-30T08:15:40.002345600Z, uri: Uri { inner: "
              "Some(PathUri(\"/tmp/a\")) }, mbytes_per_sec: None }");
    EXPECT_EQ(debug_string(Uri{}), "Uri { inner: None }");

    const Peer peer{9, "desk", asio::ip::make_address("fe80::1")};
    EXPECT_EQ(debug_string(peer), "Peer { id: 9, name: \"desk\", ip: fe80::1 }");
    EXPECT_EQ(debug_string(TextMessage{
                  .peer = 1, .ts = ts, .direction = Direction::Outgoing, .text = "hi\n"}),
              "TextMessage { peer: 1, ts: 2024-06-30T08:15:40.002345600Z, direction: Outgoing, "
              "text: \"hi\\n\", copied: false, delivery_status: NotDelivered }");

    // 0.1f widened to double would print as 0.10000000149..., so the digits must be chosen for a
    // float.
    EXPECT_EQ(debug_float(0.1f), "0.1");
    EXPECT_EQ(debug_float(12.5f), "12.5");
    EXPECT_EQ(debug_float(1e20f), "1e20");
    EXPECT_EQ(debug_float(std::numeric_limits<float>::quiet_NaN()), "NaN");
}

TEST(Records, PlaceholderInterface) {
    const NetworkInterface lo = default_loopback_interface();
    EXPECT_EQ(
        debug_string(lo),
        "NetworkInterface { name: \"lo\", type_: Unknown, inet: 127.0.0.1/24, default: None }");
    NetworkInterface other = lo;
    other.default_ = false;
    EXPECT_NE(other, lo) << "absent equals only absent";
}

TEST(Records, PlainFileNames) {
    // Dots are refused only when they are the whole name, as in "." and "..".
    for (const char* name : {"a", "report.pdf", "..a", "a..", ".hidden", "x y", "é"}) {
        EXPECT_TRUE(is_plain_file_name(name)) << name;
    }
    using namespace std::string_view_literals;
    // The sv literals carry their length: as a plain C string, "a\0b" would end at the zero byte
    // and be tested as the valid name "a".
    for (std::string_view name :
         {""sv, "."sv, ".."sv, "a/b"sv, "/a"sv, "a\\b"sv, "c:x"sv, "../x"sv, "a\0b"sv}) {
        EXPECT_FALSE(is_plain_file_name(name)) << name;
        EXPECT_EQ(check_plain_file_name(name).error(), TaError::user_friendly("invalid file name"));
    }
}

TEST(Records, PartialFileNames) {
    EXPECT_EQ(hyphen_join("abc", "x.txt"), "abc-x.txt");
    EXPECT_EQ(hyphen_join("", "x.txt"), "-x.txt");
    // The limit of 218 bytes for the plain form in the next test follows from this size: 36 + 1 +
    // 218 = 255.
    EXPECT_EQ(partial_file_prefix.size(), 36u);
    EXPECT_EQ(partial_file_name("x"), std::string(partial_file_prefix) + "-x");
}

// Every name a file can have gets a partial name that fits beside it in the same folder; the
// names that fit the plain form keep it, as partial files already stored have it.
TEST(Records, PartialFileNamesFitTheFileSystem) {
    const std::string plain(partial_file_prefix);
    const std::string hashed(long_partial_file_prefix);
    struct Case {
        std::string name;
        bool plain_form;
    };
    const std::string e_acute = "\xC3\xA9";
    // 125 characters of two bytes each, 250 bytes: too long for the plain form, and a cut at an
    // odd byte would split a character.
    std::string accents;
    while (accents.size() < 250) accents += e_acute;
    // The names of 254 'a' and a 'b' and of 255 'a' differ only in their last byte, which the
    // shortened head leaves out, so only the hash keeps their partial names apart.
    const std::vector<Case> cases = {
        {"x", true},
        {std::string(218, 'a'), true},
        {std::string(219, 'a'), false},
        {std::string(254, 'a') + "b", false},
        {std::string(255, 'a'), false},
        {accents, false},
    };
    std::set<std::string> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        const std::string partial = partial_file_name(c.name);
        EXPECT_LE(partial.size(), file_name_max_bytes);
        EXPECT_TRUE(is_plain_file_name(partial));
        EXPECT_TRUE(seen.insert(partial).second) << "two names share " << partial;
        // The same name must give the same partial name each time, so nothing random may enter it.
        EXPECT_EQ(partial_file_name(c.name), partial);
        if (c.plain_form) {
            EXPECT_EQ(partial, plain + "-" + c.name);
            continue;
        }
        // The hashed form: prefix, 32 hex digits, then the head of the name, whole characters.
        ASSERT_EQ(partial.substr(0, hashed.size() + 1), hashed + "-");
        // Skips the prefix, a hyphen, the 32 hex digits and another hyphen.
        const std::string head = partial.substr(hashed.size() + 1 + 32 + 1);
        EXPECT_GT(head.size(), 180u);
        EXPECT_EQ(c.name.substr(0, head.size()), head);
        // In UTF-8 a byte whose top two bits are 10 continues a character. If the first byte left
        // out were one, such as 0xA9 of "é", the cut would have split that character; 0xC3 starts
        // one and passes.
        EXPECT_NE(static_cast<unsigned char>(c.name[head.size()]) & 0xC0, 0x80);
    }
    EXPECT_TRUE(check_name_length(std::string(255, 'a')).ok());
    EXPECT_EQ(check_name_length(std::string(256, 'a')).error(),
              TaError::user_friendly("file name is too long"));
}

}  // namespace
}  // namespace tavirin
