/*
 * Reads a time stamp from front to back with a Scanner, which cuts what it has read off its view
 * of the text. A step that fails returns false and leaves one of four fixed messages in `failure`;
 * parse_rfc3339_lenient() chains the steps with &&, so the first failure ends the scan and its
 * message is returned. The numbers then go through UtcTime as a calendar date and are moved to UTC
 * by subtracting the offset.
 */
#include "core/user_data_time.hpp"

#include <cstdint>
#include <limits>

namespace tavirin {

namespace {

constexpr std::string_view invalid = "input contains invalid characters";
constexpr std::string_view too_short = "premature end of input";
constexpr std::string_view too_long = "trailing input";
constexpr std::string_view out_of_range = "input is out of range";

// Length of the white-space character at the start of `s` (Unicode White_Space), or 0.
size_t white_space_len(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    // Tab, line feed, vertical tab, form feed and carriage return are 0x09 to 0x0d.
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
    if (s.size() >= 2 && b0 == 0xc2) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        // U+0085 and U+00A0.
        return b1 == 0x85 || b1 == 0xa0 ? 2 : 0;
    }
    if (s.size() < 3) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xe2 && b1 == 0x80 &&
        ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 ||
         b2 == 0xaf)) {  // U+2000..200A, 2028, 2029, 202F
        return 3;
    }
    if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
    if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    return 0;
}

void skip_blanks(std::string_view& s) {
    while (size_t n = white_space_len(s)) s.remove_prefix(n);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Holds a view only, so the text must outlive it.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    std::string_view failure;

    // Between `min` and `max` digits, after optional blanks.
    bool number(size_t min, size_t max, std::int64_t& value) {
        skip_blanks(s_);
        return digits(min, max, value);
    }

    // Stops after `max` digits and leaves the rest to the next step: a month of "123" reads as 12,
    // and literal('-') then fails on the 3.
    bool digits(size_t min, size_t max, std::int64_t& value) {
        size_t n = 0;
        value = 0;
        while (n < s_.size() && n < max && is_digit(s_[n])) {
            // Checked before the digit is added: at the bound, 922337203685477579, ten times the
            // value plus 9 still fits in 64 bits.
            if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
                return fail(out_of_range);
            }
            value = value * 10 + (s_[n] - '0');
            ++n;
        }
        // Too few digits is a short input if the text ran out, and a bad character otherwise.
        if (n < min) return fail(n == s_.size() ? too_short : invalid);
        s_.remove_prefix(n);
        return true;
    }

    bool field(std::int64_t lo, std::int64_t hi, std::int64_t& value) {
        if (!number(1, 2, value)) return false;
        return value >= lo && value <= hi ? true : fail(out_of_range);
    }

    // Blanks, then the literal character.
    bool literal(char c) {
        skip_blanks(s_);
        if (s_.empty()) return fail(too_short);
        if (s_[0] != c) return fail(invalid);
        s_.remove_prefix(1);
        return true;
    }

    // Without a sign at most four digits are taken, so a longer year needs one: "+12024" is read
    // whole, while "12024" stops at 1202 and the next step meets the 4.
    bool year(std::int64_t& value) {
        skip_blanks(s_);
        const bool negative = !s_.empty() && s_[0] == '-';
        if (!s_.empty() && (s_[0] == '-' || s_[0] == '+')) {
            s_.remove_prefix(1);
            if (!digits(1, std::numeric_limits<size_t>::max(), value)) return false;
        } else if (!digits(1, 4, value)) {
            return false;
        }
        if (negative) value = -value;
        // Must hold before the cast to 32 bits in parse_rfc3339_lenient().
        if (value < std::numeric_limits<std::int32_t>::min() ||
            value > std::numeric_limits<std::int32_t>::max()) {
            return fail(out_of_range);
        }
        return true;
    }

    // Blanks are not skipped first, since one blank may itself be the separator.
    bool date_time_separator() {
        if (s_.empty()) return fail(too_short);
        if (s_[0] != 'T' && s_[0] != 't' && s_[0] != ' ') return fail(invalid);
        s_.remove_prefix(1);
        return true;
    }

    // A full stop and at least one digit; digits after the ninth are read and dropped.
    bool fraction(std::uint32_t& nanos) {
        nanos = 0;
        if (s_.empty() || s_[0] != '.') return true;
        s_.remove_prefix(1);
        const size_t before = s_.size();
        std::int64_t value = 0;
        if (!digits(1, 9, value)) return false;
        // Scales to nanoseconds: ".25" gives 25 after two digits, and seven more zeros make
        // 250,000,000.
        for (size_t n = before - s_.size(); n < 9; ++n) value *= 10;
        nanos = static_cast<std::uint32_t>(value);
        while (!s_.empty() && is_digit(s_[0])) s_.remove_prefix(1);
        return true;
    }

    // "Z", "z", "UTC" in any case, or a sign with two-digit hours and two-digit minutes,
    // the minutes after any colons and blanks.
    bool zone(std::int64_t& offset_seconds) {
        skip_blanks(s_);
        offset_seconds = 0;
        // Setting bit 0x20 turns an ASCII capital into its small letter.
        if (s_.size() >= 3 && (s_[0] | 0x20) == 'u' && (s_[1] | 0x20) == 't' &&
            (s_[2] | 0x20) == 'c') {
            s_.remove_prefix(3);
            return true;
        }
        if (!s_.empty() && (s_[0] == 'Z' || s_[0] == 'z')) {
            s_.remove_prefix(1);
            return true;
        }
        bool negative = false;
        if (s_.empty()) return fail(too_short);
        if (s_[0] == '+') {
            s_.remove_prefix(1);
        } else if (s_[0] == '-') {
            negative = true;
            s_.remove_prefix(1);
        } else if (s_.substr(0, 3) == "\xe2\x88\x92") {  // U+2212 MINUS SIGN
            negative = true;
            s_.remove_prefix(3);
        } else {
            return fail(invalid);
        }
        if (s_.size() < 2) return fail(too_short);
        if (!is_digit(s_[0]) || !is_digit(s_[1])) return fail(invalid);
        const int hours = (s_[0] - '0') * 10 + (s_[1] - '0');
        s_.remove_prefix(2);
        // "+0530", "+05:30" and "+05 : 30" all come to the same minutes.
        while (!s_.empty()) {
            if (s_[0] == ':') {
                s_.remove_prefix(1);
            } else if (size_t n = white_space_len(s_)) {
                s_.remove_prefix(n);
            } else {
                break;
            }
        }
        if (s_.size() < 2) return fail(too_short);
        if (!is_digit(s_[1]) || !is_digit(s_[0])) return fail(invalid);
        // Minutes stop at 59. Hours up to 99 pass here and are limited by the caller.
        if (s_[0] > '5') return fail(out_of_range);
        const int minutes = (s_[0] - '0') * 10 + (s_[1] - '0');
        s_.remove_prefix(2);
        // "-05:30" gives -(18000 + 1800) = -19800.
        offset_seconds = (hours * 3600 + minutes * 60) * (negative ? -1 : 1);
        return true;
    }

    bool end() {
        skip_blanks(s_);
        return s_.empty() ? true : fail(too_long);
    }

private:
    bool fail(std::string_view message) {
        failure = message;
        return false;
    }

    std::string_view s_;
};

}  // namespace

Result<UtcTime, std::string> parse_rfc3339_lenient(std::string_view text) {
    Scanner scan(text);
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offset = 0;
    std::uint32_t nanos = 0;
    // Second 60 is let through, as in a leap second, and so is day 31 in any month; from_civil()
    // decides whether the whole makes a time.
    const bool parsed = scan.year(year) && scan.literal('-') && scan.field(1, 12, month) &&
                        scan.literal('-') && scan.field(1, 31, day) && scan.date_time_separator() &&
                        scan.field(0, 23, hour) && scan.literal(':') && scan.field(0, 59, minute) &&
                        scan.literal(':') && scan.field(0, 60, second) && scan.fraction(nanos) &&
                        scan.zone(offset) && scan.end();
    if (!parsed) return std::string(scan.failure);
    // A whole day or more is no offset.
    if (offset <= -86'400 || offset >= 86'400) return std::string(out_of_range);
    CivilTime civil{static_cast<std::int32_t>(year),
                    static_cast<std::uint32_t>(month),
                    static_cast<std::uint32_t>(day),
                    static_cast<std::uint32_t>(hour),
                    static_cast<std::uint32_t>(minute),
                    static_cast<std::uint32_t>(second),
                    nanos};
    std::optional<UtcTime> local = UtcTime::from_civil(civil);
    if (!local) return std::string(out_of_range);
    // Local time is UTC plus the offset: 02:00 at +03:00 becomes 23:00 of the day before. The
    // shift can leave the range UtcTime accepts, hence the second check. Offsets are whole
    // seconds, so the nanoseconds stay.
    std::optional<UtcTime> utc = UtcTime::from_unix(local->unix_seconds() - offset, local->nanos());
    if (!utc) return std::string(out_of_range);
    return *utc;
}

}  // namespace tavirin
