#pragma once
// The time stamps of the user-data file as the reader takes them: RFC 3339 with any offset,
// read leniently (blanks, one-digit fields, 't' or a blank for 'T', "UTC" or a Unicode minus
// in the zone), converted to UTC.

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/time.hpp"

namespace tavirin {

// On failure the message that names the fault: "input contains invalid characters",
// "premature end of input", "trailing input", "input is out of range".
Result<UtcTime, std::string> parse_rfc3339_lenient(std::string_view text);

}  // namespace tavirin
