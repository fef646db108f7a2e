#pragma once
// The debug form in which log lines and some error texts show protobuf messages:
//   Msg { id: 7, inner: Some(SendTaskMsg(SendTaskMsg { task_id: Some(U128 { high: 1, low: 2 }),
//   inner: Some(FileSize(512)) })) }
// A message without fields is its name alone; a nested message or a oneof is Some(...) or None;
// a oneof value is its variant name with the payload in parentheses; strings are quoted and
// escaped; enum values print by name, or as the number when the schema has no name for it;
// repeated fields and bytes are lists in square brackets.

#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace tavirin {

std::string debug_form(const google::protobuf::Message& msg);

// One oneof of a message alone, as a text reporting an unexpected variant shows it:
// Some(Hash(17)) or None.
std::string debug_oneof(const google::protobuf::Message& msg, std::string_view oneof_name);

}  // namespace tavirin
