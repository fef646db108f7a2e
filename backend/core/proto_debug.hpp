#pragma once
// The debug form in which log lines and some error texts show protobuf messages:
//   Msg { id: 7, inner: Some(SendTaskMsg(SendTaskMsg { task_id: Some(U128 { high: 1, low: 2 }),
//   inner: Some(FileSize(512)) })) }
// A message without fields is its name alone; a nested message or a oneof is Some(...) or None;
// a oneof value is its variant name with the payload in parentheses; strings are quoted and
// escaped; enum values print by name, or as the number when the schema has no name for it;
// repeated fields and bytes are lists in square brackets. A string or bytes value longer than
// debug_value_limit bytes shows only its start (a string never cut inside a character), then
// its whole length: "abc"… (1000000 bytes) or [1, 2, 3]… (1000000 bytes).

#include <cstddef>
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace tavirin {

// The bytes of one string or bytes value that the debug form shows at most: a peer's text may
// be megabytes long, and every message the api2 reader and writer see is logged.
inline constexpr std::size_t debug_value_limit = 1024;

std::string debug_form(const google::protobuf::Message& msg);

// One oneof of a message alone, as a text reporting an unexpected variant shows it:
// Some(Hash(17)) or None.
std::string debug_oneof(const google::protobuf::Message& msg, std::string_view oneof_name);

}  // namespace tavirin
