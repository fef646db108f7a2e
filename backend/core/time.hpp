#pragma once
// UtcTime: a UTC instant as whole seconds since the Unix epoch plus nanoseconds.
//
// The range is the proleptic Gregorian calendar from -262143-01-01 to 262142-12-31: wide
// enough for every time a peer can send as signed 64-bit milliseconds that falls on a
// representable day, and for every RFC 3339 text. Seconds and nanoseconds are kept apart so
// that no conversion ever goes through a single 64-bit count of nanoseconds (which ends in
// 2262).
//
// A leap second is held the usual way: second 59 of a minute with nanoseconds from
// 1,000,000,000 up to 1,999,999,999; it is shown as second 60.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace tavirin {

// One instant broken down into calendar fields. `second` is 60 during a leap second.
struct CivilTime {
    std::int32_t year = 1970;
    std::uint32_t month = 1;  // 1..12
    std::uint32_t day = 1;    // 1..31
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::uint32_t second = 0;  // 0..60
    std::uint32_t nanos = 0;   // 0..999,999,999

    friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

class UtcTime {
public:
    static constexpr std::int32_t min_year = -262143;
    static constexpr std::int32_t max_year = 262142;
    static constexpr std::uint32_t nanos_per_second = 1'000'000'000;

    // The Unix epoch, 1970-01-01T00:00:00Z.
    constexpr UtcTime() = default;

    // Nothing when the instant is outside the calendar range, when nanos is 2e9 or more, or
    // when nanos of 1e9 or more (a leap second) is given for a second that is not second 59.
    static std::optional<UtcTime> from_unix(std::int64_t seconds, std::uint32_t nanos);
    // Nothing when a field is out of its range or the date does not exist. Second 60 is a
    // leap second: it is accepted only at minute end (any minute, as clocks report it).
    static std::optional<UtcTime> from_civil(const CivilTime& civil);
    // The system clock, at its full resolution.
    static UtcTime now();

    static UtcTime min();
    static UtcTime max();

    // During a leap second this is the second 59 that it extends.
    std::int64_t unix_seconds() const { return seconds_; }
    // 0..1,999,999,999; 1e9 and above only during a leap second.
    std::uint32_t nanos() const { return nanos_; }
    bool is_leap_second() const { return nanos_ >= nanos_per_second; }

    CivilTime civil() const;
    // Milliseconds since the epoch, rounding toward the past (a leap second counts as the
    // following second). Never overflows: the range ends far inside 64-bit milliseconds.
    std::int64_t unix_millis() const;
    // The same instant without the part below one millisecond.
    UtcTime truncated_to_millis() const;

    friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
    friend bool operator==(const UtcTime&, const UtcTime&) = default;

private:
    constexpr UtcTime(std::int64_t seconds, std::uint32_t nanos)
        : seconds_(seconds), nanos_(nanos) {}

    std::int64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
};

// Signed milliseconds since the epoch: seconds rounded toward minus infinity, the
// non-negative remainder as nanoseconds. A day outside the calendar range gives
// Invariant "invalid timestamp".
Result<UtcTime> millis_to_utc(std::int64_t millis);

// RFC 3339 in UTC: YYYY-MM-DDTHH:MM:SS, then ".fff", ".ffffff" or ".fffffffff" (as few
// digits as show the sub-second part exactly, none when it is zero), then "Z". A year
// outside 0..9999 carries its sign and at least four digits; a leap second shows as 60.
std::string format_rfc3339(const UtcTime& time);

// Days since 1970-01-01 of a proleptic Gregorian date, and back. No range check.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);
void civil_from_days(std::int64_t days, std::int64_t& year, std::uint32_t& month,
                     std::uint32_t& day);

}  // namespace tavirin
