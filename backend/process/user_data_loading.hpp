#pragma once
// Loading "user-data.json" at start-up. A file that does not hold a valid record (an empty,
// newly created file included) is reset to a fresh default record; a non-empty one is first
// copied aside as "user-data.json.bad-<UTC time>", so that a record the reader cannot take is
// never lost without a trace.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/os_services.hpp"
#include "core/records.hpp"
#include "core/result.hpp"

namespace tavirin::process {

// At most this much of a rejected file goes into the log line: enough to see what it is.
inline constexpr std::size_t bad_content_log_limit = 4096;

// Why the start failed when "user-data.json" could not be loaded; the log says what went wrong.
inline constexpr std::string_view user_data_not_loaded_text = "the user data could not be loaded";

// The loaded record, or the default one after a reset. A file that cannot be opened for
// writing is read all the same. When the file cannot be opened, read or reset, the reason is
// logged and the back end must stop: the failure is Other user_data_not_loaded_text, followed
// by ", " and the reason when the user can act on it (a link in the file's place, which is
// never followed).
asio::awaitable<Result<UserData>> load_user_data(OsServices& os);

// "user-data.json.bad-20240630T081502.250Z": one plain file name (no ':').
std::string bad_copy_name(const UtcTime& now);

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD, cut after `limit`
// bytes of input (marked by "…").
std::string loggable_text(std::string_view bytes, std::size_t limit);

}  // namespace tavirin::process
