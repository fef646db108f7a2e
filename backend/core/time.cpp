/*
 * Turns instants into calendar fields, milliseconds and RFC 3339 text, and back from fields and
 * milliseconds. The calendar arithmetic rests on one pair of functions, which turn a date into a
 * day number and a day number into a date. The checked factories refuse bad input before they
 * reach the private constructor, which checks nothing, so the later conversions rely on a second
 * inside the calendar range and on nanoseconds below 2e9.
 */
#include "core/time.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tavirin {
namespace {

constexpr std::int64_t seconds_per_day = 86'400;

// Plain division rounds toward zero, so the quotient drops by one when the signs differ and a
// remainder is left: floor_div(-1, 86'400) is -1, the day before the epoch, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t min_days() {
    return days_from_civil(UtcTime::min_year, 1, 1);
}
std::int64_t max_days() {
    return days_from_civil(UtcTime::max_year, 12, 31);
}

bool is_leap_year(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) {
    static constexpr std::uint32_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month indexes the table, so it must be 1..12; from_civil checks it before calling.
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

}  // namespace

// The algorithms of "chrono-Compatible Low-Level Date Algorithms" (H. Hinnant), on 64 bits.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
    // The year is counted from March, which puts the leap day last. 1970-01-01 becomes year 1969,
    // era 4, yoe 369, doy 306, doe 135'080, and the result is 0.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(year, 400);
    const std::int64_t yoe = year - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    // The fraction gives the days before month mp, with March as 0: 0, 31, 61, 92 and so on.
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - 719'468;
}

void civil_from_days(std::int64_t days, std::int64_t& year, std::uint32_t& month,
                     std::uint32_t& day) {
    days += 719'468;
    const std::int64_t era = floor_div(days, 146'097);
    const std::int64_t doe = days - era * 146'097;
    // Leap days are taken out before dividing by 365: doe 1460, the last day of the fourth year,
    // gives 1459 / 365 = 3, where the plain quotient would be 4.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the year after the March-based one.
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

std::optional<UtcTime> UtcTime::from_unix(std::int64_t seconds, std::uint32_t nanos) {
    if (nanos >= 2 * nanos_per_second) return std::nullopt;
    const std::int64_t days = floor_div(seconds, seconds_per_day);
    if (days < min_days() || days > max_days()) return std::nullopt;
    // The floored remainder is right before the epoch too: second -1 gives 59.
    if (nanos >= nanos_per_second && (seconds - floor_div(seconds, 60) * 60) != 59) {
        return std::nullopt;
    }
    return UtcTime(seconds, nanos);
}

std::optional<UtcTime> UtcTime::from_civil(const CivilTime& c) {
    if (c.year < min_year || c.year > max_year) return std::nullopt;
    if (c.month < 1 || c.month > 12) return std::nullopt;
    if (c.day < 1 || c.day > days_in_month(c.year, c.month)) return std::nullopt;
    if (c.hour > 23 || c.minute > 59 || c.second > 60 || c.nanos >= nanos_per_second) {
        return std::nullopt;
    }
    const bool leap = c.second == 60;
    // Second 60 is stored as 59 plus a full second of nanoseconds: 23:59:60.5 holds 1,500,000,000.
    const std::int64_t seconds = days_from_civil(c.year, c.month, c.day) * seconds_per_day +
                                 c.hour * 3600 + c.minute * 60 + (leap ? 59 : c.second);
    return UtcTime(seconds, c.nanos + (leap ? nanos_per_second : 0));
}

UtcTime UtcTime::now() {
    // The system clock counts 64-bit nanoseconds, which it can do only until 2262; the split
    // into seconds happens before any arithmetic of ours.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Flooring keeps the remainder non-negative before the epoch, so it fits the unsigned cast.
    const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
    return UtcTime(secs.count(), static_cast<std::uint32_t>(nanos.count()));
}

UtcTime UtcTime::min() {
    return UtcTime(min_days() * seconds_per_day, 0);
}

UtcTime UtcTime::max() {
    return UtcTime(max_days() * seconds_per_day + seconds_per_day - 1, nanos_per_second - 1);
}

CivilTime UtcTime::civil() const {
    const std::int64_t days = floor_div(seconds_, seconds_per_day);
    const std::int64_t of_day = seconds_ - days * seconds_per_day;
    std::int64_t year = 0;
    CivilTime c;
    civil_from_days(days, year, c.month, c.day);
    c.year = static_cast<std::int32_t>(year);
    c.hour = static_cast<std::uint32_t>(of_day / 3600);
    c.minute = static_cast<std::uint32_t>(of_day / 60 % 60);
    c.second = static_cast<std::uint32_t>(of_day % 60);
    c.nanos = nanos_;
    if (is_leap_second()) {
        c.second = 60;
        c.nanos = nanos_ - nanos_per_second;
    }
    return c;
}

std::int64_t UtcTime::unix_millis() const {
    // In a leap second the quotient is 1000 to 1999 and carries into the next second.
    return seconds_ * 1000 + static_cast<std::int64_t>(nanos_ / 1'000'000);
}

UtcTime UtcTime::truncated_to_millis() const {
    // The extra 1e9 of a leap second is a multiple of 1'000'000, so it survives.
    return UtcTime(seconds_, nanos_ - nanos_ % 1'000'000);
}

Result<UtcTime> millis_to_utc(std::int64_t millis) {
    // The remainder is taken directly: seconds * 1000 would overflow near the 64-bit ends.
    const std::int64_t seconds = floor_div(millis, 1000);
    // For -1 the second is -1 and the remainder becomes 999.
    std::int64_t rest = millis % 1000;
    if (rest < 0) rest += 1000;
    const auto nanos = static_cast<std::uint32_t>(rest * 1'000'000);
    if (auto time = UtcTime::from_unix(seconds, nanos)) return *time;
    return TaError::invariant("invalid timestamp");
}

std::string format_rfc3339(const UtcTime& time) {
    const CivilTime c = time.civil();
    std::string out;
    if (c.year >= 0 && c.year <= 9999) {
        out = fmt::format("{:04}", c.year);
    } else {
        // The width of five includes the sign: -5 prints as -0005.
        out = fmt::format("{:+05}", c.year);
    }
    fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day,
                   c.hour, c.minute, c.second);
    if (c.nanos == 0) {
    } else if (c.nanos % 1'000'000 == 0) {
        // The coarsest exact unit wins: 500,000,000 prints .500, and 1,500,000 prints .001500.
        fmt::format_to(std::back_inserter(out), ".{:03}", c.nanos / 1'000'000);
    } else if (c.nanos % 1000 == 0) {
        fmt::format_to(std::back_inserter(out), ".{:06}", c.nanos / 1000);
    } else {
        fmt::format_to(std::back_inserter(out), ".{:09}", c.nanos);
    }
    out += 'Z';
    return out;
}

}  // namespace tavirin
